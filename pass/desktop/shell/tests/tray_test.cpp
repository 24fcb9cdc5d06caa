// The tray through its guard, in real processes of the demo program: switched
// off, without a tray host, and with a fake StatusNotifier watcher on the
// private bus that sees the item register, hands it activation tokens, asks
// its tooltip and clicks it and its menu, also when it starts after the demo.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "demo.hpp"
#include "fake_watcher.hpp"
#include "shell_fixture.hpp"

namespace {
using zu::json::Value;
using zu::test::Child;
using zu::test::event_line;
using zu::test::FakeWatcher;
using zu::test::wait_for;

// Runs the demo program on a private session bus and plays the desktop's side of the tray protocol
// against it. A test starts the demo and waits for "ready", whose "tray" field says whether the
// tray is on; a FakeWatcher then yields the bus name and id of the item that registered, and D-Bus
// calls go to that name. A D-Bus reply only shows that a call was answered, so its effect is read
// back from the demo's "token" and "tray-item" events. The commands "take-token" and "quit" go to
// the demo's input.
zu::test::DesktopSession& session() { return zu::test::demo_session(); }

Child start(std::vector<std::pair<std::string, std::string>> vars = {}) { return zu::test::start_demo({}, vars); }

// A client connection of the test's own to the private bus.
GDBusConnection* connect_bus() {
  // A connection of its own, not GLib's shared one, gives the test a peer with a separate unique
  // name. The message bus flag makes GLib do the Hello exchange that a bus requires before other
  // calls. The result is null on failure; otherwise the caller has to release it.
  return g_dbus_connection_new_for_address_sync(
      session().env_value("DBUS_SESSION_BUS_ADDRESS").c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// True means that the call was answered, not that the token was kept; only a later "take-token"
// shows that.
bool provide_token(GDBusConnection* conn, const std::string& dest, const std::string& token) {
  GVariant* r = g_dbus_connection_call_sync(conn, dest.c_str(), "/org/ayatana/NotificationItem/x",
                                            "org.kde.StatusNotifierItem", "ProvideXdgActivationToken",
                                            g_variant_new("(s)", token.c_str()), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

// The values "1 " and "11" make sure that the variable is compared whole, neither trimmed nor
// matched by its start.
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
    // The lines are read one by one here because the warning has to be caught on the way to
    // "ready".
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
    // The fallback is the opposite of the expected value, so a "ready" without the field fails in
    // both directions.
    EXPECT_EQ(ready.value("tray", !c.tray), c.tray) << c.value.value_or("<unset>");
    EXPECT_EQ(warned, !c.tray) << c.value.value_or("<unset>");
    demo.write_line("quit");
    EXPECT_EQ(demo.wait_exit(), 0);
  }
}

TEST(ShellTray, WatcherSeesTheItemAndOnlyTrayHostsMayHandTokens) {
  // The watcher is on the bus before the demo starts, so the item can register right away.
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
  // The first take emptied the slot, so the same token is not given out twice.
  EXPECT_EQ(event_line(demo, "token")["token"], nullptr);

  // From any other peer: answered, but not kept.
  GDBusConnection* other = connect_bus();
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(provide_token(other, app_bus, "tok-2"));
  demo.write_line("take-token");
  // The slot was already empty before "tok-2" was sent, so null here means that this token was
  // dropped, although the call succeeded.
  EXPECT_EQ(event_line(demo, "token")["token"], nullptr);
  g_dbus_connection_close_sync(other, nullptr, nullptr);
  g_object_unref(other);

  demo.write_line("quit");
  EXPECT_EQ(demo.wait_exit(), 0);
}

TEST(ShellTray, HostNameOwnersMayHandTokensToo) {
  FakeWatcher watcher(session().env_value("DBUS_SESSION_BUS_ADDRESS"));
  // The first watcher is still needed for the item to register. The token comes from this second
  // connection, so it can only be accepted for the host name it holds.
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

// The title of the own item's tooltip; nullopt when the call failed.
std::optional<std::string> tooltip_title(GDBusConnection* conn, const std::string& app) {
  // The reply is a tuple around a variant, which holds the tooltip structure: icon name, icon
  // pixmaps, title, text. The title is therefore child 2.
  GVariant* tip = call_item(conn, app, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"));
  if (tip == nullptr) return std::nullopt;
  GVariant* tip_value = nullptr;
  g_variant_get(tip, "(v)", &tip_value);
  const gchar* title = nullptr;
  g_variant_get_child(tip_value, 2, "&s", &title);
  // The title read with "&s" points into tip_value, so it is copied before that is released.
  std::string text = title;
  g_variant_unref(tip_value);
  g_variant_unref(tip);
  return text;
}

// Whether the indicator library's item is exported by `app` (under its path).
bool library_item_exported(GDBusConnection* conn, const std::string& app) {
  // Introspects the parent path, so the name of the item below it need not be known.
  GVariant* r = call_item(conn, app, "/org/ayatana/NotificationItem", "org.freedesktop.DBus.Introspectable",
                          "Introspect", nullptr);
  if (r == nullptr) return false;
  const gchar* xml = nullptr;
  g_variant_get(r, "(&s)", &xml);
  // A child node in the XML stands for an exported item; an answer without one counts as not
  // exported.
  bool found = std::string_view(xml).find("<node name=") != std::string_view::npos;
  g_variant_unref(r);
  return found;
}

// The unique bus names of process `pid`.
std::vector<std::string> unique_names_of(GDBusConnection* conn, guint32 pid) {
  // A process can hold several bus connections, so the result is a list; it is empty when the
  // names cannot be listed.
  std::vector<std::string> found;
  GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r == nullptr) return found;
  GVariantIter* it = nullptr;
  const gchar* name = nullptr;
  g_variant_get(r, "(as)", &it);
  while (g_variant_iter_next(it, "&s", &name)) {
    // Unique names start with a colon. Well-known names are skipped, as they only point to
    // connections that are listed by their unique names anyway.
    if (name[0] != ':') continue;
    GVariant* p = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                              g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // A connection can leave the bus between the listing and this question, which is no reason to
    // give up on the others.
    if (p == nullptr) continue;
    guint32 owner = 0;
    g_variant_get(p, "(u)", &owner);
    g_variant_unref(p);
    if (owner == pid) found.emplace_back(name);
  }
  // Reading "as" allocates the iterator, so it is freed here in addition to the reply.
  g_variant_iter_free(it);
  g_variant_unref(r);
  return found;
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

  EXPECT_EQ(tooltip_title(conn, app), "Zu Pass");

  GVariant* icon = call_item(conn, app, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"));
  ASSERT_NE(icon, nullptr);
  GVariant* pixmaps = nullptr;
  g_variant_get(icon, "(v)", &pixmaps);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  // "@ay" hands out the pixel array as a value with its own reference, which has to be released
  // separately.
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
  EXPECT_EQ(w, 32);
  EXPECT_EQ(h, 32);
  // 32 x 32 pixels at 4 bytes each make 4096 bytes.
  EXPECT_EQ(g_variant_n_children(bytes), 4096u);
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);
  g_variant_unref(icon);

  // The two numbers are the click's screen position. The event read below proves that the click
  // ran the entry "open".
  GVariant* done = call_item(conn, app, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                             g_variant_new("(ii)", 0, 0));
  ASSERT_NE(done, nullptr);
  g_variant_unref(done);
  EXPECT_EQ(event_line(demo, "tray-item")["id"], "open");

  // Parent 0 is the menu's root, depth -1 asks for the whole tree, and an empty list of names asks
  // for all properties.
  GVariant* layout = call_item(conn, app, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  // The reply holds a revision and then the root entry; an entry is made of its id, its properties
  // and its children, hence child 1 here and child 2 below.
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<std::string> labels;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child entry is wrapped in a variant and has to be unboxed before its parts can be read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* entry = g_variant_get_variant(boxed);
    GVariant* props = g_variant_get_child_value(entry, 1);
    const gchar* label = nullptr;
    // Entries without a label, as separators usually are, do not get into the list. The label
    // belongs to props and is copied before props is released.
    if (g_variant_lookup(props, "label", "&s", &label)) labels.emplace_back(label);
    g_variant_unref(props);
    g_variant_unref(entry);
    g_variant_unref(boxed);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Zu Pass", "Lock", "Quit"}));
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);

  // The first argument is the menu entry's id: clicking entry 2 must come back as "lock". The last
  // two are the event's data and its timestamp.
  done = call_item(conn, app, "/MenuBar", "com.canonical.dbusmenu", "Event",
                   g_variant_new("(isvu)", 2, "clicked", g_variant_new_int32(0), 0u));
  ASSERT_NE(done, nullptr);
  g_variant_unref(done);
  EXPECT_EQ(event_line(demo, "tray-item")["id"], "lock");
  demo.write_line("quit");
  EXPECT_EQ(demo.wait_exit(), 0);
}

// A panel started after the program (common at login): the indicator
// library's item gives way to the program's own, which alone registers, with
// that watcher and with one that takes the name back later.
TEST(ShellTray, AWatcherStartedLaterGetsTheOwnItemAlone) {
  // No watcher exists yet, so the demo has to start out with the indicator library's item.
  auto demo = start();
  auto ready = event_line(demo, "ready");
  ASSERT_EQ(ready.value("tray", false), true);
  // The pid is the way to find the demo's connections, since no watcher has reported a bus name
  // yet.
  const auto pid = guint32(ready.value("pid", 0));
  GDBusConnection* probe = connect_bus();
  ASSERT_NE(probe, nullptr);
  // Looks at every connection of the process, because the library's item need not sit on the same
  // one as the program's own.
  auto library_exported = [&] {
    for (const auto& name : unique_names_of(probe, pid))
      if (library_item_exported(probe, name)) return true;
    return false;
  };
  // The item must have been seen once; otherwise its absence checked below would prove nothing.
  ASSERT_TRUE(wait_for(library_exported)) << "the indicator library's item never showed";

  for (const char* round : {"the first watcher", "a watcher taking the name back"}) {
    SCOPED_TRACE(round);
    // This watcher lives for one round only. Its end frees the name, so the second round starts
    // with a new owner and the item has to register again.
    FakeWatcher watcher(session().env_value("DBUS_SESSION_BUS_ADDRESS"));
    auto item = watcher.wait_item();
    ASSERT_TRUE(item) << "no item registered with the watcher";
    EXPECT_TRUE(item->second.starts_with("org.kde.StatusNotifierItem-")) << item->second;
    EXPECT_EQ(tooltip_title(watcher.connection(), item->first), "Zu Pass");
    GVariant* done = call_item(watcher.connection(), item->first, "/StatusNotifierItem",
                               "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
    ASSERT_NE(done, nullptr);
    g_variant_unref(done);
    EXPECT_EQ(event_line(demo, "tray-item")["id"], "open");
    // Checked after the click was answered, when the program's own item is in use, so the
    // library's must be gone by then.
    EXPECT_FALSE(library_exported());
    // One registration in all: the library's item must not have registered beside the program's
    // own.
    EXPECT_EQ(watcher.items().size(), 1u);
  }
  g_dbus_connection_close_sync(probe, nullptr, nullptr);
  g_object_unref(probe);
  demo.write_line("quit");
  EXPECT_EQ(demo.wait_exit(), 0);
}

TEST(ShellTray, WithoutATrayHostTheProgramRunsOn) {
  auto demo = start();
  // The field is true even with no watcher on the bus, so it does not say that the icon is shown
  // anywhere.
  ASSERT_EQ(event_line(demo, "ready").value("tray", false), true);
  demo.write_line("take-token");  // the loop still answers
  EXPECT_EQ(event_line(demo, "token")["token"], nullptr);
  demo.write_line("quit");
  EXPECT_EQ(demo.wait_exit(), 0);
}

}  // namespace
