// The services of the desktop program that the shell calls but does not own
// (remember-me and its auto-unlock, the folder sync, the browser pairings, the
// updater's focus check, the sync engine's set-up), as replaceable functions.
// Until each service lands, its stand-in gives the service's "absent" answer:
// nothing opened, nothing synced, nothing loaded. Set before threads start.
#pragma once

#include <chrono>
#include <functional>

namespace zu::pass {

struct AppState;

struct ShellServices {
  // True when a vault is open afterwards; a keyring prompt may be shown when allowed.
  std::function<bool(AppState&, bool allow_prompt, std::chrono::milliseconds wait)> try_auto_unlock;
  std::function<void(AppState&)> sync_vault_folder;
  // Re-arms the sync folder's watcher from the settings (at set-up and after
  // the folder or the watch setting changed).
  std::function<void(AppState&)> watch_sync_folder;
  std::function<void(AppState&)> load_browser_pairings;
  std::function<void(AppState&)> forget_browser_pairings;
  std::function<void(AppState&)> check_update_on_focus;
  // Body of the engine set-up thread.
  std::function<void(AppState&)> setup_sync_engine;
};

ShellServices absent_services();

// rememberDevice is yes and remember.bin in the data folder is a regular file.
bool remembered_device_present(AppState& app);

}  // namespace zu::pass
