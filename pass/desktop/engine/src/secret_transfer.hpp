// The Secret Service's encrypted transfer, "dh-ietf1024-sha256-aes128-cbc-pkcs7":
// a Diffie-Hellman exchange on the 1024-bit MODP group of RFC 2409, HKDF-SHA256
// of the shared value (padded to 128 bytes, no salt, no info) to a 16-byte key,
// and AES-128-CBC with PKCS#7 padding and a fresh IV per secret. Pure
// functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zu/secret.hpp"

namespace zu::pass::keystore_detail {

struct DhKeyPair {
  SecretBytes private_key;          // big-endian
  std::vector<std::uint8_t> public_key;  // big-endian, as sent in OpenSession
};

DhKeyPair dh_generate();
// The AES key of the session; nothing when the peer's value is out of range.
std::optional<SecretBytes> dh_session_key(const SecretBytes& private_key, std::span<const std::uint8_t> peer);

struct SealedSecret {
  std::vector<std::uint8_t> iv;
  std::vector<std::uint8_t> value;
};
SealedSecret aes128cbc_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plain);
// Nothing for a wrong IV length or bad padding.
std::optional<SecretBytes> aes128cbc_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                          std::span<const std::uint8_t> value);

}  // namespace zu::pass::keystore_detail
