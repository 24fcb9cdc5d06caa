// The engine's small sealing blocks: sealed blobs (XChaCha20-Poly1305 under a
// 32-byte key), sealed boxes (to a device's X25519 key through an ephemeral key
// and HKDF-SHA256), the Ed25519 signature check with the group's fixed rule,
// and the "ZuDK" key-file envelope. Plain functions without shared state, safe
// from any thread. Every error is a value carrying the exact text peers and logs
// expect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/secret.hpp"

namespace zu::net {

inline constexpr std::size_t kBlobNonceBytes = 24;
inline constexpr std::size_t kBlobTagBytes = 16;
// Nonce plus tag: an empty plaintext seals into this many bytes.
inline constexpr std::size_t kBlobOverhead = kBlobNonceBytes + kBlobTagBytes;
// Ephemeral public key plus a blob.
inline constexpr std::size_t kBoxOverhead = 32 + kBlobOverhead;
inline constexpr std::string_view kSealedBoxInfo = "veltrano sealed box v1";
inline constexpr std::string_view kKeyFileMagic = "ZuDK";

// 32 bytes from the random source, for new group and epoch keys.
SecretBytes random_bytes_32();

// nonce(24) | ciphertext | tag(16). Error: "cifrar".
Result<std::vector<std::uint8_t>> seal_xchacha_blob(std::span<const std::uint8_t, 32> key,
                                                    std::span<const std::uint8_t> plaintext,
                                                    std::span<const std::uint8_t> aad);
// The same into out, which must be exactly plaintext.size() + kBlobOverhead
// bytes (else "cifrar"): a caller sealing many chunks reuses one buffer.
Status seal_xchacha_blob_to(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> plaintext,
                            std::span<const std::uint8_t> aad, std::span<std::uint8_t> out);
// Errors: "cifrado corto" (under 40 bytes), "no se pudo descifrar".
Result<SecretBytes> open_xchacha_blob(std::span<const std::uint8_t, 32> key,
                                      std::span<const std::uint8_t> blob,
                                      std::span<const std::uint8_t> aad);
// The same into out, which must be exactly blob.size() - kBlobOverhead bytes
// and is not cleared first: a caller opening many chunks reuses its buffers.
// On failure out is wiped.
Status open_xchacha_blob_into(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> blob,
                              std::span<const std::uint8_t> aad, std::span<std::uint8_t> out);

// HKDF-SHA256(salt = ephemeral | recipient, ikm = shared, info = kSealedBoxInfo), 32 bytes.
// Error: "hkdf".
Result<SecretBytes> sealed_box_key(std::span<const std::uint8_t, 32> shared,
                                   std::span<const std::uint8_t, 32> ephemeral_public,
                                   std::span<const std::uint8_t, 32> recipient_public);

// ephemeral public key(32) | blob. Errors: "llave X25519 no válida" (the
// recipient key gives an all-zero shared secret), "cifrar".
Result<std::vector<std::uint8_t>> seal_box_to_key(std::span<const std::uint8_t, 32> recipient_public,
                                                  std::span<const std::uint8_t> plaintext,
                                                  std::span<const std::uint8_t> aad);
// Errors: "sobre corto" (32 bytes or less), then the blob's errors.
Result<SecretBytes> open_sealed_box(std::span<const std::uint8_t, 32> own_secret,
                                    std::span<const std::uint8_t> box,
                                    std::span<const std::uint8_t> aad);

// Errors: "llave pública no válida", "firma de longitud errónea", "firma no válida".
Status verify_ed25519_signature(std::span<const std::uint8_t> public_key,
                                std::span<const std::uint8_t> message,
                                std::span<const std::uint8_t> signature);

// "ZuDK", mode 0, the key.
SecretBytes wrap_stored_key(std::span<const std::uint8_t> key);
// A file of 4 bytes or less, or without the magic, is a bare key. Errors:
// "la llave está protegida y no hay protector registrado" (mode 1),
// "formato de llave desconocido <mode>" (any other mode but 0).
Result<SecretBytes> unwrap_stored_key(std::span<const std::uint8_t> file);

// Byte views of text, for labels and associated data.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace zu::net
