// Ed25519 signature checks (RFC 8032) with one fixed rule, shared by the group
// log and the update feeds: the public key must decode as a curve point, S must
// be reduced modulo the group order, and [S]B - [k]A must encode to R byte for
// byte. Keys of small order are not refused (peers rely on that rule). Free of
// shared state.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zu::crypto {

enum class Ed25519Check {
  Ok,
  BadKey,        // not 32 bytes, or not the encoding of a curve point
  BadLength,     // the signature is not 64 bytes
  BadSignature,  // S not reduced, or the equation does not hold
};

Ed25519Check ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                            std::span<const std::uint8_t> signature);
Ed25519Check ed25519_verify(std::span<const std::uint8_t> public_key, std::string_view message,
                            std::span<const std::uint8_t> signature);

// Whether 32 bytes decode as an Edwards point (y below p, x recoverable).
bool ed25519_point_decodes(std::span<const std::uint8_t> encoded);

}  // namespace zu::crypto
