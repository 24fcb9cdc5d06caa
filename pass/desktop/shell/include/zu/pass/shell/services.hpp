// The services of the desktop program that the shell calls but does not own
// (remember-me and its auto-unlock, the folder sync, the browser pairings, the
// updater's focus check, the sync engine's set-up), as replaceable functions.
// Until each service lands, its stand-in gives the service's "absent" answer:
// nothing opened, nothing synced, nothing loaded. Set before threads start.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "zu/error.hpp"
#include "zu/json.hpp"

namespace zu::webview {
class AppHandle;
}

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
  // Before a lock, while the vault key is there: pairings carried into this
  // vault whose save failed are saved once more.
  std::function<void(AppState&)> save_carried_pairings;
  // The browser channel: started once by the set-up; the commands' views of
  // its pairings ({"pairings","pending"}) and passkey requests, and the
  // user's decisions on them.
  std::function<void(AppState&, const webview::AppHandle&)> start_browser_channel;
  std::function<json::Value(AppState&)> browser_pairings;
  std::function<void(AppState&, const std::string& pid, bool allow)> browser_decide;
  std::function<Status(AppState&, const std::string& id)> browser_remove;  // a failed save is an error
  std::function<json::Value(AppState&)> passkey_pending;
  std::function<void(AppState&, const std::string& rid, bool allow, std::optional<std::string> credential_id)>
      passkey_decide;
  // A copy of the loaded pairings; calling the result carries them into the
  // vault put in place since, dropping it forgets the copy.
  std::function<std::function<void()>(AppState&)> keep_browser_pairings;
  std::function<void(AppState&)> check_update_on_focus;
  // Started once by the set-up: the updater's own schedule.
  std::function<void(AppState&)> start_update_checker;
  // Body of the engine set-up thread.
  std::function<void(AppState&)> setup_sync_engine;
  // Once at start-up, before the first automatic unlock: what a crash left in
  // the data folder (a save's temporary file) is tidied away.
  std::function<void(AppState&)> tidy_data_folder;
};

ShellServices absent_services();

// rememberDevice is yes and remember.bin in the data folder is a regular file.
bool remembered_device_present(AppState& app);

}  // namespace zu::pass
