// A device's long-term identity: its Ed25519 key as a PKCS#8 document, the
// self-signed certificate it shows on every TLS handshake (rebuilt from the key
// at each start, never stored), and the device id derived from the public key.
// Pure functions of their arguments (generation also draws randomness); safe
// from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/secret.hpp"

namespace zu::net {

using PublicKey32 = std::array<std::uint8_t, 32>;
using Signature64 = std::array<std::uint8_t, 64>;

struct DeviceIdentity {
  SecretBytes pkcs8;                  // exactly as stored in identity.key (inside the key-file envelope)
  std::vector<std::uint8_t> cert_der;  // self-signed, Ed25519
  PublicKey32 public_key{};
};

// The certificate's fixed contents.
inline constexpr std::string_view kCertDnsName = "veltrano";
inline constexpr std::int64_t kCertNotBefore = 1767225600;  // 2026-01-01T00:00:00Z
inline constexpr std::int64_t kCertNotAfter = 4922899200;   // 2126-01-01T00:00:00Z

// A new key, as the 83-byte PKCS#8 v2 document (seed and public key), with its certificate.
Result<DeviceIdentity> generate_device_identity();

// Errors: "llave PKCS#8" (with the decoder's reason as cause), "no es Ed25519",
// "pkcs8: ..." for a document whose public key is not the private key's, and
// the certificate library's own error text.
Result<DeviceIdentity> make_device_certificate(std::span<const std::uint8_t> pkcs8);

// SHA-256 of the key, first 80 bits, 16 Crockford base32 characters.
std::string device_id_from_key(std::span<const std::uint8_t, 32> public_key);
// Groups of four joined by "-" ("CSM7-NBFR-CAYQ-EV4F").
std::string format_device_id(std::string_view id);

// The subject key of any certificate whose key is Ed25519; dates, names and the
// signature are not looked at. Errors: "certificado: <reason>",
// "el certificado no es Ed25519", "llave Ed25519 de 32 bytes".
Result<PublicKey32> cert_ed25519_key(std::span<const std::uint8_t> cert_der);

// An Ed25519 key pair held in wiped memory.
class Ed25519SigningKey {
 public:
  static Ed25519SigningKey from_seed(std::span<const std::uint8_t, 32> seed);

  const PublicKey32& public_key() const noexcept { return public_key_; }
  Signature64 sign(std::span<const std::uint8_t> message) const;
  Signature64 sign(std::string_view message) const;

 private:
  Ed25519SigningKey() = default;
  SecretBytes secret_;  // libsodium's form: seed then public key
  PublicKey32 public_key_{};
};

// Errors: "pkcs8: <reason>" when the document does not decode as an Ed25519
// PKCS#8 key or carries a public key that is not the private key's.
Result<Ed25519SigningKey> signing_key_from_pkcs8(std::span<const std::uint8_t> pkcs8);

// The 83-byte PKCS#8 v2 document of a seed and its public key.
SecretBytes encode_ed25519_pkcs8_v2(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t, 32> public_key);

}  // namespace zu::net
