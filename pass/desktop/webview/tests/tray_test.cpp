// The tray through its guard, in real processes of the demo program: switched
// off, without a tray host, and with a fake StatusNotifier watcher on the
// private bus that sees the item register and hands it activation tokens.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "harness.hpp"
#include "zu/json.hpp"

namespace {
using zu::json::Value;
using zu::test::Child;
using zu::test::event_line;

// Drives the demo program as a child process over text lines: a test starts it, reads its JSON
// events up to "ready", sends commands such as "take-token" and "quit", and checks the exit
// status. FakeWatcher plays the desktop's side on the shared session's bus from a thread of its
// own and records who registered an item. provide_token then calls that sender back, so the token
// tests start the watcher before the demo and wait for the recorded bus name before they hand
// anything over.
zu::test::DesktopSession& session() { return zu::test::shared_session(); }

Child start(std::vector<std::pair<std::string, std::string>> vars = {}) {
  return zu::test::start_demo("tray", {}, vars);
}

// Owns a name on its own connection and thread; records RegisterStatusNotifierItem.
class FakeWatcher {
 public:
  // Returns once the object is exported and the name request has been answered, so a demo started
  // afterwards can find the watcher at once. Another name gives a second peer with the same
  // object, as the host test needs.
  explicit FakeWatcher(std::string name = "org.kde.StatusNotifierWatcher") : name_(std::move(name)) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    // The promise lives on this stack frame and the thread holds a reference to it; the wait at
    // the end of the constructor keeps it alive until it is set, and also makes conn_ and info_
    // visible to the test's thread.
    std::promise<void> ready;
    auto fut = ready.get_future();
    thread_ = std::thread([this, &ready] {
      // GDBus delivers an object's method calls in the context that is the thread's default when
      // the object is registered. Without this push they would go to the global default context,
      // which this thread's loop does not run.
      g_main_context_push_thread_default(ctx_);
      conn_ = g_dbus_connection_new_for_address_sync(
          session().env_value("DBUS_SESSION_BUS_ADDRESS").c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      static const char xml[] =
          "<node><interface name='org.kde.StatusNotifierWatcher'>"
          "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
          "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
          "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
          "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
          "<property name='ProtocolVersion' type='i' access='read'/>"
          "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
          "<signal name='StatusNotifierHostRegistered'/>"
          "</interface></node>";
      info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vt = {
          +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
              GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
            auto* w = static_cast<FakeWatcher*>(self);
            const gchar* arg = nullptr;
            // Both methods take one string, so one format fits either. The "&" borrows the text
            // from params; it is not freed here, and items_ keeps its own copy.
            g_variant_get(params, "(&s)", &arg);
            if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
              // The handler runs on the watcher's thread while wait_item reads the list on the
              // test's thread.
              std::lock_guard l(w->m_);
              w->items_.emplace_back(sender, arg);
              w->cv_.notify_all();
            }
            // Both methods get an empty reply, the host registration too, so that a caller waiting
            // for an answer does not run into its time-out.
            g_dbus_method_invocation_return_value(inv, nullptr);
          },
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
              gpointer) -> GVariant* {
            // Tells the item that somebody is there to display it, although no real host exists.
            if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
            if (g_strcmp0(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
            return g_variant_new_strv(nullptr, 0);
          },
          nullptr,
          {}};
      // The object is exported before the name is requested: a client that reacts to the name's
      // appearance can then call it without finding the path empty.
      g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info_->interfaces[0], &vt, this,
                                        nullptr, nullptr);
      // Flag 4 is D-Bus's "do not queue": if the name already has an owner, the request is
      // answered at once instead of waiting in line.
      GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", name_.c_str(), 4u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      // Set before the loop runs; calls that arrive in between stay queued in the context and are
      // handled once it does.
      ready.set_value();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    fut.wait();
  }
  // The order matters: the loop is stopped and the thread joined before anything it uses is
  // released. Closing the connection makes the bus drop the name, so the next test can own it
  // again.
  ~FakeWatcher() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    g_dbus_node_info_unref(info_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  // (sender, argument) of the first registration, waiting up to 20 s.
  std::optional<std::pair<std::string, std::string>> wait_item() {
    // The predicate is checked before sleeping, so a registration that came earlier is not missed.
    // The entry stays in the list, and a second call returns the same one.
    std::unique_lock l(m_);
    if (!cv_.wait_for(l, std::chrono::seconds(60), [&] { return !items_.empty(); })) return std::nullopt;
    return items_.front();
  }

  // Calls made through this connection carry the unique name that owns name_, which is how the
  // demo can tell the watcher or host from other peers.
  GDBusConnection* connection() const { return conn_; }

 private:
  std::string name_;
  GMainContext* ctx_;
  GMainLoop* loop_;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  // Guarded by m_; (sender's unique bus name, argument) in order of arrival.
  std::vector<std::pair<std::string, std::string>> items_;
};

// True means the demo answered the call, not that it kept the token; the tests ask for that with
// "take-token". Since the call waits for the reply, a "take-token" written afterwards cannot
// overtake it.
bool provide_token(GDBusConnection* conn, const std::string& dest, const std::string& token) {
  GVariant* r = g_dbus_connection_call_sync(conn, dest.c_str(), "/org/ayatana/NotificationItem/x",
                                            "org.kde.StatusNotifierItem", "ProvideXdgActivationToken",
                                            g_variant_new("(s)", token.c_str()), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

TEST(WebviewTray, SwitchedOffOnlyByExactlyOne) {
  const std::string warn = "sin icono en la bandeja: falta libayatana-appindicator3 (o libappindicator3); la app sigue sin él";
  struct Case {
    std::optional<std::string> value;
    // Whether the tray is expected. Just the exact text "1" switches it off: "1 " and "11" begin
    // with it and still leave the tray on, as do an empty and an unset variable.
    bool tray;
  } cases[] = {{"1", false}, {std::nullopt, true}, {"0", true}, {"", true}, {"1 ", true}, {"11", true}, {"yes", true}};
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> vars;
    if (c.value) vars.emplace_back("ZU_NO_TRAY", *c.value);
    auto demo = start(vars);
    bool warned = false;
    Value ready;
    // Reads until "ready" or the end of the output. In the latter case `ready` stays a null value
    // and the assertion below names the failing case.
    while (auto line = demo.read_line()) {
      auto v = zu::json::parse(*line);
      // Lines that are not JSON are passed over.
      if (!v) continue;
      // The level counts as well as the text, and the warning has to come before "ready" to be
      // seen here.
      if (v->value("event", "") == "log" && v->value("text", "") == warn) warned = v->value("level", "") == "WARN";
      if (v->value("event", "") == "ready") {
        ready = *v;
        break;
      }
    }
    ASSERT_TRUE(ready.is_object()) << c.value.value_or("<unset>");
    // The default is the opposite of what is expected, so an event without a "tray" member fails
    // too. For "1" the default is true and the expected value false.
    EXPECT_EQ(ready.value("tray", !c.tray), c.tray) << c.value.value_or("<unset>");
    EXPECT_EQ(warned, !c.tray) << c.value.value_or("<unset>");
    demo.write_line("quit");
    EXPECT_EQ(demo.wait_exit(), 0);
  }
}

TEST(WebviewTray, WatcherSeesTheItemAndOnlyTrayHostsMayHandTokens) {
  // Owns the watcher's name before the demo starts, so the item finds it on its first look.
  FakeWatcher watcher;
  auto demo = start();
  auto ready = event_line(demo, "ready");
  ASSERT_EQ(ready.value("tray", false), true);
  auto item = watcher.wait_item();
  ASSERT_TRUE(item) << "the tray item never registered with the watcher";
  // The sender is the demo's unique name on the bus, the address for the token calls.
  std::string app_bus = item->first;

  // From the watcher's owner: kept.
  ASSERT_TRUE(provide_token(watcher.connection(), app_bus, "tok-1"));
  demo.write_line("take-token");
  EXPECT_EQ(event_line(demo, "token")["token"], "tok-1");
  // Taking a token also clears it. This second take proves it, and leaves nothing behind that
  // could blur the check of "tok-2" below.
  demo.write_line("take-token");
  EXPECT_EQ(event_line(demo, "token")["token"], nullptr);

  // From any other peer: answered, but not kept.
  GDBusConnection* other = g_dbus_connection_new_for_address_sync(
      session().env_value("DBUS_SESSION_BUS_ADDRESS").c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(other, nullptr);
  // A refused token still gets a normal reply, so success here and the null token below belong
  // together.
  EXPECT_TRUE(provide_token(other, app_bus, "tok-2"));
  demo.write_line("take-token");
  EXPECT_EQ(event_line(demo, "token")["token"], nullptr);
  g_dbus_connection_close_sync(other, nullptr, nullptr);
  g_object_unref(other);

  demo.write_line("quit");
  EXPECT_EQ(demo.wait_exit(), 0);
}

TEST(WebviewTray, HostNameOwnersMayHandTokensToo) {
  FakeWatcher watcher;
  // Owns a host's name on a second connection; the item still registers with `watcher`, and the
  // token comes from a peer that is not the watcher's owner.
  FakeWatcher host("org.kde.StatusNotifierHost-4242");
  auto demo = start();
  ASSERT_EQ(event_line(demo, "ready").value("tray", false), true);
  auto item = watcher.wait_item();
  ASSERT_TRUE(item);
  ASSERT_TRUE(provide_token(host.connection(), item->first, "tok-host"));
  demo.write_line("take-token");
  EXPECT_EQ(event_line(demo, "token")["token"], "tok-host");
  demo.write_line("quit");
  EXPECT_EQ(demo.wait_exit(), 0);
}

TEST(WebviewTray, WithoutATrayHostTheProgramRunsOn) {
  auto demo = start();
  // "tray" is true with no watcher on the bus: it does not say that an icon is visible.
  ASSERT_EQ(event_line(demo, "ready").value("tray", false), true);
  demo.write_line("take-token");  // the loop still answers
  EXPECT_EQ(event_line(demo, "token")["token"], nullptr);
  demo.write_line("quit");
  EXPECT_EQ(demo.wait_exit(), 0);
}

}  // namespace
