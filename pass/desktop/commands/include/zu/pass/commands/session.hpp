// The open-vault session's operations and the data folder's own vault file:
// vault.zupass, its previous copy vault.zupass.prev and the temporary file
// vault.zupass.tmp of a save in progress. The session operations expect the
// caller to hold AppState::session_mutex for the whole call; the file write
// takes no lock and must not overlap another write of the same folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "zu/error.hpp"
#include "zu/pass/shell/app_state.hpp"
#include "zu/pass/vault/error.hpp"
#include "zu/pass/vault/file.hpp"

namespace zu::pass {

inline constexpr std::string_view kVaultFileName = "vault.zupass";
inline constexpr std::string_view kVaultPrevName = "vault.zupass.prev";
inline constexpr std::string_view kVaultTmpName = "vault.zupass.tmp";

// Stores a newly opened vault (the one it replaces is wiped first) and counts
// one more opening, so a command that let go of the lock can tell whether the
// vault it checked is still the one open. Nothing is written.
void install_vault(Session& session, UnlockedVault vault);

// Installs a newly opened or created vault (must_change_password cleared) and
// saves it. A failed save leaves the new vault open; the caller decides.
Status replace_open_vault(Session& session, UnlockedVault vault);

// Seals the open vault and writes it to vault.zupass; "locked" without one.
Result<std::string> save_vault_in_data_dir(Session& session);

// vault.zupass or vault.zupass.prev exists (symlinks followed).
bool vault_file_exists(const Session& session);

// vault.zupass parsed, or on failure vault.zupass.prev; "missing" when neither
// can be read. A file of a newer version is never passed over for its older
// copy. Never writes.
VaultResult<VaultFile> read_data_vault_file(const Session& session);

// Writes bytes to target through <target stem>.zupass.tmp (0600, flushed and
// read back), after copying the current target to backup when it parses as a
// vault file, then renames and flushes the folder. The folder is made when
// missing and set to 0700 each time.
Status write_file_with_backup(const std::filesystem::path& target, const std::filesystem::path& backup,
                              std::string_view bytes);

}  // namespace zu::pass
