/*
 * Takes the vault through locking, the follow-up to an unlock or a change, quitting and the
 * delayed folder sync. A lock saves the browser pairings first, wipes the session under
 * session_mutex, and after releasing it forgets the pairings, clears the clipboard and emits the
 * event. Sync requests share a generation counter, so a newer one makes those still waiting lapse.
 */
#include "zu/pass/shell/lock.hpp"

#include <thread>

#include "zu/clock.hpp"
#include "zu/pass/shell/clipboard.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/pass/shell/threads.hpp"
#include "zu/pass/vault/secrets.hpp"

namespace zu::pass {
namespace {

// Takes the vault out under the session lock and wipes it there, so no other
// thread sees half a vault. Returns whether an unlocked one was open.
bool take_and_wipe_locked(AppState& app) {
  bool was = app.session.unlocked();
  if (app.session.vault) {
    wipe_unlocked_vault(*app.session.vault);
    app.session.vault.reset();
  }
  app.session.must_change_password = false;
  app.session.pending_recovery.reset();
  return was;
}

bool take_and_wipe(AppState& app) {
  std::lock_guard lock(app.session_mutex);
  return take_and_wipe_locked(app);
}

// The steps after the wipe.
void after_wipe(AppState& app, bool was) {
  app.services.forget_browser_pairings(app);
  clear_clipboard_now();
  // Pairings and clipboard are cleared even if no vault was open; only the log line and the event
  // depend on it.
  if (!was) return;
  log_info("bóveda bloqueada");
  app.emit("locked");
}

}  // namespace

void lock_vault(AppState& app) {
  app.services.save_carried_pairings(app);
  after_wipe(app, take_and_wipe(app));
}

bool lock_vault_if(AppState& app, const std::function<bool(const Session&)>& still, std::string_view reason) {
  app.services.save_carried_pairings(app);
  {
    std::lock_guard lock(app.session_mutex);
    // The condition is tested under the same lock as the wipe, so its answer cannot go stale in
    // between. The pairings were saved before this point, even if the vault then stays open.
    if (!app.session.unlocked() || !still(app.session)) return false;
    log_info(std::string(reason));
    app.auto_unlock_armed.exchange(false);
    take_and_wipe_locked(app);
  }
  after_wipe(app, true);
  return true;
}

void lock_vault_from_browser(AppState& app) {
  app.auto_unlock_armed.exchange(false);
  lock_vault(app);
}

void emit_unlocked(AppState& app) {
  // Counts the unlock itself as activity; a clock reading below zero is stored as 0.
  app.last_activity_ms = std::max<std::int64_t>(0, now_ms());
  app.services.load_browser_pairings(app);
  app.emit("unlocked");
  schedule_folder_sync(app, 200);
}

void emit_vault_changed(AppState& app) {
  app.emit("vault-changed");
  schedule_folder_sync(app, 1500);
}

void quit_app(AppState& app) {
  app.quitting.exchange(true);
  clear_clipboard_now();
  take_and_wipe(app);
  // The exit hook may be empty, and then the call returns with the vault already wiped.
  if (app.host.exit) app.host.exit(0);
}

void schedule_folder_sync(AppState& app, std::uint64_t delay_ms) {
  {
    std::lock_guard lock(app.settings_mutex);
    if (!app.settings.sync_folder) return;
  }
  // With a delay of 1500 ms and changes at 0 s and 1 s, the first thread wakes at 1.5 s, finds a
  // newer generation and leaves; the second syncs at 2.5 s.
  std::uint64_t g = app.sync.generation.fetch_add(1) + 1;
  // The shared pointer keeps the state alive through the sleep, so app must already be owned by a
  // shared_ptr.
  spawn_detached([app = app.shared_from_this(), delay_ms, g] { delayed_folder_sync(*app, delay_ms, g); });
}

void delayed_folder_sync(AppState& app, std::uint64_t delay_ms, std::uint64_t generation) {
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  if (app.sync.generation.load() == generation) app.services.sync_vault_folder(app);
}

}  // namespace zu::pass
