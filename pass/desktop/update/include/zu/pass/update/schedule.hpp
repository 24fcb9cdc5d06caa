// When the desktop program checks for updates by itself: after a start-up
// delay, then on an interval, and when the main window regains focus; one
// automatic check at a time, with its log line. The loop runs on a detached
// thread of its own; the focus check spawns one. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zu/pass/shell/services.hpp"
#include "zu/pass/update/updater.hpp"

namespace zu::pass {

// Unless updates are not allowed, starts the schedule on a detached thread.
void start_update_checker(AppState& app);
[[noreturn]] void update_schedule_loop(AppState& app);
// The window gained focus: a check after the focus spacing, when due.
void check_update_on_focus(AppState& app);
// One automatic check with its download, unless autoUpdate is off, the
// spacing has not passed or another automatic check runs.
void run_update_check(AppState& app, std::string_view reason, std::int64_t spacing_ms);

// Puts the checker and the focus check into the shell's services.
void install_update_services(ShellServices& services);

// ZUPASS_UPDATE_DELAY_S as unsigned seconds ("+" allowed), else 10.
std::uint64_t update_delay_seconds();

// The outcome in the log line for the state after a check ("al día", ...).
std::string update_check_outcome(const UpdateState& state);

}  // namespace zu::pass
