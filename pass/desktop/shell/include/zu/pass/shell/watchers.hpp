// The lock watchers: idle time, a wall-clock jump after a resume, the screen
// saver (session bus), and logind's session lock and sleep (system bus). Each
// runs on a detached thread of its own for the life of the process. Signals
// count only when their sender is the current owner of the service's
// well-known name. The watchers hold a lock of AppState only to copy a field,
// never across lock_vault, the auto-unlock or a bus call.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "zu/pass/shell/app_state.hpp"

namespace zu::pass {

// 0 nothing seen yet, 1 active (screen saver on or session locked), 2 inactive.
extern std::atomic<std::uint8_t> screensaver_state;

// Starts the idle/resume watcher, the screen-saver watcher and the session-lock
// and sleep watcher. Returns at once.
void start_lock_watchers(AppState& app);

// The session-event rule: with lockOnSessionLock a hard lock, without it a soft
// lock (reopening allowed) when a device is remembered, otherwise nothing.
void lock_with_reason(AppState& app, std::string_view reason);

// Asks org.freedesktop.ScreenSaver, then org.gnome.ScreenSaver; when neither
// answers, the last signal seen decides.
bool screensaver_active();

// One cycle of the idle watcher at the wall-clock time `now` (ms); `prev` is
// the previous cycle's time and is updated. The thread runs it every 2 s.
void inactivity_cycle(AppState& app, std::int64_t& prev);

// A session id as one element of a D-Bus object path ("2" -> "_32").
std::string escape_bus_label(std::string_view text);

// How many watcher signals have been handled, accepted or refused (tests wait
// on it to know a signal has been looked at).
std::uint64_t watcher_signals_handled();

}  // namespace zu::pass
