// The certificate checks of peer and relay TLS. Trust is never decided in the
// handshake: a peer passes when its certificate carries an Ed25519 key (the
// node judges the key afterwards); the relay passes only with the pinned key.
// Stateless checks; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "zu/error.hpp"
#include "zu/net/identity.hpp"

namespace zu::net {

// The only TLS 1.3 signature scheme either side offers or accepts (ed25519).
inline constexpr std::uint16_t kTlsSchemeEd25519 = 0x0807;

// The peer verifier, on both sides of a connection.
class KeyHolder {
 public:
  // The end-entity certificate's key; intermediates, names, stapled data and
  // dates are not looked at. Errors as cert_ed25519_key.
  Result<PublicKey32> check_certificate(std::span<const std::uint8_t> end_entity_der) const;
  // "solo Ed25519" for any scheme but Ed25519.
  Status check_tls13_scheme(std::uint16_t scheme) const;
  // TLS 1.2 signatures are always refused.
  Status check_tls12_signature() const;
};

// The verifier of the relay service's certificate: the SHA-256 digest of its
// Ed25519 key must equal the pin.
class PinnedRelay {
 public:
  PinnedRelay(KeyHolder holder, std::array<std::uint8_t, 32> pin) : holder_(holder), pin_(pin) {}
  // Errors: the key errors of KeyHolder, "el relevo no tiene la llave esperada".
  Result<PublicKey32> check_certificate(std::span<const std::uint8_t> end_entity_der) const;
  const std::array<std::uint8_t, 32>& pin() const noexcept { return pin_; }

 private:
  KeyHolder holder_;
  std::array<std::uint8_t, 32> pin_;
};

}  // namespace zu::net
