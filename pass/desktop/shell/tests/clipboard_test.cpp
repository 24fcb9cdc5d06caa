// The clipboard under a virtual display, read by another program (xclip): the
// secret carries the password-manager hint and is gone after its delay, while a
// text copied meanwhile, here or elsewhere, stays.
#include "zu/pass/shell/clipboard.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "harness.hpp"
#include "shell_fixture.hpp"
#include "zu/testing/executor.hpp"
#include "zu/testing/wait.hpp"

namespace {

using namespace zu::pass;
using zu::test::Child;

zu::test::DesktopSession& session() {
  static zu::test::DesktopSession s;
  return s;
}

struct Gtk {
  Gtk() {
    session().apply();
    if (!gtk_init_check(nullptr, nullptr)) std::abort();
    bind_clipboard_thread();
  }
};

// Runs the main loop until `done` holds (we serve the clipboard meanwhile).
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = zu::testing::kEventDeadline) {
  return zu::testing::eventually(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return done();
      },
      limit);
}

// What xclip reads of the clipboard as `target`; none when it gets nothing.
std::optional<std::string> xclip_read(const char* target = "UTF8_STRING") {
  Child c({"/usr/bin/xclip", "-selection", "clipboard", "-t", target, "-o"}, session().env);
  std::string out;
  int code = -1;
  spin_until([&] {
    while (auto l = c.read_line(std::chrono::milliseconds(1))) out += *l + "\n";
    auto e = c.wait_exit(std::chrono::milliseconds(1));
    if (e) code = *e;
    return e.has_value();
  });
  while (auto l = c.read_line(std::chrono::milliseconds(1))) out += *l + "\n";
  if (code != 0) return std::nullopt;
  return out;
}

TEST(Clipboard, SecretHasTheHintAndIsGoneAfterItsDelay) {
  Gtk gtk;
  // The reads count only when they all ended before the clear could begin (its
  // timer starts after the copy, so at least `delay` after `copied`; the
  // pending mark goes only after the clipboard is emptied, so it cannot tell):
  // on a loaded machine three xclip runs can outlast a short delay, so try
  // longer ones.
  bool read_in_time = false;
  for (int delay : {1, 4, 16, 60}) {
    const auto copied = std::chrono::steady_clock::now();
    ASSERT_TRUE(copy_to_clipboard(zu::SecretString("hunter2-secret"), delay));
    auto targets = xclip_read("TARGETS");
    auto hint = xclip_read("x-kde-passwordManagerHint");
    auto text = xclip_read();
    if (std::chrono::steady_clock::now() >= copied + std::chrono::seconds(delay)) {
      // Let that clear end before the next copy, so it cannot empty the next one.
      ASSERT_TRUE(spin_until([] { return !clipboard_secret_pending(); }, std::chrono::seconds(120)));
      continue;
    }
    read_in_time = true;
    ASSERT_TRUE(targets);
    EXPECT_NE(targets->find("x-kde-passwordManagerHint\n"), std::string::npos) << *targets;
    EXPECT_NE(targets->find("UTF8_STRING\n"), std::string::npos);
    EXPECT_EQ(hint, "secret\n");
    EXPECT_EQ(text, "hunter2-secret\n");
    break;
  }
  ASSERT_TRUE(read_in_time);
  ASSERT_TRUE(spin_until([] { return !clipboard_secret_pending(); }, std::chrono::seconds(120)));
  auto after = xclip_read();
  EXPECT_TRUE(!after || *after == "\n" || after->empty()) << *after;
}

TEST(Clipboard, TextCopiedElsewhereMeanwhileStays) {
  Gtk gtk;
  ASSERT_TRUE(copy_to_clipboard(zu::SecretString("hunter2-secret"), 1));
  zu::testing::TempDir dir("clip");
  std::string input = (dir.path() / "mine.txt").string();
  std::ofstream(input) << "the user's own text";
  Child other({"/usr/bin/xclip", "-selection", "clipboard", "-quiet", "-i", input}, session().env);
  ASSERT_TRUE(spin_until([&] { return xclip_read() == "the user's own text\n"; }));
  ASSERT_TRUE(spin_until([] { return !clipboard_secret_pending(); }));
  EXPECT_EQ(xclip_read(), "the user's own text\n");
  other.terminate();
  other.wait_exit(std::chrono::seconds(60));
}

TEST(Clipboard, PlainTextAndLockClear) {
  Gtk gtk;
  // A secret without a delay stays until the lock clears it.
  ASSERT_TRUE(copy_to_clipboard(zu::SecretString("no-timer"), 0));
  EXPECT_EQ(xclip_read(), "no-timer\n");
  clear_clipboard_now();
  EXPECT_FALSE(clipboard_secret_pending());
  auto cleared = xclip_read();
  EXPECT_TRUE(!cleared || cleared->empty() || *cleared == "\n");
  // A plain text copied after a secret is not the secret: the clear leaves it.
  ASSERT_TRUE(copy_to_clipboard(zu::SecretString("s3cret"), 0));
  ASSERT_TRUE(copy_plain_text("plain words"));
  auto targets = xclip_read("TARGETS");
  EXPECT_EQ(targets->find("x-kde-passwordManagerHint"), std::string::npos);
  clear_clipboard_now();
  EXPECT_EQ(xclip_read(), "plain words\n");
  // From another thread the work still runs on the GTK thread.
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_TRUE(copy_to_clipboard(zu::SecretString("from-a-thread"), 0));
    done = true;
  });
  ASSERT_TRUE(spin_until([&] { return done.load(); }));
  t.join();
  EXPECT_EQ(xclip_read(), "from-a-thread\n");
}

// The GTK thread is busy past the copy's 10 s: the copy reports the failure,
// and the task it queued, run later, neither reads the caller's dead copy nor
// puts the secret on the clipboard after all.
TEST(Clipboard, ACopyThatGaveUpNeverLandsLater) {
  Gtk gtk;
  ASSERT_TRUE(copy_plain_text("before the copy"));
  std::atomic<bool> returned{false};
  zu::Status got;
  std::thread t([&] {
    got = copy_to_clipboard(zu::SecretString("a secret long enough to live on the heap"), 0);
    returned = true;
  });
  // The main loop is not run until the copy has given up.
  ASSERT_TRUE(zu::testing::eventually([&] { return returned.load(); }, std::chrono::seconds(120)));
  t.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Unknown error while interacting with the clipboard: timed out");
  EXPECT_EQ(xclip_read(), "before the copy\n");
  EXPECT_FALSE(clipboard_secret_pending());
}

}  // namespace
