/*
 * Locks the vault when the session locks, the screensaver starts, the machine goes to sleep or the
 * user stays idle. start_lock_watchers starts a detached thread for each kind of watcher: the bus
 * ones serve signal loops whose handlers end in lock_with_reason, while the inactivity one polls.
 * A soft lock leaves auto_unlock_armed set, and inactivity_cycle reads that flag to try opening
 * the vault again. screensaver_state carries the last signal heard to screensaver_active, which
 * falls back on it when no screensaver service answers.
 */
#include "zu/pass/shell/watchers.hpp"

#include "bus.hpp"

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "zu/clock.hpp"
#include "zu/pass/shell/bus_connection.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/pass/shell/lock.hpp"
#include "zu/pass/shell/threads.hpp"
#include "zu/utf8.hpp"
#include "zu/webview/single_instance.hpp"

namespace zu::pass {

// 0 means that nothing was heard yet, 1 active or locked, 2 inactive or unlocked.
std::atomic<std::uint8_t> screensaver_state{0};

namespace {

std::atomic<std::uint64_t> g_handled{0};

std::int64_t wall_ms() { return std::max<std::int64_t>(0, now_ms()); }

// One subscription served by a loop on its own thread: the handler sees only
// signals whose sender owns `service` at the time they are looked at (the bus
// routes by the match rule, but a signal sent straight to us bypasses it).
struct SignalLoop {
  AppState* app;
  // A counted reference, which run_signal_loop releases when it ends.
  GDBusConnection* conn;
  // An empty member or path is passed on as null, which matches any.
  std::string service, interface, member, path;
  void (*on_signal)(AppState&, const gchar* member, GVariant* body);
};

void on_loop_signal(GDBusConnection* c, const gchar* sender, const gchar*, const gchar*, const gchar* member,
                    GVariant* body, gpointer p) {
  auto* loop = static_cast<SignalLoop*>(p);
  auto owner = bus_name_owner(c, loop->service.c_str());
  // The sender is a unique bus name, so the service name is resolved to its present owner before
  // comparing. With no owner the signal is dropped.
  if (sender && owner && *owner == sender) loop->on_signal(*loop->app, member, body);
  // Counts dropped signals too.
  g_handled.fetch_add(1);
}

void run_signal_loop(SignalLoop loop) {
  GMainContext* ctx = g_main_context_new();
  // GDBus delivers signals to the context that is the thread's default at the time of subscribing,
  // so this push must come before the subscription.
  g_main_context_push_thread_default(ctx);
  // The subscription holds a pointer to loop on this stack frame, so it has to be removed before
  // the function returns.
  guint id = g_dbus_connection_signal_subscribe(
      loop.conn, loop.service.c_str(), loop.interface.c_str(), loop.member.empty() ? nullptr : loop.member.c_str(),
      loop.path.empty() ? nullptr : loop.path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_loop_signal, &loop,
      nullptr);
  GMainLoop* ml = g_main_loop_new(ctx, FALSE);
  // The loop ends when the connection closes.
  gulong closed = g_signal_connect_swapped(loop.conn, "closed", G_CALLBACK(g_main_loop_quit), ml);
  // A connection that closed earlier will not announce it again, so the loop is not entered in
  // that case.
  if (!g_dbus_connection_is_closed(loop.conn)) g_main_loop_run(ml);
  g_signal_handler_disconnect(loop.conn, closed);
  g_dbus_connection_signal_unsubscribe(loop.conn, id);
  g_main_loop_unref(ml);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  g_object_unref(loop.conn);
}

void spawn_loop(SignalLoop loop) {
  // Taken before the thread starts, so the caller can release its own reference at once.
  g_object_ref(loop.conn);
  spawn_detached([loop] { run_signal_loop(loop); });
}

bool boolean_body(GVariant* body, bool& out) {
  if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(b)"))) return false;
  // g_variant_get writes a gboolean, which is an int, so the smaller bool cannot receive it
  // directly.
  gboolean b = FALSE;
  g_variant_get(body, "(b)", &b);
  out = b;
  return true;
}

void on_active_changed(AppState& app, const gchar*, GVariant* body) {
  bool active;
  if (!boolean_body(body, active)) return;
  screensaver_state = active ? 1 : 2;
  if (active) lock_with_reason(app, "salvapantallas activo");
}

// The subscription does not filter by member, so other session signals arrive here and are
// ignored. Unlock only updates the state; it does not open the vault.
void on_session_signal(AppState& app, const gchar* member, GVariant*) {
  if (g_strcmp0(member, "Lock") == 0) {
    screensaver_state = 1;
    lock_with_reason(app, "sesión bloqueada (login1)");
  } else if (g_strcmp0(member, "Unlock") == 0) {
    screensaver_state = 2;
  }
}

// login1 sends true before the machine sleeps and false after it wakes; only the first one locks.
void on_prepare_for_sleep(AppState& app, const gchar*, GVariant* body) {
  bool sleeping;
  if (boolean_body(body, sleeping) && sleeping) lock_with_reason(app, "suspensión");
}

void watch_screensaver(AppState& app) {
  GDBusConnection* c = new_bus_connection(G_BUS_TYPE_SESSION);
  if (c == nullptr) return;
  spawn_loop({&app, c, "org.freedesktop.ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged",
              "/org/freedesktop/ScreenSaver", on_active_changed});
  spawn_loop({&app, c, "org.gnome.ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged",
              "/org/gnome/ScreenSaver", on_active_changed});
  g_object_unref(c);
}

// Gives an empty path when the id is missing or has a character other than ASCII letters, digits
// and underscore. The subscription then matches any session object.
std::string session_object_path() {
  const char* id = std::getenv("XDG_SESSION_ID");
  if (id == nullptr || *id == '\0' || !utf8_valid(id)) return {};
  for (const char* p = id; *p; ++p)
    if (!g_ascii_isalnum(*p) && *p != '_') return {};
  // An id of 3 gives /org/freedesktop/login1/session/_33, since a leading digit is escaped.
  return "/org/freedesktop/login1/session/" + escape_bus_label(id);
}

void watch_session_lock(AppState& app) {
  GDBusConnection* c = new_bus_connection(G_BUS_TYPE_SYSTEM);
  if (c == nullptr) return;
  spawn_loop({&app, c, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "",
              on_prepare_for_sleep});
  // This thread serves the session-lock loop itself.
  g_object_ref(c);
  run_signal_loop({&app, c, "org.freedesktop.login1", "org.freedesktop.login1.Session", "",
                   session_object_path(), on_session_signal});
  g_object_unref(c);
}

[[noreturn]] void watch_inactivity(AppState& app) {
  std::int64_t prev = wall_ms();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    inactivity_cycle(app, prev);
  }
}

std::optional<bool> get_active(GDBusConnection* c, const char* name, const char* path) {
  // Does not start a service that is not running; that case and a failed call both give nullopt,
  // so the caller can try the next one.
  GVariant* r = g_dbus_connection_call_sync(c, name, path, name, "GetActive", nullptr, G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, webview::kDbusTimeoutMs, nullptr,
                                            nullptr);
  if (r == nullptr) return std::nullopt;
  gboolean b = FALSE;
  g_variant_get(r, "(b)", &b);
  g_variant_unref(r);
  return bool(b);
}

}  // namespace

