// The vault folder: a folder holding the main vault file "zupass-vault.zupass"
// that other devices write to as well, so it may also hold sibling copies
// ("zupass-vault…zupass"). This header names its files, probes a folder without
// a key, loads a folder into the open vault (opening every copy with the vault
// key, merging them, rewriting the main file and removing merged copies) and
// replaces a file in it atomically. All calls block on file I/O; the open vault
// is taken by exclusive reference and nothing here keeps a lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zu/blake3.hpp"
#include "zu/json_value.hpp"
#include "zu/pass/records/index.hpp"
#include "zu/pass/vault/file.hpp"
#include "zu/pass/vault/merge.hpp"
#include "zu/pass/vault/unlock.hpp"

namespace zu::pass {

enum class VaultFileKind { Main, Sibling, Ignored };

// Lower-cased first, so the main name in any letter case is Main; temporary,
// partial and hidden files are Ignored.
VaultFileKind classify_vault_file_name(std::string_view name);

// The category text of an error number ("entity not found", "permission
// denied", …; "uncategorized error" for one of no category).
std::string_view io_error_category(int err) noexcept;

// A failed file operation of the vault folder.
struct VaultIoError {
  enum class Kind {
    Os,                // an error number (code)
    WriteZero,         // a write accepted no bytes
    ReadBackMismatch,  // what reached the disk differs from what was written
    TooLarge,          // over kMaxVaultFileBytes
    Other,             // no error number (message says what)
  };
  Kind kind = Kind::Other;
  int code = 0;
  std::string message;

  static VaultIoError os(int err) { return VaultIoError{Kind::Os, err, {}}; }
  static VaultIoError too_large() { return VaultIoError{Kind::TooLarge, 0, {}}; }

  // As shown to the user: "<system text> (os error N)", "failed to write whole
  // buffer", "read-back mismatch", "vault file too large (over 64 MiB)",
  // "other error" or the message.
  std::string text() const;
  // As VaultFileProblem::detail carries it.
  std::string_view category() const noexcept;
  friend bool operator==(const VaultIoError&, const VaultIoError&) = default;
};

// Why a folder's vault cannot be used.
struct VaultFileProblem {
  enum class Kind { Unreachable, NewerVersion, DifferentVault, Damaged };
  Kind kind = Kind::Damaged;
  std::string detail;    // Unreachable: the failure's category text
  std::string vault_id;  // DifferentVault: the file's vaultId

  static VaultFileProblem unreachable(std::string detail) { return {Kind::Unreachable, std::move(detail), {}}; }
  static VaultFileProblem newer_version() { return {Kind::NewerVersion, {}, {}}; }
  static VaultFileProblem different_vault(std::string id) { return {Kind::DifferentVault, {}, std::move(id)}; }
  static VaultFileProblem damaged() { return {Kind::Damaged, {}, {}}; }
  friend bool operator==(const VaultFileProblem&, const VaultFileProblem&) = default;
};

// {"kind":…} followed by "detail" or "vault_id" when the variant has one.
json::OrderedValue vault_file_problem_to_json(const VaultFileProblem& problem);

struct VaultLoadResult {
  bool changed_local = false;
  bool wrote_main = false;
  bool rollback = false;
  std::vector<std::string> rollback_devices;
  std::vector<std::string> conflict_copies;
  std::vector<std::filesystem::path> deleted_files;
  std::vector<std::string> ignored_files;
  bool header_changed = false;
  std::optional<std::string> damaged_main;  // the bytes of a main file that did not parse
  // The vault text put in place as the main file: the open vault as it now is,
  // sealed, so a caller saving the same vault elsewhere can take it as it is.
  std::optional<std::string> written_main;
};

// The eight members in their fixed order; damaged_main and written_main are not
// part of it.
json::OrderedValue vault_load_result_to_json(const VaultLoadResult& result);

// The folder's main file cannot be examined (whatever the reason).
struct VaultFileMissing {
  friend bool operator==(const VaultFileMissing&, const VaultFileMissing&) = default;
};
using VaultProbe = std::variant<VaultFileMissing, VaultFile, VaultFileProblem>;

// Looks at the main file without a key; never DifferentVault.
VaultProbe probe_vault_file(const std::filesystem::path& folder);

// TooLarge when the bytes are more than parse_vault_file accepts
// (kMaxVaultFileBytes). Every writer of a vault file (the folder's main file,
// the data folder's copy, backups) checks this before it replaces anything, so
// a good file is never swapped for one that no reader opens.
std::expected<void, VaultIoError> check_vault_file_size(std::string_view bytes);

// The BLAKE3 digest of a file read in pieces (symlinks followed), so that
// telling whether a file still holds known bytes needs no copy of it; none when
// it cannot be read or holds more than kMaxVaultFileBytes.
std::optional<crypto::Blake3Digest> digest_vault_file(const std::filesystem::path& path);

// Replaces folder/name with bytes through the hidden temporary file
// "." name ".tmp" (created afresh, 0600, never through a symlink), checked by
// reading it back before the rename, so a failure leaves the old file in place.
// Bytes over the size limit fail with TooLarge before any file is touched.
std::expected<void, VaultIoError> write_vault_file_atomic(const std::filesystem::path& folder,
                                                          std::string_view name, std::string_view bytes);

// The open vault as a merge input: index, header keys of its version-2 header,
// item values and sealed items.
VaultContents vault_contents_of(const UnlockedVault& vault);

// Items, tombstones, folders, folder tombstones, key entry and devices; not the
// counters, times, schema or the index's own extra members.
bool index_equal(const IndexV2& a, const IndexV2& b);

// Installs merged contents in the open vault; whether it changed. A value that
// is not an item, or an indexed item without its value or sealed record, fails
// and leaves the vault as it was.
Result<bool> apply_merged_vault(UnlockedVault& vault, VaultContents merged);

// Reads the folder's main file and sibling copies, merges them into the open
// vault, rewrites the main file when it does not hold the result, and removes
// the merged copies that are still as they were read. The vault must hold its key.
std::expected<VaultLoadResult, VaultFileProblem> load_vault_dir(UnlockedVault& vault,
                                                                const std::filesystem::path& folder,
                                                                std::int64_t now);

}  // namespace zu::pass
