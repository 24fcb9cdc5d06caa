// The tray through its guard, in real processes of the demo program: switched
// off, without a tray host, and with a fake StatusNotifier watcher on the
// private bus that sees the item register, hands it activation tokens, asks
// its tooltip and clicks it and its menu.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "demo.hpp"
#include "fake_watcher.hpp"

namespace {
using zu::json::Value;
using zu::test::Child;
using zu::test::event_line;
using zu::test::FakeWatcher;

zu::test::DesktopSession& session() { return zu::test::demo_session(); }

Child start(std::vector<std::pair<std::string, std::string>> vars = {}) { return zu::test::start_demo({}, vars); }

bool provide_token(GDBusConnection* conn, const std::string& dest, const std::string& token) {
  GVariant* r = g_dbus_connection_call_sync(conn, dest.c_str(), "/org/ayatana/NotificationItem/x",
                                            "org.kde.StatusNotifierItem", "ProvideXdgActivationToken",
                                            g_variant_new("(s)", token.c_str()), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

TEST(ShellTray, SwitchedOffOnlyByExactlyOne) {
  const std::string warn = "sin icono en la bandeja: falta libayatana-appindicator3 (o libappindicator3); la app sigue sin él";
  struct Case {
    std::optional<std::string> value;
    bool tray;
  } cases[] = {{"1", false}, {std::nullopt, true}, {"0", true}, {"", true}, {"1 ", true}, {"11", true}, {"yes", true}};
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> vars;
    if (c.value) vars.emplace_back("ZU_NO_TRAY", *c.value);
    auto demo = start(vars);
    bool warned = false;
    Value ready;
    while (auto line = demo.read_line()) {
      auto v = zu::json::parse(*line);
      if (!v) continue;
      if (v->value("event", "") == "log" && v->value("text", "") == warn) warned = v->value("level", "") == "WARN";
      if (v->value("event", "") == "ready") {
        ready = *v;
        break;
      }
    }
    ASSERT_TRUE(ready.is_object()) << c.value.value_or("<unset>");
    EXPECT_EQ(ready.value("tray", !c.tray), c.tray) << c.value.value_or("<unset>");
    EXPECT_EQ(warned, !c.tray) << c.value.value_or("<unset>");
    demo.write_line("quit");
    EXPECT_EQ(demo.wait_exit(), 0);
  }
}

TEST(ShellTray, WatcherSeesTheItemAndOnlyTrayHostsMayHandTokens) {
  FakeWatcher watcher(session().env_value("DBUS_SESSION_BUS_ADDRESS"));
  auto demo = start();
  auto ready = event_line(demo, "ready");
  ASSERT_EQ(ready.value("tray", false), true);
  auto item = watcher.wait_item();
  ASSERT_TRUE(item) << "the tray item never registered with the watcher";
  std::string app_bus = item->first;

  // From the watcher's owner: kept.
  ASSERT_TRUE(provide_token(watcher.connection(), app_bus, "tok-1"));
  demo.write_line("take-token");
  EXPECT_EQ(event_line(demo, "token")["token"], "tok-1");
  demo.write_line("take-token");
  EXPECT_EQ(event_line(demo, "token")["token"], nullptr);

  // From any other peer: answered, but not kept.
  GDBusConnection* other = g_dbus_connection_new_for_address_sync(
      session().env_value("DBUS_SESSION_BUS_ADDRESS").c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(provide_token(other, app_bus, "tok-2"));
  demo.write_line("take-token");
  EXPECT_EQ(event_line(demo, "token")["token"], nullptr);
  g_dbus_connection_close_sync(other, nullptr, nullptr);
  g_object_unref(other);

  demo.write_line("quit");
  EXPECT_EQ(demo.wait_exit(), 0);
}

TEST(ShellTray, HostNameOwnersMayHandTokensToo) {
  FakeWatcher watcher(session().env_value("DBUS_SESSION_BUS_ADDRESS"));
  FakeWatcher host(session().env_value("DBUS_SESSION_BUS_ADDRESS"), "org.kde.StatusNotifierHost-4242");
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

// A call to the demo's tray item; null when it failed.
GVariant* call_item(GDBusConnection* conn, const std::string& dest, const char* path, const char* iface,
                    const char* method, GVariant* args) {
  return g_dbus_connection_call_sync(conn, dest.c_str(), path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                     5000, nullptr, nullptr);
}

// With a watcher on the bus the item is the program's own: its title is the
// tooltip, a click runs the window's entry, and the menu's entries run theirs.
TEST(ShellTray, OwnItemHasATooltipAClickAndTheMenu) {
  FakeWatcher watcher(session().env_value("DBUS_SESSION_BUS_ADDRESS"));
  auto demo = start();
  ASSERT_EQ(event_line(demo, "ready").value("tray", false), true);
  auto item = watcher.wait_item();
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->second.starts_with("org.kde.StatusNotifierItem-")) << item->second;
  GDBusConnection* conn = watcher.connection();
  const std::string& app = item->first;

  GVariant* tip = call_item(conn, app, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"));
  ASSERT_NE(tip, nullptr);
  GVariant* tip_value = nullptr;
  g_variant_get(tip, "(v)", &tip_value);
  const gchar* title = nullptr;
  g_variant_get_child(tip_value, 2, "&s", &title);
  EXPECT_STREQ(title, "Zu Pass");
  g_variant_unref(tip_value);
  g_variant_unref(tip);

  GVariant* icon = call_item(conn, app, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"));
  ASSERT_NE(icon, nullptr);
  GVariant* pixmaps = nullptr;
  g_variant_get(icon, "(v)", &pixmaps);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
  EXPECT_EQ(w, 32);
  EXPECT_EQ(h, 32);
  EXPECT_EQ(g_variant_n_children(bytes), 4096u);
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);
  g_variant_unref(icon);

  GVariant* done = call_item(conn, app, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                             g_variant_new("(ii)", 0, 0));
  ASSERT_NE(done, nullptr);
  g_variant_unref(done);
  EXPECT_EQ(event_line(demo, "tray-item")["id"], "open");

  GVariant* layout = call_item(conn, app, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<std::string> labels;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* entry = g_variant_get_variant(boxed);
    GVariant* props = g_variant_get_child_value(entry, 1);
    const gchar* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) labels.emplace_back(label);
    g_variant_unref(props);
    g_variant_unref(entry);
    g_variant_unref(boxed);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Zu Pass", "Lock", "Quit"}));
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);

  done = call_item(conn, app, "/MenuBar", "com.canonical.dbusmenu", "Event",
                   g_variant_new("(isvu)", 2, "clicked", g_variant_new_int32(0), 0u));
  ASSERT_NE(done, nullptr);
  g_variant_unref(done);
  EXPECT_EQ(event_line(demo, "tray-item")["id"], "lock");
  demo.write_line("quit");
  EXPECT_EQ(demo.wait_exit(), 0);
}

TEST(ShellTray, WithoutATrayHostTheProgramRunsOn) {
  auto demo = start();
  ASSERT_EQ(event_line(demo, "ready").value("tray", false), true);
  demo.write_line("take-token");  // the loop still answers
  EXPECT_EQ(event_line(demo, "token")["token"], nullptr);
  demo.write_line("quit");
  EXPECT_EQ(demo.wait_exit(), 0);
}

}  // namespace