// Keeps letters and digits, except a digit in first place, and writes any other byte as an
// underscore with two hex digits. The underscore is escaped as well: "a_b" becomes "a_5fb".
std::string escape_bus_label(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    if (letter || (digit && i > 0)) {
      out += char(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "_%02x", c);
      out += hex;
    }
  }
  return out;
}

// Takes one of three ways for an open vault. With lock_on_session_lock set it locks and disarms
// automatic unlocking. Otherwise, with the remembered device present, it locks but arms it.
// Without that device it leaves the vault as it is.
void lock_with_reason(AppState& app, std::string_view reason) {
  if (!app.vault_open()) return;
  bool hard;
  {
    std::lock_guard lock(app.settings_mutex);
    hard = app.settings.lock_on_session_lock;
  }
  if (hard) {
    log_info("bloqueo: " + std::string(reason));
    app.auto_unlock_armed.exchange(false);
    lock_vault(app);
    return;
  }
  if (!remembered_device_present(app)) return;
  log_info("bloqueo suave: " + std::string(reason));
  // The wait is cleared and the flag armed before the vault closes, so a cycle that finds it
  // closed can already act on them.
  app.auto_unlock_not_before_ms.exchange(0);
  app.auto_unlock_armed.exchange(true);
  lock_vault(app);
}

bool screensaver_active() {
  // Opened on the first call and kept for the life of the process. If that fails, it is not tried
  // again and the answer stays false.
  static GDBusConnection* query = new_bus_connection(G_BUS_TYPE_SESSION);
  if (query == nullptr) return false;
  if (auto a = get_active(query, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver")) return *a;
  if (auto a = get_active(query, "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver")) return *a;
  return screensaver_state.load() == 1;
}

void inactivity_cycle(AppState& app, std::int64_t& prev) {
  std::int64_t now = wall_ms();
  // With the vault closed there is nothing to lock; an armed unlock is tried instead, though not
  // while the screensaver is up.
  if (!app.vault_open()) {
    if (app.auto_unlock_armed.load() && remembered_device_present(app) && !screensaver_active())
      app.services.try_auto_unlock(app, false, std::chrono::milliseconds(10));
  } else {
    std::uint32_t minutes;
    {
      std::lock_guard lock(app.settings_mutex);
      minutes = app.settings.autolock_min;
    }
    // Decided under the session lock, with the opening's own time: an unlock
    // that has just put its vault in place is activity, even before the page
    // hears of it.
    const auto idle_too_long = [&](const Session& s) {
      // The later of the two times counts. With 5 minutes the limit is 300000 ms: an idle time of
      // exactly that stays open, one millisecond more locks. Zero minutes turns the limit off.
      const std::int64_t idle = now - std::max(app.last_activity_ms.load(), s.opened_ms);
      return minutes != 0 && idle > std::int64_t(minutes) * 60'000;
    };
    // Cycles are about two seconds apart, so a gap above 30 seconds suggests that the machine
    // slept. For example, prev 100000 and now 140000 differ by 40000. The wall clock is used
    // because it goes on during a suspension.
    if (!lock_vault_if(app, idle_too_long, "bloqueo por inactividad") && now - prev > 30'000)
      lock_with_reason(app, "al volver de la suspensión");
  }
  // Measured after the cycle: time spent waiting here for the session lock
  // (an unlock deriving its key) is not a jump of the clock.
  prev = std::max(now, wall_ms());
}

void start_lock_watchers(AppState& app) {
  // Needs an AppState already owned by a shared_ptr; each thread started here holds its own share.
  auto self = app.shared_from_this();
  spawn_detached([self] { watch_inactivity(*self); });
  spawn_detached([self] { watch_screensaver(*self); });
  spawn_detached([self] { watch_session_lock(*self); });
}

std::uint64_t watcher_signals_handled() { return g_handled.load(); }

}  // namespace zu::pass
