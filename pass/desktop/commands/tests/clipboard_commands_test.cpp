// copy, copy_text and clear_clipboard against a real clipboard under a
// virtual display: the field's value as reveal gives it, the configured delay
// as the reply, and the clear that empties what was copied.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "harness.hpp"
#include "zu/pass/shell/clipboard.hpp"
#include "../../webview/tests/harness.hpp"

namespace zu::pass {
namespace {

using json::Value;

// The session's environment has to be applied before GTK starts, since GTK picks its display at
// that moment. The clipboard thread is bound last, on the thread that initialised GTK.
struct Display {
  test::DesktopSession session;
  Display() {
    session.apply();
    if (!gtk_init_check(nullptr, nullptr)) std::abort();
    bind_clipboard_thread();
  }
};

// GTK returns null when the clipboard holds no text, hence the marker; otherwise the string
// belongs to the caller and is freed here.
std::string clipboard_text() {
  gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  std::string out = t ? t : "<empty>";
  g_free(t);
  return out;
}

TEST(ClipboardCommands, CopyRepliesTheDelayAndClearEmptiesIt) {
  // Static, so the display outlives the test body and GTK is initialised only once.
  static Display display;
  test::CommandHarness h;
  h.open_vault();
  ASSERT_TRUE(h.call("save_item", Payload(Value{{"item", {{"id", "c"}, {"type", "card"}, {"name", "Card"},
                                                          {"card", {{"number", "4111 1111 1111 1234"}}}}}}))
                  .resolved);
  auto set_secs = [&](std::uint32_t s) {
    std::lock_guard lock(h.state->settings_mutex);
    h.state->settings.clipboard_secs = s;
  };
  set_secs(0);
  EXPECT_EQ(h.call("copy", Payload(Value{{"id", "c"}, {"path", "card.number"}})).text, "0");
  // The card number is copied without the spaces it was saved with.
  EXPECT_EQ(clipboard_text(), "4111111111111234");

  set_secs(30);
  EXPECT_EQ(h.call("copy", Payload(Value{{"id", "c"}, {"path", "name"}})).text, "30");
  EXPECT_EQ(clipboard_text(), "Card");
  EXPECT_TRUE(clipboard_secret_pending());
  EXPECT_EQ(h.call("clear_clipboard").text, "null");
  EXPECT_FALSE(clipboard_secret_pending());
  EXPECT_NE(clipboard_text(), "Card");

  // Text not marked secret replies 0 although 30 seconds are configured, and leaves no clear
  // pending.
  EXPECT_EQ(h.call_json("copy_text", R"({"text":"plain words","secret":false})").text, "0");
  EXPECT_EQ(clipboard_text(), "plain words");
  EXPECT_FALSE(clipboard_secret_pending());
  EXPECT_EQ(h.call_json("copy_text", R"({"text":"s3cret","secret":true})").text, "30");
  EXPECT_TRUE(clipboard_secret_pending());
  // Leaves no pending clear behind for whatever runs next in this process.
  h.call("clear_clipboard");
}

}  // namespace
}  // namespace zu::pass
