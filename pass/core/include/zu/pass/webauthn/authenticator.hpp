// The software WebAuthn authenticator: origin and relying-party checks, the
// client data, authenticator data, COSE public key and "none" attestation
// object, passkey creation and assertions with ES256 (ECDSA P-256, SHA-256,
// deterministic nonces). Keeps no state; safe from any thread. Errors are the
// short codes the browser bridge passes on, as the Error's message:
// "insecure_origin", "bad_rp_id", "rp_id_mismatch", "bad_user_id",
// "unsupported_alg", "key". Encodings are base64url without padding.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu/encoding.hpp"
#include "zu/error.hpp"
#include "zu/pass/records/passkey.hpp"

namespace zu::pass {

// Authenticator model 5c2e7a91-d4b3-4f08-9e6a-3b71c0f2a85d, bytes in text order.
inline constexpr std::array<std::uint8_t, 16> kAuthenticatorAaguid = {
    0x5c, 0x2e, 0x7a, 0x91, 0xd4, 0xb3, 0x4f, 0x08, 0x9e, 0x6a, 0x3b, 0x71, 0xc0, 0xf2, 0xa8, 0x5d};

// User present, user verified, backup eligible, backed up; plus attested data.
inline constexpr std::uint8_t kFlagsCreate = 0x5D;
inline constexpr std::uint8_t kFlagsGet = 0x1D;
inline constexpr std::int64_t kCoseAlgEs256 = -7;
inline constexpr std::size_t kMaxUserIdBytes = 64;
inline constexpr std::size_t kMaxPasskeyNameChars = 200;

struct P256PublicKey {
  std::array<std::uint8_t, 32> x{};
  std::array<std::uint8_t, 32> y{};
  friend bool operator==(const P256PublicKey&, const P256PublicKey&) = default;
};

struct PasskeyCreateRequest {
  std::string rp_id;  // the effective identifier from check_rp_origin
  std::string rp_name;
  std::vector<std::uint8_t> user_id;
  std::string user_name;
  std::string user_display_name;
};

struct PasskeyCreateResult {
  Passkey passkey;
  std::string client_data_json;  // as passed in
  std::vector<std::uint8_t> attestation_object;
  std::vector<std::uint8_t> authenticator_data;
  std::vector<std::uint8_t> public_key_spki;  // DER SubjectPublicKeyInfo, 91 bytes
};

struct PasskeyAssertion {
  std::string client_data_json;  // as passed in
  std::vector<std::uint8_t> authenticator_data;
  std::vector<std::uint8_t> signature;  // DER ECDSA-Sig-Value
};

// Credential id and COSE key, present in the authenticator data when creating.
struct AttestedCredential {
  std::span<const std::uint8_t> credential_id;
  std::span<const std::uint8_t> cose_key;
};

// The effective relying-party identifier for a request from `origin`: the
// given identifier (blank counts as absent) normalised, or the origin's host.
Result<std::string> check_rp_origin(std::string_view origin, std::optional<std::string_view> rp_id);

// {"type":...,"challenge":<base64url>,"origin":...,"crossOrigin":false}
std::string build_client_data_json(std::string_view type, std::span<const std::uint8_t> challenge,
                                   std::string_view origin);

// SHA-256(rp_id) | flags | counter (big-endian) [| AAGUID | length | id | COSE key].
std::vector<std::uint8_t> build_authenticator_data(std::string_view rp_id, std::uint8_t flags,
                                                   std::uint32_t counter,
                                                   std::optional<AttestedCredential> credential);

// The 77-byte CBOR map {1:2, 3:-7, -1:1, -2:x, -3:y}.
std::array<std::uint8_t, 77> cose_es256_public_key(const P256PublicKey& key);

// {"fmt":"none","attStmt":{},"authData":<bytes>} in CBOR.
std::vector<std::uint8_t> build_attestation_object(std::span<const std::uint8_t> authenticator_data);

// A new passkey for the request, created at `created_ms`.
Result<PasskeyCreateResult> passkey_create(const PasskeyCreateRequest& request, std::string client_data_json,
                                           std::int64_t created_ms);

// An assertion over authenticatorData | SHA-256(client data). The signature
// counter is always sent as 0 and the stored record is left alone: copies of
// the vault on several devices cannot keep one rising count, and resending a
// stored non-zero value makes relying parties suspect a cloned key.
Result<PasskeyAssertion> passkey_get(const Passkey& passkey, std::string client_data_json);

// Trimmed, trailing "=" dropped, "+" and "/" read as "-" and "_"; nullopt for
// anything else that is not unpadded base64url with zero leftover bits.
using ::zu::decode_base64url_lenient;

}  // namespace zu::pass
