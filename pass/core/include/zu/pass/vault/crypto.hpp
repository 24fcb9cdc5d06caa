// The vault's cryptographic primitives and the rules for the key-derivation
// parameters of the master password: HKDF-SHA256, AES-256-GCM with a 96-bit
// nonce and a 128-bit tag appended to the ciphertext, Argon2id (version 0x13),
// NFC normalisation of passwords, SHA-256 and the strict base64 decoding of
// sealed texts. Lengths that no caller passes stop the program. Every function
// is stateless and safe from any thread; derived keys and normalised passwords
// come back in wiping memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu/pass/vault/error.hpp"
#include "zu/secret.hpp"

namespace zu::pass {

using ByteSpan = std::span<const std::uint8_t>;

inline ByteSpan bytes_of(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Argon2id parameters of the password slot, as stored in the file.
struct KdfParams {
  std::string alg = "argon2id";
  std::int32_t v = 19;
  std::uint32_t m = 0;  // KiB
  std::uint32_t t = 0;  // passes
  std::uint32_t p = 0;  // lanes
  std::string salt;     // standard padded base64

  friend bool operator==(const KdfParams&, const KdfParams&) = default;
};

inline constexpr std::uint32_t kKdfMinM = 8192;
inline constexpr std::uint32_t kKdfMaxM = 1048576;
inline constexpr std::uint32_t kKdfMaxT = 64;
inline constexpr std::uint32_t kKdfMaxP = 16;

// RFC 5869. A length above 8,160 stops the program ("hkdf length").
SecretBytes hkdf_sha256(ByteSpan ikm, ByteSpan salt, ByteSpan info, std::size_t length);

// Ciphertext followed by the tag. A key other than 32 bytes or a nonce other
// than 12 bytes stops the program.
std::vector<std::uint8_t> aes256gcm_seal(ByteSpan key, ByteSpan nonce, ByteSpan plaintext, ByteSpan aad);

// The plaintext, or nothing for a wrong key or nonce length, a text shorter
// than the tag, or a tag that does not verify.
std::optional<SecretBytes> aes256gcm_open(ByteSpan key, ByteSpan nonce, ByteSpan sealed, ByteSpan aad);

// Opens many AES-256-GCM boxes under one key with one cipher context, whose key
// schedule is set up once: the opening of every item of a vault. Belongs to one
// thread at a time.
class AesGcmOpener {
 public:
  // A key other than 32 bytes stops the program.
  explicit AesGcmOpener(ByteSpan key);
  ~AesGcmOpener();
  AesGcmOpener(const AesGcmOpener&) = delete;
  AesGcmOpener& operator=(const AesGcmOpener&) = delete;

  // The plaintext into `out` (its memory reused), or false under the same
  // rules as aes256gcm_open; `out` is then left empty.
  bool open(ByteSpan nonce, ByteSpan sealed, ByteSpan aad, SecretBytes& out);

 private:
  void* ctx_;  // EVP_CIPHER_CTX
};

// SHA-256 of many short texts with one digest context and the algorithm looked
// up once (a lookup per digest takes a lock every thread shares): the item
// hashes of a vault. Belongs to one thread at a time.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  // The digest of a followed by b.
  std::array<std::uint8_t, 32> digest(ByteSpan a, ByteSpan b);

 private:
  void* md_;   // EVP_MD
  void* ctx_;  // EVP_MD_CTX
};

struct NonceAndSealed {
  std::vector<std::uint8_t> nonce;   // 12 random bytes
  std::vector<std::uint8_t> sealed;  // ciphertext and tag
};
NonceAndSealed aes256gcm_seal_random(ByteSpan key, ByteSpan plaintext, ByteSpan aad);

// Argon2id v0x13 on the calling thread (lanes computed one after another).
// Associated data over 32 bytes, parameters the standard rejects, or a failure
// of the derivation stop the program.
SecretBytes argon2id_derive(ByteSpan password, ByteSpan salt, std::uint32_t t, std::uint32_t m,
                            std::uint32_t p, std::size_t out_len,
                            std::optional<ByteSpan> secret = std::nullopt,
                            std::optional<ByteSpan> ad = std::nullopt);

// The NFC form. Every intermediate buffer is wiped; invalid UTF-8 is read with
// U+FFFD in place of the bad bytes.
SecretString normalize_password(std::string_view text);

// The 32-byte password slot key: Argon2id over the NFC form of the password.
SecretBytes derive_password_key(std::string_view password, const KdfParams& kdf);

// "argon2id", v 19, the given costs and 16 fresh random salt bytes. Unchecked.
KdfParams new_kdf_params(std::uint32_t m, std::uint32_t t, std::uint32_t p);

// Unsupported "kdf <alg> v<v>", "kdf params" or "salt", in this order.
VaultResult<> check_kdf_params(const KdfParams& kdf);

std::array<std::uint8_t, 32> sha256_digest(ByteSpan bytes);

// Canonical standard base64 only; any other text is an AuthError.
std::expected<std::vector<std::uint8_t>, AuthError> decode_vault_base64(std::string_view text);
// As decode_vault_base64, into wiping memory.
std::expected<SecretBytes, AuthError> decode_vault_base64_secret(std::string_view text);

}  // namespace zu::pass
