// Remember-me on the application state: writing, renewing and forgetting both
// halves (the keyring's device key and remember.bin), the user's choice with
// its effect on the auto-lock settings, and opening the vault with the halves
// (auto-unlock). Blocking (keyring calls, file writes, up to 120 s for a
// prompt): call from plain threads or the blocking pool, never the GTK thread.
// Writes of the halves run one at a time; the settings and session locks are
// held only for short reads and writes, never across a keyring call.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "zu/pass/shell/app_state.hpp"
#include "zu/pass/shell/services.hpp"
#include "zu/pass/vault/unlock.hpp"

namespace zu::pass {

// Both halves for the open vault; false (after forgetting) unless
// rememberDevice is true, false when no vault is open or a half failed.
bool store_remembered_key(AppState& app);
void forget_remembered_device(const std::filesystem::path& data_dir);
void renew_remembered_key(AppState& app);
// The notice both emit when turning remembering on set auto-lock to never and
// lockOnSessionLock off (the page says so).
inline constexpr std::string_view kRememberRelaxedNotice = "remember_relaxed_notice";
// The remember_set body.
bool set_remember_device(AppState& app, bool on);
// The remember step after a vault was opened or created (off unless chosen,
// now or before); emits "remember" and, when it loosened the locks, the notice.
void apply_remember_choice(AppState& app, std::optional<bool> choice);
// apply_remember_choice on a new plain thread.
void spawn_remember_step(std::shared_ptr<AppState> app, std::optional<bool> choice);

enum class RememberedOpen { Opened = 0, WrongKey = 1, Damaged = 2, NoVault = 3, NewerVersion = 4, AlreadyOpen = 5 };
// Under the session lock: opens the data folder's vault with the key.
RememberedOpen open_vault_with_remembered_key(Session& session, SecretBytes vault_key);

// One auto-unlock attempt; true when a vault is open at the end.
bool try_auto_unlock(AppState& app, bool allow_prompt, std::chrono::milliseconds wait);

// Puts auto-unlock and the sync engine's set-up into the shell's services.
void install_desktop_services(ShellServices& services);

}  // namespace zu::pass
