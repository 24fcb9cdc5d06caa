// AppState: the desktop program's one shared application state, built once at
// start-up and shared by every thread until the process ends. Each part has its
// own guard: the session and the settings their own mutexes, the rest single
// atomics. Where two locks are held at once the order is session, then
// sync-status, then settings; no lock is held across a bus call, a wait for
// another thread or the GTK main loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zu/json.hpp"
#include "zu/pass/shell/folder_watcher.hpp"
#include "zu/pass/shell/services.hpp"
#include "zu/pass/shell/settings.hpp"
#include "zu/pass/shell/sync_status.hpp"
#include "zu/pass/vault/unlock.hpp"
#include "zu/seam.hpp"

namespace zu::pass {

struct Updater;

// The open-vault part, under AppState::session_mutex.
struct Session {
  std::filesystem::path data_dir;
  std::optional<UnlockedVault> vault;
  std::string device_id;
  std::string device_name;
  std::uint32_t failures = 0;
  bool must_change_password = false;
  // Raised each time a vault is put in place, so a command that let go of the
  // lock can tell that the vault open now is the one it checked.
  std::uint64_t open_generation = 0;
  // When the vault open now was put in place (ms): an opening counts as
  // activity from inside its own critical section, before any watcher looks.
  std::int64_t opened_ms = 0;
  // A new recovery secret shown to the user and not yet confirmed as saved,
  // with the opening it belongs to; the vault keeps its old key until then.
  std::optional<SecretBytes> pending_recovery;
  std::uint64_t pending_recovery_generation = 0;

  // Unlocked: a vault is present and still holds its key.
  bool unlocked() const { return vault && vault->vault_key.has_value(); }
};

// The folder-sync part: the status under its own lock, the sync folder's
// watcher under its own (held only to swap it), the newest-request counter and
// the flags that keep one folder sync at a time.
struct SyncState {
  std::mutex status_mutex;
  SyncStatus status;
  std::mutex watcher_mutex;
  std::unique_ptr<FolderWatcher> watcher;
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> running{false};
  std::atomic<bool> rerun{false};
};

// What the state needs of the running application: events to the page and the
// end of the program. Set once before any thread starts; callable from any thread.
struct ShellHost {
  std::function<void(std::string_view event, const json::Value& payload)> emit;
  std::function<void(int code)> exit;
};

struct AppState : std::enable_shared_from_this<AppState> {
  std::filesystem::path data_dir;

  std::mutex session_mutex;
  Session session;

  std::mutex settings_mutex;
  Settings settings;
  // The number of the last copy a save took, under settings_mutex.
  std::uint64_t settings_copies = 0;
  // Saves write one at a time; the number of the copy on disk.
  std::mutex settings_write_mutex;
  std::uint64_t settings_written = 0;

  std::atomic<std::int64_t> last_activity_ms{0};
  SyncState sync;
  std::atomic<std::int64_t> auto_unlock_not_before_ms{0};
  std::atomic<bool> tray_present{false};
  std::atomic<bool> quitting{false};
  std::atomic<bool> auto_unlock_armed{true};
  std::atomic<bool> auto_unlock_busy{false};
  std::atomic<bool> keyring_trouble{false};
  std::atomic<bool> appimage_swap_busy{false};
  // The self-update record, built on first use by the updater (its own lock).
  std::shared_ptr<Updater> updater;

  ShellHost host;
  ShellServices services = absent_services();

  // Fills the state for a run: the data folder, the settings as loaded and the
  // session's device identity; last activity is now.
  void init(std::filesystem::path dir, Settings loaded);

  bool vault_open();
  Settings settings_copy();
  // Writes the record as it is now to settings.json, the settings lock not
  // held across the write (nor by the caller). Each save numbers the copy it
  // takes; one whose copy is older than the copy on disk writes nothing, so
  // saves from several threads never leave an older record in the file.
  Status save_settings_file();
  void emit(std::string_view event, const json::Value& payload = nullptr) const;
};

}  // namespace zu::pass

// Test-only: called by a save between its copy of the record and its write.
namespace zu::pass::settings_hooks {

using AfterCopy = std::function<void(const Settings& copy)>;
class ScopedAfterCopy : public ScopedSeam<AfterCopy> {
 public:
  explicit ScopedAfterCopy(AfterCopy hook);
};

}  // namespace zu::pass::settings_hooks
