// The vault folder sync: one round reads the sync folder's vault file and its
// sibling copies, merges them with the open vault, writes the result back to
// the folder and the data folder, and publishes the outcome as the status and
// the "sync-status" event. One round runs at a time; a request made meanwhile
// is never lost (the running round does one more). The folder is read and
// merged into a copy of the open vault without the session lock, which is held
// only to take the copy and to put the result in place. Any thread.
#pragma once

#include <atomic>
#include <expected>
#include <string>
#include <functional>

#include "zu/pass/shell/app_state.hpp"
#include "zu/pass/shell/folder_watcher.hpp"
#include "zu/pass/vault/unlock.hpp"

namespace zu::pass {

// One folder sync on the calling thread; nothing without a sync folder.
void sync_vault_folder(AppState& app);

// The stored status as the "sync-status" event.
void emit_sync_status(AppState& app);

// Drops the current watcher and, with a sync folder and syncWatch on, watches
// that folder (its vault files' changes ask for a sync 1.5 s later).
void watch_sync_folder(AppState& app);

// The watcher's callback: a change to the main file or a sibling copy asks for
// a folder sync 1500 ms later; errors, access events and other names nothing.
void on_sync_folder_event(AppState& app, const FolderWatchResult& result);

// Runs `round` now unless another caller is running it; that caller then runs
// it once more. After clearing `running` the flag `rerun` is looked at again,
// so a request that arrives at that moment is served by one of the two.
void run_one_at_a_time(std::atomic<bool>& running, std::atomic<bool>& rerun, const std::function<void()>& round);

// A copy of the open vault (its key included) that a round merges into.
UnlockedVault copy_open_vault(const UnlockedVault& vault);

// Makes `path` the sync folder unless it holds another vault: {"ok":true}
// after a folder sync, {"join": vault id} when the folder's vault is not the
// open one, or "not_a_folder" / the folder problem's JSON text. Blocks.
std::expected<json::Value, std::string> set_sync_folder(AppState& app, const std::string& path);

// Puts the folder sync and its watcher into the shell's services.
void install_folder_sync(ShellServices& services);

}  // namespace zu::pass
