// Auto-unlock: opening the vault with the remembered halves while allowed.
#include <thread>

#include "zu/clock.hpp"
#include "zu/pass/commands/remember.hpp"
#include "zu/pass/commands/session.hpp"
#include "zu/pass/engine/remember_file.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/pass/shell/lock.hpp"
#include "zu/pass/shell/watchers.hpp"

namespace zu::pass {
namespace {

// After keyring or file trouble at time 100000, attempts before 105000 return without asking the
// keyring again.
constexpr std::int64_t kTroubleBackoffMs = 5000;

// auto_unlock_busy as a one-byte mutex with a bounded wait.
bool take_guard(AppState& app, std::chrono::milliseconds wait) {
  // The steady clock keeps the wait right when the wall clock is changed. The flag is tried before
  // the deadline is looked at, so a wait of zero still makes one attempt.
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // exchange returns the former value: false means the flag was free and now belongs to this
    // caller.
    if (!app.auto_unlock_busy.exchange(true)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Frees the flag on every return path. Create it only after take_guard returned true, or it would
// release another thread's turn.
struct GuardRelease {
  AppState& app;
  ~GuardRelease() { app.auto_unlock_busy.store(false); }
};

std::int64_t wall_now() { return std::max<std::int64_t>(0, now_ms()); }

void keep_and_retry(AppState& app, std::int64_t now) { app.auto_unlock_not_before_ms.exchange(now + kTroubleBackoffMs); }

}  // namespace

RememberedOpen open_vault_with_remembered_key(Session& s, SecretBytes vault_key) {
  // A password unlock may have finished while the keyring was asked.
  if (s.unlocked()) {
    // The key is wiped on this path too; this function owns it whatever the outcome.
    secure_wipe(vault_key.data(), vault_key.size());
    return RememberedOpen::AlreadyOpen;
  }
  auto opened = open_data_vault(
      s,
      [&](const VaultFile& file) {
        // The opener gets a copy, because it may run a second time for the previous file and the
        // original must still be whole then.
        return open_vault_with_key(file, SecretBytes(vault_key), s.device_id, s.device_name, true);
      },
      false);
  secure_wipe(vault_key.data(), vault_key.size());
  using O = DataVaultOutcome;
  switch (opened.outcome) {
    case O::Opened: break;
    case O::Wrong:
      // Stops at the maximum instead of wrapping round to zero.
      if (s.failures < UINT32_MAX) ++s.failures;
      return RememberedOpen::WrongKey;
    // A damaged main file is the user's to decide on, at the unlock screen.
    case O::Damaged:
    case O::PreviousOpens: return RememberedOpen::Damaged;
    case O::NewerVersion: return RememberedOpen::NewerVersion;
    case O::NoVault: return RememberedOpen::NoVault;
  }
  s.failures = 0;
  install_vault(s, std::move(*opened.vault));
  // Saving rewrites a version-1 file. A failed save is ignored, as the vault is already open.
  if (opened.old_format) (void)save_vault_in_data_dir(s);
  return RememberedOpen::Opened;
}

bool try_auto_unlock(AppState& app, bool allow_prompt, std::chrono::milliseconds wait) {
  if (app.vault_open()) return true;
  if (!app.auto_unlock_armed.load() || !remembered_device_present(app)) return false;
  if (!take_guard(app, wait)) return false;
  GuardRelease release{app};
  // Another attempt may have opened the vault or disarmed auto-unlock while this one waited for
  // its turn, so both are checked again.
  if (app.vault_open()) return true;
  if (!app.auto_unlock_armed.load()) return false;
  const std::int64_t now = wall_now();
  if (now < app.auto_unlock_not_before_ms.load()) return false;
  if (screensaver_active()) return false;
  std::string vault_id;
  {
    // The lock covers only the reading of the vault id. It is let go before the keyring is asked,
    // which may wait on a prompt.
    std::lock_guard lock(app.session_mutex);
    auto file = read_data_vault_file(app.session);
    if (!file) return false;
    vault_id = file->vault_id;
  }
  auto key = read_remember_file(app.data_dir, vault_id, allow_prompt, [](std::string_view note) { log_info(note); });
  if (!key) {
    using K = RememberError::Kind;
    const auto& e = key.error();
    // Trouble with the keyring says nothing about the key itself, so both halves are kept and only
    // the next attempt is delayed.
    if (e.kind == K::Corrupt || e.kind == K::Store) {
      log_warn("recordar: el llavero no da la llave (" + e.debug() + "); se reintenta, sin borrar nada");
      app.keyring_trouble.exchange(true);
      keep_and_retry(app, now);
    } else if (e.kind == K::Unreadable) {
      // Not proof that the file is gone: both halves stay for the next try.
      log_warn("recordar: no se puede leer remember.bin (" + e.debug() + "); se reintenta, sin borrar nada");
      keep_and_retry(app, now);
    } else {
      log_warn("recordar: entrada de otra bóveda (" + e.debug() + "); se borra y se pedirá la contraseña");
      forget_remembered_device(app.data_dir);
    }
    return false;
  }
  app.keyring_trouble.exchange(false);
  RememberedOpen result;
  {
    std::lock_guard lock(app.session_mutex);
    // The failure count is put back after the attempt: with 3 failures before, it stays 3 whether
    // the key was wrong (4 inside) or opened the vault (0 inside).
    const std::uint32_t failures = app.session.failures;
    result = open_vault_with_remembered_key(app.session, std::move(*key));
    app.session.failures = failures;
  }
  switch (result) {
    case RememberedOpen::WrongKey:
      log_warn("recordar: la entrada no abre esta bóveda; se borra");
      forget_remembered_device(app.data_dir);
      return false;
    // These outcomes don't show the key to be wrong, so the halves stay.
    case RememberedOpen::Damaged:
    case RememberedOpen::NoVault:
    case RememberedOpen::NewerVersion: return false;
    case RememberedOpen::AlreadyOpen: return true;
    case RememberedOpen::Opened: break;
  }
  log_info("bóveda abierta con la sesión del sistema");
  // Disarmed after success, so that locking the vault later is not undone by the next attempt
  // until something arms it again.
  app.auto_unlock_armed.exchange(false);
  emit_unlocked(app);
  return true;
}

}  // namespace zu::pass
