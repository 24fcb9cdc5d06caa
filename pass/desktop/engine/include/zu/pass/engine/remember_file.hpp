// The file half of remember-me: remember.bin in the data folder holds the
// vault key sealed (AES-256-GCM) under the device key that the keyring keeps,
// bound to the vault and to this data folder by the store identifier. Pure
// functions and single file operations; safe from any thread, but two writers
// of one data folder must be kept apart by the caller.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zu/error.hpp"
#include "zu/pass/engine/keystore.hpp"
#include "zu/secret.hpp"

namespace zu::pass {

inline constexpr std::string_view kRememberFileName = "remember.bin";
inline constexpr std::string_view kRememberTempName = "remember.bin.tmp";

// The first 32 hex digits of SHA-256("zupass-remember-v1|" + canonical folder).
std::string remember_store_id(const std::filesystem::path& data_dir);

// "zupass-remember-v1" \0 store \0 vault id.
std::string remember_associated_data(std::string_view store, std::string_view vault_id);

struct RememberBlob {
  std::string vault_id;
  std::string nonce;       // Base64
  std::string ciphertext;  // Base64
};

// {"v":1,"vaultId":..,"n":..,"c":..}, compact, in that order; a fresh nonce.
std::string seal_remember_blob(std::span<const std::uint8_t> device_key, std::span<const std::uint8_t> vault_key,
                               std::string_view store, std::string_view vault_id);
// All four keys once each, v exactly 1; other keys ignored.
Result<RememberBlob> parse_remember_blob(std::string_view text);

// The 32-byte vault key, or nothing (wrong key, lengths, or plaintext size).
std::optional<SecretBytes> open_remember_blob(std::span<const std::uint8_t> device_key,
                                              std::span<const std::uint8_t> nonce,
                                              std::span<const std::uint8_t> ciphertext, std::string_view store,
                                              std::string_view vault_id);

// Writes remember.bin (0600) through remember.bin.tmp in a 0700 data folder.
Status write_remember_file(const std::filesystem::path& data_dir, std::string_view blob_json);
// Overwrites remember.bin with zeros and removes it; failures ignored.
void erase_remember_file(const std::filesystem::path& data_dir);

struct RememberError {
  // Unreadable: remember.bin exists but cannot be read (kept, retried).
  enum class Kind { NoFile, Unreadable, Corrupt, OtherVault, Store };
  Kind kind = Kind::Corrupt;
  KeystoreError store;  // Store only
  std::string text;     // Unreadable only

  // NoFile, Corrupt, OtherVault, `Store(NotFound)`, `Unreadable("...")`.
  std::string debug() const;
};

// The vault key that remember.bin holds for `vault_id`: the keyring's key
// first, then every key the keyrings give. `log` receives the keystore's notes.
std::expected<SecretBytes, RememberError> read_remember_file(const std::filesystem::path& data_dir,
                                                             std::string_view vault_id, bool allow_prompt,
                                                             const KeystoreLog& log = {});

}  // namespace zu::pass
