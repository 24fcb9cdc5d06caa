// Creating a vault and opening a vault file. One random 32-byte vault key seals
// the index and every item; the file stores it twice, in the password slot
// (Argon2id of the master password) and in the optional recovery slot
// (HKDF-SHA256 of the 19-byte recovery secret). Opening checks the sealed index
// and every sealed item against each other before anything is returned.
//
// UnlockedVault is the open vault. The caller owns it and hands it by exclusive
// reference to every operation that changes it; it has no lock of its own. It
// cannot be copied; dropping it wipes it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zu/json_value.hpp"
#include "zu/pass/itemtools/item_text.hpp"
#include "zu/pass/records/index.hpp"
#include "zu/pass/records/item.hpp"
#include "zu/pass/vault/crypto.hpp"
#include "zu/pass/vault/error.hpp"
#include "zu/pass/vault/file.hpp"

namespace zu::pass {

struct UnlockedVault {
  std::string vault_id;
  KdfParams kdf;
  Slots slots;
  IndexV2 index;
  std::string device_id;
  std::string device_name;
  std::optional<SecretBytes> vault_key;  // none once wiped
  std::optional<Sealed> sealed_index;    // cached; dropped by every change
  std::map<std::string, VaultItem, std::less<>> items;
  SealedItemMap sealed_items;
  std::int32_t version = 2;  // of the file it was opened from
  // The list texts of the items, kept while the vault is open (stamped with
  // each item's sealed nonce); wiped with the vault.
  ItemTextCache item_texts;

  UnlockedVault() = default;
  UnlockedVault(const UnlockedVault&) = delete;
  UnlockedVault& operator=(const UnlockedVault&) = delete;
  UnlockedVault(UnlockedVault&&) noexcept = default;
  // The vault that is replaced is wiped first.
  UnlockedVault& operator=(UnlockedVault&& other) noexcept;
  ~UnlockedVault();
};

// A copy's key material: KDF parameters, slots and the header digest as 64
// lower-case hex digits.
struct HeaderKeys {
  KdfParams kdf;
  Slots slots;
  std::string digest;
  friend bool operator==(const HeaderKeys&, const HeaderKeys&) = default;
};

// An opened vault file (or the open vault itself) as the merge and the folder
// load handle it. Item values are the items' JSON values, in wiping memory.
struct VaultContents {
  IndexV2 index;
  std::optional<HeaderKeys> header_keys;
  std::map<std::string, json::SecretValue, std::less<>> item_values;
  SealedItemMap sealed_items;
};

// The device that entries converted from a version-1 index are attributed to;
// none stands for "v1" without a device entry.
using OpeningDevice = std::optional<MigrationDevice>;

inline constexpr std::string_view kRecoveryInfo = "ZUPASS recovery v1";

// Milliseconds since the Unix epoch; 0 before it.
std::int64_t now_unix_ms();

// A new open vault; no file is written (the first save seals the index).
VaultResult<UnlockedVault> create_vault_file(std::string_view password, KdfParams kdf,
                                             std::optional<ByteSpan> recovery_secret, std::string device_id,
                                             std::string device_name, std::int64_t now);

Sealed seal_password_slot(std::string_view vault_id, ByteSpan vault_key, std::string_view password,
                          const KdfParams& kdf);
// The slot's plaintext, or nothing. Runs Argon2id first, whatever the slot holds.
std::optional<SecretBytes> open_password_slot(std::string_view vault_id, const KdfParams& kdf, const Sealed& slot,
                                              std::string_view password);

RecoverySlot seal_recovery_slot(std::string_view vault_id, ByteSpan vault_key, ByteSpan recovery_secret);
// Auth for a missing, damaged or wrong slot.
VaultResult<SecretBytes> open_recovery_slot(const VaultFile& file, ByteSpan recovery_secret);

// Auth only for a slot that does not open (a wrong secret, or a damaged slot,
// which cannot be told apart); damage found after it is Tampered.
VaultResult<UnlockedVault> unlock_with_password(const VaultFile& file, std::string_view password,
                                                std::string device_id, std::string device_name);
// The same, with the file's sealed texts moved into the vault rather than
// copied, so the file and the vault never hold them twice.
VaultResult<UnlockedVault> unlock_with_password(VaultFile&& file, std::string_view password, std::string device_id,
                                                std::string device_name);
VaultResult<UnlockedVault> unlock_with_recovery_key(const VaultFile& file, ByteSpan recovery_secret,
                                                    std::string device_id, std::string device_name);
// How opening spreads the items' work: over `threads` threads, or with 0 over
// as many as the machine and the item count make worth it. The result and the
// first error (in file order) are the same for every count.
struct UnlockOptions {
  unsigned threads = 0;
};

// The key is taken over (and wiped on failure). The device becomes the opening
// device only when is_opening_device is true.
VaultResult<UnlockedVault> open_vault_with_key(const VaultFile& file, SecretBytes vault_key, std::string device_id,
                                               std::string device_name, bool is_opening_device);
VaultResult<UnlockedVault> open_vault_with_key(const VaultFile& file, SecretBytes vault_key, std::string device_id,
                                               std::string device_name, bool is_opening_device,
                                               const UnlockOptions& options);
// As above, the file's sealed texts and sealed index moved into the vault (the
// file keeps its header and item ids).
VaultResult<UnlockedVault> open_vault_with_key(VaultFile&& file, SecretBytes vault_key, std::string device_id,
                                               std::string device_name, bool is_opening_device,
                                               const UnlockOptions& options);

// Opens the index and every item, with the integrity checks in their order.
VaultResult<VaultContents> unlock_vault_items(const VaultFile& file, ByteSpan vault_key,
                                              const OpeningDevice& opening_device);
VaultResult<VaultContents> unlock_vault_items(const VaultFile& file, ByteSpan vault_key,
                                              const OpeningDevice& opening_device, const UnlockOptions& options);

VaultResult<json::SecretValue> open_sealed_item(std::string_view vault_id, ByteSpan vault_key,
                                                const SealedItem& item);

HeaderKeys header_keys_of_file(const VaultFile& file);

}  // namespace zu::pass
