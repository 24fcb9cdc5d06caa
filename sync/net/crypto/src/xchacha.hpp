// XChaCha20-Poly1305 as libsodium's crypto_aead_xchacha20poly1305_ietf seals
// it: HChaCha20(key, nonce[0..16]) gives a subkey, then ChaCha20-Poly1305
// (RFC 8439) under that subkey and the nonce 0^4 | nonce[16..24]. The bulk
// runs on OpenSSL, whose ChaCha20-Poly1305 is much faster on these machines
// than libsodium's. Kept apart from the blob layout so tests can seal under
// a given nonce.
#pragma once

#include <cstdint>
#include <span>

#include "zu/error.hpp"

namespace zu::net::detail {

// ciphertext | tag(16) into out, which must be plaintext.size() + 16 bytes.
// Errors: "cifrar", or OpenSSL's lack of the cipher.
Status xchacha_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad,
                    std::span<std::uint8_t> out);

// Opens ciphertext | tag into out (sealed.size() - 16 bytes, not overlapping
// sealed). On any failure out is wiped. Errors: "no se pudo descifrar", or
// OpenSSL's lack of the cipher.
Status xchacha_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                    std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad,
                    std::span<std::uint8_t> out);

}  // namespace zu::net::detail
