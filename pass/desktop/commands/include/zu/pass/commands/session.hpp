// The open-vault session's operations and the data folder's own vault file:
// vault.zupass, its previous copy vault.zupass.prev and the temporary file
// vault.zupass.tmp of a save in progress. The session operations expect the
// caller to hold AppState::session_mutex for the whole call; the file write
// takes no lock and must not overlap another write of the same folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zu/blake3.hpp"
#include "zu/error.hpp"
#include "zu/pass/shell/app_state.hpp"
#include "zu/pass/vault/error.hpp"
#include "zu/pass/vault/file.hpp"
#include "zu/secret.hpp"

namespace zu::pass {

inline constexpr std::string_view kVaultFileName = "vault.zupass";
inline constexpr std::string_view kVaultPrevName = "vault.zupass.prev";
inline constexpr std::string_view kVaultTmpName = "vault.zupass.tmp";

// Stores a newly opened vault (the one it replaces is wiped first) and counts
// one more opening, so a command that let go of the lock can tell whether the
// vault it checked is still the one open. Nothing is written.
void install_vault(Session& session, UnlockedVault vault);

// Before a command that asks for the master password again: "locked" with no
// vault open, "wrong" when `password` does not open it, else nothing. The
// password is wiped either way.
std::optional<std::string_view> check_master_password(const Session& session, SecretString& password);

// Installs a newly opened or created vault (must_change_password cleared) and
// saves it. A failed save leaves the new vault open; the caller decides.
Status replace_open_vault(Session& session, UnlockedVault vault);

// Seals the open vault and writes it to vault.zupass; "locked" without one.
Result<std::string> save_vault_in_data_dir(Session& session);

// A save in two steps, so the slow write can happen after the session lock is
// let go: the sealed text is taken under the lock, in the order of the saves,
// and written later. Writes of one data folder never overlap, and one that was
// overtaken by a later save is skipped (the later text holds its changes).
struct PendingVaultSave {
  std::filesystem::path data_dir;
  std::string text;
  std::uint64_t order = 0;
};
Result<PendingVaultSave> seal_vault_for_data_dir(Session& session);
// The same for a text already sealed from the vault that is open now (sealed
// before it was put in place); takes its place in the order of the saves.
Result<PendingVaultSave> order_sealed_vault_save(Session& session, std::string text);
Status write_pending_vault_save(const PendingVaultSave& save);

// vault.zupass or vault.zupass.prev exists (symlinks followed).
bool vault_file_exists(const Session& session);

// vault.zupass parsed, or on failure vault.zupass.prev; "missing" when neither
// can be read. A file of a newer version is never passed over for its older
// copy. Never writes.
VaultResult<VaultFile> read_data_vault_file(const Session& session);

// Opening the data folder's vault with one secret (the opener). The main file
// is tried first; when it is missing or damaged and vault.zupass.prev opens with
// the same secret, that is said (PreviousOpens) and nothing is opened unless
// `from_previous` asks for it. Then the damaged main file is first kept as
// vault.zupass.damaged (or .damaged-2, …), so no save can overwrite it.
// A newer main file is never passed over, and a wrong secret for the main file
// is Wrong without a look at the copy (an older copy may hold an older password).
enum class DataVaultOutcome { Opened, Wrong, Damaged, PreviousOpens, NewerVersion, NoVault };
struct DataVaultOpen {
  DataVaultOutcome outcome = DataVaultOutcome::NoVault;
  std::optional<UnlockedVault> vault;
  bool old_format = false;  // opened from a version-1 file
};
using VaultOpener = std::function<VaultResult<UnlockedVault>(const VaultFile&)>;
DataVaultOpen open_data_vault(const Session& session, const VaultOpener& open, bool from_previous);

// vault.zupass.tmp left by a save that did not finish is removed, unless it
// is the only copy there that reads as a vault (then it stays, for the user).
// Takes its turn among the writes of the folder.
enum class LeftoverTemp { None, Removed, Kept };
LeftoverTemp remove_leftover_vault_temp(const std::filesystem::path& data_dir);

// Renames a damaged file to <name>.damaged, or .damaged-2, .damaged-3, … when
// taken, never replacing one. The folder is flushed. Returns the new path.
Result<std::filesystem::path> keep_damaged_file(const std::filesystem::path& path);

// Writes bytes to target through <target stem>.zupass.tmp (0600, flushed and
// read back), after copying the current target to backup when it parses as a
// vault file (a target that does not is kept by keep_damaged_file instead of
// being overwritten), then renames and flushes the folder. The folder is made when
// missing and set to 0700 each time.
Status write_file_with_backup(const std::filesystem::path& target, const std::filesystem::path& backup,
                              std::string_view bytes);
// The same, with the current target taken as one that parses, without parsing
// it, when its BLAKE3 digest is `reads_when` (the digest of a text known to parse).
Status write_file_with_backup(const std::filesystem::path& target, const std::filesystem::path& backup,
                              std::string_view bytes, const crypto::Blake3Digest* reads_when);

}  // namespace zu::pass
