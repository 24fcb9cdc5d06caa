// What happens to the open vault at the moments that matter: locking (vault
// wiped, clipboard cleared, "locked" emitted once), the steps after an unlock,
// the notice of a changed vault, quitting, and the coalesced folder-sync
// requests (the newest request wins). Callable from any thread; each takes the
// session lock only for the hand-over of the vault.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "zu/pass/shell/app_state.hpp"

namespace zu::pass {

void lock_vault(AppState& app);
// Locks as lock_vault, only when `still` holds for the session under the same
// hold of the session lock as the wipe (so no unlock can come in between);
// `reason` is logged first. Returns whether it locked.
bool lock_vault_if(AppState& app, const std::function<bool(const Session&)>& still, std::string_view reason);
// The lock the browser asks for: it sticks (no reopening with a remembered device).
void lock_vault_from_browser(AppState& app);
void emit_unlocked(AppState& app);
void emit_vault_changed(AppState& app);
// Clears the clipboard, wipes the vault and asks the program to end with 0.
void quit_app(AppState& app);

// With a sync folder set, a detached thread syncs after `delay_ms` unless a
// newer request was made meanwhile. Returns at once.
void schedule_folder_sync(AppState& app, std::uint64_t delay_ms);
// The body of that thread (public for the tests).
void delayed_folder_sync(AppState& app, std::uint64_t delay_ms, std::uint64_t generation);

}  // namespace zu::pass
