// The vault file: one compact JSON object, the VaultFile envelope, with a plain
// header (format word, version, vault id, KDF parameters, two key slots) and
// sealed payloads (the index and one record per item). This header defines the
// records, the reader's checks (parse_vault_file), the writer, the four
// associated-data texts that bind each payload to the vault, the header digest
// that ties the sealed index to the header, and the hash of a sealed item that
// the index keeps. Nothing here decrypts. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/json_value.hpp"
#include "zu/pass/vault/crypto.hpp"
#include "zu/pass/vault/error.hpp"

namespace zu::pass {

inline constexpr std::string_view kVaultFormat = "zupass-vault";
inline constexpr std::size_t kMaxVaultFileBytes = 67108864;  // 64 MiB, inclusive

// An AES-256-GCM box: the nonce and the ciphertext with its tag, as base64.
struct Sealed {
  std::string nonce;
  std::string ct;
  friend bool operator==(const Sealed&, const Sealed&) = default;
};

// The vault key sealed under HKDF-SHA256 of the recovery secret.
struct RecoverySlot {
  std::string kdf = "hkdf-sha256";  // never checked on reading
  std::string salt;
  std::string nonce;
  std::string ct;
  friend bool operator==(const RecoverySlot&, const RecoverySlot&) = default;
};

struct Slots {
  Sealed password;
  std::optional<RecoverySlot> recovery;
  friend bool operator==(const Slots&, const Slots&) = default;
};

struct SealedItem {
  std::string id;
  std::int64_t rev = 0;
  std::string nonce;
  std::string ct;
  friend bool operator==(const SealedItem&, const SealedItem&) = default;
};

// Sealed items by id, in ascending byte order (the order files list them in).
using SealedItemMap = std::map<std::string, SealedItem, std::less<>>;

struct VaultFile {
  std::string format = std::string(kVaultFormat);
  std::int32_t version = 1;
  std::string vault_id;
  KdfParams kdf;
  Slots slots;
  Sealed index;
  std::vector<SealedItem> items;
  // Top-level members of other names, in ascending byte order, written after items.
  std::map<std::string, json::Value> extra;
  friend bool operator==(const VaultFile&, const VaultFile&) = default;
};

// Size, JSON shape, format word, version and KDF bounds, in this order; every
// failure is Unsupported ("file too large", "not a Zu Pass vault", "format …",
// "newer version N", "version N", or the message of check_kdf_params).
VaultResult<VaultFile> parse_vault_file(std::string_view bytes);

// Compact JSON in the fixed member order; extra after items.
std::string serialize_vault_file(const VaultFile& file);
// The same text for `header` with `items` in place of header.items (which is
// not read), written in one pass into one buffer sized for it beforehand.
std::string serialize_vault_file(const VaultFile& header, const SealedItemMap& items);

// alg|v|m|t|p|salt
std::string kdf_text(const KdfParams& kdf);

std::string password_slot_aad(std::string_view vault_id, const KdfParams& kdf);
std::string recovery_slot_aad(std::string_view vault_id, std::string_view salt_text);
std::string index_aad(std::string_view vault_id, const std::array<std::uint8_t, 32>& header_digest);
std::string item_aad(std::string_view vault_id, std::string_view item_id, std::int64_t rev);

// SHA-256 over the ten header texts joined by NUL bytes.
std::array<std::uint8_t, 32> vault_header_digest(const VaultFile& file);

// base64(SHA-256(nonce ‖ ct)); a text that does not decode counts as empty.
std::string sealed_item_hash(std::string_view nonce, std::string_view ct);

}  // namespace zu::pass
