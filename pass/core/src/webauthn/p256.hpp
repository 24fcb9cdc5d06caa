// ECDSA on P-256 for the passkey authenticator, written on OpenSSL's EC and
// BIGNUM layers because OpenSSL 3.0 has no deterministic nonces: RFC 6979 with
// HMAC-SHA-256. Also the fixed DER layouts of the keys this authenticator
// writes. Scalars live in wiping memory and every BIGNUM that held one is
// cleared. Free of shared state; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zu/secret.hpp"

namespace zu::pass::p256 {

using Scalar = std::array<std::uint8_t, 32>;  // big-endian

struct PublicKey {
  std::array<std::uint8_t, 32> x{};
  std::array<std::uint8_t, 32> y{};
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

struct Signature {
  Scalar r{};
  Scalar s{};
};

inline constexpr std::size_t kPkcs8Size = 138;
inline constexpr std::size_t kSpkiSize = 91;

// True when the 32 bytes are a valid private scalar (1 to n-1).
bool valid_private_scalar(std::span<const std::uint8_t, 32> d);

// A fresh private scalar: 32 random bytes, drawn again until valid.
SecretBytes generate_private_scalar();

// d x G; nullopt when d is not a valid scalar.
std::optional<PublicKey> public_key_of(std::span<const std::uint8_t, 32> d);

// PrivateKeyInfo v0 (id-ecPublicKey, prime256v1) around an ECPrivateKey v1
// with the scalar and the public key [1], no parameters [0]: 138 bytes.
SecretBytes encode_pkcs8(std::span<const std::uint8_t, 32> d, const PublicKey& pub);
// SubjectPublicKeyInfo, id-ecPublicKey prime256v1, uncompressed point: 91 bytes.
std::vector<std::uint8_t> encode_spki(const PublicKey& pub);

// Reads any DER PKCS #8 P-256 private key (through OpenSSL, so keys written by
// other tools are read too) and returns its scalar; nullopt for anything else,
// trailing bytes included.
std::optional<SecretBytes> decode_pkcs8(std::span<const std::uint8_t> der);

// RFC 6979 deterministic ECDSA over SHA-256 of `message`; nullopt only when d
// is not a valid scalar.
std::optional<Signature> sign_rfc6979(std::span<const std::uint8_t, 32> d,
                                      std::span<const std::uint8_t> message);

// DER SEQUENCE of the INTEGERs r and s (at most 72 bytes).
std::vector<std::uint8_t> signature_der(const Signature& sig);

}  // namespace zu::pass::p256
