// Raising through KWin against a stand-in KWin on a private session bus: the
// script file it is handed (quoting, identifiers), run and unload in order, the
// file gone afterwards, and a refused load.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "harness.hpp"
#include "zu/files.hpp"
#include "zu/pass/shell/window.hpp"

namespace {

// Plays the scripting side of KWin on a private bus, so that kwin_raise_window runs in full and
// its calls can be looked at afterwards. The fake's own thread answers through on_call, noting
// each call and the script file's text under a mutex, and the tests read those notes under the
// same mutex. The interface descriptions, the registered paths and load_answer have to agree,
// because the script object's path carries the number that loadScript returned.
constexpr const char* kXml = R"(<node>
  <interface name="org.kde.kwin.Scripting">
    <method name="loadScript"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="i" direction="out"/></method>
    <method name="unloadScript"><arg type="s" direction="in"/><arg type="b" direction="out"/></method>
  </interface>
  <interface name="org.kde.kwin.Script"><method name="run"/></interface>
</node>)";

// KWin as far as the raise uses it, served on a thread of its own.
struct FakeKwin {
  // The reply to loadScript. 3 goes with the registered /Scripting/Script3; another script number
  // would need an object at its own path. The refusal test sets -1 before it raises.
  std::int32_t load_answer = 3;
  std::mutex mutex;
  std::vector<std::string> calls;
  std::string script;  // the file's text when it was loaded
  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  GDBusConnection* conn = nullptr;
  std::thread thread;

  explicit FakeKwin(const std::string& address) {
    std::promise<void> ready;
    // address and ready are captured by reference; both outlive their use because the constructor
    // waits, and the thread no longer touches them after set_value.
    thread = std::thread([&] {
      g_main_context_push_thread_default(ctx);
      conn = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(conn, "/Scripting", info->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_connection_register_object(conn, "/Scripting/Script3", info->interfaces[1], &vtable, this, nullptr, nullptr);
      // The registrations hold their own references to the interface descriptions, so the node can
      // go at once.
      g_dbus_node_info_unref(info);
      GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.kde.KWin", 4u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      ready.set_value();
      g_main_loop_run(loop);
      g_object_unref(conn);
      g_main_context_pop_thread_default(ctx);
    });
    ready.get_future().wait();
  }
  ~FakeKwin() {
    // The fake's thread owns ctx, so the quit is queued and runs inside the loop. Queued this way
    // it also takes effect if the loop has not begun to run yet.
    g_main_context_invoke(ctx, [](gpointer l) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop);
    thread.join();
    g_main_loop_unref(loop);
    g_main_context_unref(ctx);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer p) {
    auto* self = static_cast<FakeKwin*>(p);
    std::lock_guard lock(self->mutex);
    std::string m = method;
    if (m == "loadScript") {
      const gchar *file = nullptr, *plugin = nullptr;
      g_variant_get(params, "(&s&s)", &file, &plugin);
      // Read during the call, because the file is expected to be gone once the raise returns. An
      // unreadable file gives an empty text, in which the tests' searches find nothing.
      self->script = zu::read_file(file, 1 << 20).value_or("");
      self->calls.push_back(m + " " + plugin + " " + file);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(i)", self->load_answer));
    } else if (m == "unloadScript") {
      self->calls.push_back(m);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", TRUE));
    } else {
      // run has no arguments; the object path is what tells which script was started.
      self->calls.push_back(m + " " + path);
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }
};

TEST(Kwin, RaiseLoadsRunsUnloadsAndRemoves) {
  zu::test::DesktopSession s;
  s.apply();
  setenv("FLATPAK_ID", "Org.Example.App", 1);
  // With FLATPAK_ID set the script file goes to app/<id> under the runtime folder. The id keeps
  // its case here, while the script's list has it in lower case.
  auto folder = std::filesystem::path(s.env_value("XDG_RUNTIME_DIR")) / "app/Org.Example.App";
  std::filesystem::create_directories(folder);
  FakeKwin kwin(s.env_value("DBUS_SESSION_BUS_ADDRESS"));
  ASSERT_TRUE(zu::pass::kwin_raise_window("Zu \"Pass\"\n", "com.veltrano.pass"));
  // For process 4242 this is zu-front-4242-0, and the file is zu-front-4242-0.js.
  std::string plugin = "zu-front-" + std::to_string(getpid()) + "-0";
  std::lock_guard lock(kwin.mutex);
  ASSERT_EQ(kwin.calls.size(), 3u);
  EXPECT_EQ(kwin.calls[0], "loadScript " + plugin + " " + (folder / (plugin + ".js")).string());
  EXPECT_EQ(kwin.calls[1], "run /Scripting/Script3");
  EXPECT_EQ(kwin.calls[2], "unloadScript");
  EXPECT_NE(kwin.script.find("const title = \"Zu \\\"Pass\\\"\\u000a\";"), std::string::npos) << kwin.script;
  EXPECT_NE(kwin.script.find("const ids = [\"com.veltrano.pass\", \"org.example.app\"];"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(folder / (plugin + ".js")));
}

TEST(Kwin, RefusedLoadIsAnErrorAndTheFileGoes) {
  zu::test::DesktopSession s;
  s.apply();
  unsetenv("FLATPAK_ID");
  FakeKwin kwin(s.env_value("DBUS_SESSION_BUS_ADDRESS"));
  kwin.load_answer = -1;
  auto st = zu::pass::kwin_raise_window("Zu Pass", "com.veltrano.pass");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "loadScript = -1");
  std::lock_guard lock(kwin.mutex);
  // Only the load was called: a refused script is neither run nor unloaded.
  EXPECT_EQ(kwin.calls.size(), 1u);
  std::string plugin = "zu-front-" + std::to_string(getpid()) + "-0";
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(s.env_value("XDG_RUNTIME_DIR")) / (plugin + ".js")));
  unsetenv("XDG_RUNTIME_DIR");
  // The fake's mutex is still held, so this raise has to fail before any call reaches on_call; the
  // missing runtime folder ends it first.
  EXPECT_EQ(zu::pass::kwin_raise_window("Zu Pass", "com.veltrano.pass").error().text(), "sin XDG_RUNTIME_DIR");
}

}  // namespace
