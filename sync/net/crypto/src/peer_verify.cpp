/*
 * Decides whether a TLS peer's certificate is acceptable: KeyHolder takes one that holds an
 * Ed25519 key, and PinnedRelay also requires the SHA-256 of that key to equal its pin.
 */
#include "zu/net/peer_verify.hpp"

#include "zu/crypto.hpp"

namespace zu::net {

Result<PublicKey32> KeyHolder::check_certificate(std::span<const std::uint8_t> end_entity_der) const {
  return cert_ed25519_key(end_entity_der);
}

Status KeyHolder::check_tls13_scheme(std::uint16_t scheme) const {
  if (scheme != kTlsSchemeEd25519) return fail("solo Ed25519");
  return {};
}

Status KeyHolder::check_tls12_signature() const { return fail("solo TLS 1.3"); }

Result<PublicKey32> PinnedRelay::check_certificate(std::span<const std::uint8_t> end_entity_der) const {
  PublicKey32 key = ZU_TRY(holder_.check_certificate(end_entity_der));
  // The digest covers the 32-byte key alone, so a new certificate for the same key still matches.
  const auto digest = crypto::sha256(std::span<const std::uint8_t>(key));
  if (!crypto::constant_time_equal(digest, pin_)) return fail("el relevo no tiene la llave esperada");
  return key;
}

}  // namespace zu::net
