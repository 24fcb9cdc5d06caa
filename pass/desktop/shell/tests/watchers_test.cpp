// The screen-saver and sleep watchers on private session and system buses: a
// signal from the owner of the service's name locks, the same signal from
// anyone else does not.
#include "zu/pass/shell/watchers.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "bus_names.hpp"
#include "harness.hpp"
#include "shell_fixture.hpp"

namespace {

using namespace zu::pass;
using zu::test::Child;
using zu::test::wait_for;

// The desktop session plus a second bus daemon standing in for the system bus.
struct Buses {
  zu::test::DesktopSession session;
  std::string system_address;
  Child system = zu::test::start_private_bus(session.root(), "system", session.env, system_address);
  Buses() {
    zu::test::set_var(session.env, "DBUS_SYSTEM_BUS_ADDRESS", system_address);
    session.apply();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", system_address.c_str(), 1);
  }
};

// A connection of the test that owns `name` and sends its signals.
struct Service : zu::test::BusNameOwner {
  using BusNameOwner::BusNameOwner;
  void emit(const char* path, const char* interface, const char* member, bool value) {
    g_dbus_connection_emit_signal(conn, nullptr, path, interface, member, g_variant_new("(b)", value), nullptr);
    g_dbus_connection_flush_sync(conn, nullptr, nullptr);
  }
};

// `gdbus emit` from a connection of its own, which owns no name.
void emit_from_stranger(const Buses& b, const char* bus, const char* path, const char* signal) {
  Child c({"/usr/bin/gdbus", "emit", bus, "--object-path", path, "--signal", signal, "true"}, b.session.env);
  ASSERT_EQ(c.wait_exit(std::chrono::seconds(60)), 0);
}

// Sends a harmless signal until a watcher has looked at one: its subscription is
// then in place, and so are those started before it in the same thread.
void until_handled(const std::function<void()>& send) {
  std::uint64_t before = watcher_signals_handled();
  ASSERT_TRUE(wait_for([&] {
    send();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return watcher_signals_handled() > before;
  }));
}

TEST(Watchers, ScreenSaverSignalCountsOnlyFromItsOwner) {
  Buses b;
  zu::test::ShellFixture f;
  Service saver(b.session.env_value("DBUS_SESSION_BUS_ADDRESS"), "org.freedesktop.ScreenSaver");
  f.open_vault();
  start_lock_watchers(*f.state);
  const char* path = "/org/freedesktop/ScreenSaver";
  const char* iface = "org.freedesktop.ScreenSaver";
  until_handled([&] { saver.emit(path, iface, "ActiveChanged", false); });
  EXPECT_EQ(screensaver_state.load(), 2);

  emit_from_stranger(b, "--session", path, "org.freedesktop.ScreenSaver.ActiveChanged");
  // The owner's next signal comes after the stranger's on the bus.
  until_handled([&] { saver.emit(path, iface, "ActiveChanged", false); });
  EXPECT_TRUE(f.state->vault_open());
  EXPECT_EQ(screensaver_state.load(), 2);
  EXPECT_TRUE(f.events_seen().empty());

  saver.emit(path, iface, "ActiveChanged", true);
  ASSERT_TRUE(wait_for([&] { return !f.state->vault_open(); }));
  EXPECT_EQ(screensaver_state.load(), 1);
  EXPECT_TRUE(wait_for([&] { return f.log_count("bloqueo: salvapantallas activo") == 1; })) << f.log_text();
  // The event follows the wipe and the clipboard clearing: wait for it.
  EXPECT_TRUE(wait_for([&] { return f.events_seen() == std::vector<std::string>{"locked"}; }))
      << f.events_seen().size();
  EXPECT_FALSE(f.state->auto_unlock_armed.load());
  // Asked now, the owner answers nothing (it serves no GetActive): the last signal decides.
  EXPECT_TRUE(screensaver_active());
}

TEST(Watchers, SleepSignalCountsOnlyFromLogind) {
  Buses b;
  zu::test::ShellFixture f;
  Service logind(b.system_address, "org.freedesktop.login1");
  f.open_vault();
  start_lock_watchers(*f.state);
  const char* path = "/org/freedesktop/login1";
  const char* iface = "org.freedesktop.login1.Manager";
  until_handled([&] { logind.emit(path, iface, "PrepareForSleep", false); });

  emit_from_stranger(b, "--system", path, "org.freedesktop.login1.Manager.PrepareForSleep");
  until_handled([&] { logind.emit(path, iface, "PrepareForSleep", false); });
  EXPECT_TRUE(f.state->vault_open());
  EXPECT_TRUE(f.events_seen().empty());

  logind.emit(path, iface, "PrepareForSleep", true);
  ASSERT_TRUE(wait_for([&] { return !f.state->vault_open(); }));
  EXPECT_TRUE(wait_for([&] { return f.log_count("bloqueo: suspensión") == 1; })) << f.log_text();
  // The event follows the wipe and the clipboard clearing: wait for it.
  EXPECT_TRUE(wait_for([&] { return f.events_seen() == std::vector<std::string>{"locked"}; }))
      << f.events_seen().size();
}

TEST(Watchers, SessionLockOfThisSessionOnly) {
  Buses b;
  setenv("XDG_SESSION_ID", "2", 1);
  zu::test::ShellFixture f;
  Service logind(b.system_address, "org.freedesktop.login1");
  f.open_vault();
  start_lock_watchers(*f.state);
  const char* iface = "org.freedesktop.login1.Session";
  // Another session's Unlock and Lock: not ours.
  until_handled([&] { logind.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", false); });
  g_dbus_connection_emit_signal(logind.conn, nullptr, "/org/freedesktop/login1/session/c3", iface, "Lock", nullptr, nullptr);
  // Ours: "2" is escaped to "_32".
  until_handled([&] {
    g_dbus_connection_emit_signal(logind.conn, nullptr, "/org/freedesktop/login1/session/_32", iface, "Unlock",
                                  nullptr, nullptr);
    g_dbus_connection_flush_sync(logind.conn, nullptr, nullptr);
  });
  EXPECT_TRUE(f.state->vault_open());
  EXPECT_EQ(screensaver_state.load(), 2);
  g_dbus_connection_emit_signal(logind.conn, nullptr, "/org/freedesktop/login1/session/_32", iface, "Lock", nullptr,
                                nullptr);
  g_dbus_connection_flush_sync(logind.conn, nullptr, nullptr);
  ASSERT_TRUE(wait_for([&] { return !f.state->vault_open(); }));
  EXPECT_TRUE(wait_for([&] { return f.log_count("bloqueo: sesión bloqueada (login1)") == 1; })) << f.log_text();
}

TEST(Watchers, EscapeBusLabel) {
  EXPECT_EQ(escape_bus_label("c2"), "c2");
  EXPECT_EQ(escape_bus_label("2"), "_32");
  EXPECT_EQ(escape_bus_label("a_b"), "a_5fb");
}

}  // namespace
