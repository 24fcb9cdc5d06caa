// The epoch keyring: a group's key material in memory (the id key that names
// chunks and files, the live epoch keys, and retired keys kept for opening),
// and the sealed-value layout used for chunks and wire records:
//   fingerprint(8) | nonce(24) | XChaCha20-Poly1305 ciphertext | tag(16).
// Plain value type without a lock; sealing and opening only read it, and
// nonces come from the calling thread's random source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/secret.hpp"
#include "zu/secret_pool.hpp"
#include "zu/sync/keys.hpp"

namespace zu::sync {

// 32 key bytes, wiped when released.
class SecretKey32 {
 public:
  SecretKey32() = default;
  explicit SecretKey32(std::span<const std::uint8_t, 32> bytes);
  SecretKey32(const SecretKey32& other) = default;
  SecretKey32& operator=(const SecretKey32& other) = default;
  ~SecretKey32() { secure_wipe(bytes_.data(), bytes_.size()); }

  std::span<const std::uint8_t, 32> span() const noexcept { return bytes_; }
  friend bool operator==(const SecretKey32&, const SecretKey32&) = default;

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

struct EpochEntry {
  std::uint32_t counter = 0;
  SecretKey32 key;
  friend bool operator==(const EpochEntry&, const EpochEntry&) = default;
};

struct Keyring {
  std::string group_id;
  SecretKey32 id_key;
  std::map<std::string, EpochEntry> epochs;    // by fingerprint text
  std::map<std::string, SecretKey32> retired;  // by fingerprint text, opening only
  std::vector<SecretKey32> retired_ids;        // earlier id keys, chunk ids only
  friend bool operator==(const Keyring&, const Keyring&) = default;
};

inline constexpr std::string_view kChunkAadLabel = "zusync chunk|";
inline constexpr std::size_t kSealedFingerprintBytes = 8;
// Fingerprint, nonce and tag: an empty plaintext seals into this many bytes.
inline constexpr std::size_t kSealedOverhead = 48;

// Errors: "id_key", "llave de época", "huella de época que no casa".
Result<Keyring> keyring_from_group_keys(const GroupKeys& keys);
GroupKeys keyring_to_group_keys(const Keyring& ring);
// Without retired keys: what a joining device receives.
GroupKeys group_keys_for_pairing(const Keyring& ring);
// A new group: random group id, one epoch (counter 1), random id key.
Keyring new_group_keys();

struct CurrentEpoch {
  std::string fingerprint;
  std::uint32_t counter = 0;
  const SecretKey32* key = nullptr;  // points into the keyring
};
// Highest counter, then smallest fingerprint. Error "sin llave de época" when
// the keyring holds no live epoch.
Result<CurrentEpoch> keyring_current_epoch(const Keyring& ring);
// Live epochs first, then retired ones.
const SecretKey32* keyring_find_epoch(const Keyring& ring, std::string_view fingerprint);
// Files every live and retired key of source into target's retired keys and
// appends source's id key and retired id keys to target's retired ids.
void keyring_retire_epochs(const Keyring& source, Keyring& target);

// 64 hex digits of BLAKE3 keyed with the id key over the plaintext.
std::string chunk_id(const Keyring& ring, std::span<const std::uint8_t> plaintext);
// The file id of records.hpp under this keyring's id key.
std::string file_id(const Keyring& ring, std::string_view folder, std::string_view path);

// Errors: "sin llave de época", "cifrar".
Result<std::vector<std::uint8_t>> chunk_seal(const Keyring& ring, std::string_view id,
                                             std::span<const std::uint8_t> plaintext);
// The same into out, resized to the sealed size: a caller sealing chunk
// after chunk keeps one buffer's memory instead of a new one each time.
Status chunk_seal_into(const Keyring& ring, std::string_view id, std::span<const std::uint8_t> plaintext,
                       std::vector<std::uint8_t>& out);
// Errors: "trozo corto", "trozo de una época que este aparato no tiene",
// "no se pudo descifrar", "el trozo no casa con su huella".
Result<SecretBytes> chunk_open(const Keyring& ring, std::string_view id, std::span<const std::uint8_t> sealed);
// The same into plain, sized to the plaintext without clearing it first (a
// buffer reused chunk after chunk, from a pool say); on failure it is left
// empty, what it held wiped.
Status chunk_open_into(const Keyring& ring, std::string_view id, std::span<const std::uint8_t> sealed,
                       SecretBuffer& plain);
Result<std::vector<std::uint8_t>> seal_with_epoch_key(const Keyring& ring, std::span<const std::uint8_t> aad,
                                                      std::span<const std::uint8_t> plaintext);
// Errors: "sellado corto", "unknown_epoch", "no se pudo descifrar".
Result<SecretBytes> open_with_epoch_key(const Keyring& ring, std::span<const std::uint8_t> aad,
                                        std::span<const std::uint8_t> sealed);

// Trimmed hex of either case that decodes to exactly 32 bytes.
std::optional<SecretKey32> parse_key32_hex(std::string_view text);

}  // namespace zu::sync
