// Passkeys stored on vault items (under the item's extra member "passkey"): the
// record and its JSON form. A stored passkey holds its private key, so it is
// handled as a secret like a password.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zu/error.hpp"
#include "zu/json.hpp"
#include "zu/pass/records/item.hpp"
#include "zu/secret.hpp"

namespace zu::pass {

// The item's extra member that holds its passkeys (one object or an array).
inline constexpr std::string_view kPasskeyExtraKey = "passkey";

struct Passkey {
  std::string credential_id;  // base64url, unpadded
  std::string rp_id;
  std::string rp_name;
  std::string user_handle;  // base64url, unpadded
  std::string user_name;
  std::string user_display_name;
  std::int64_t alg = -7;  // COSE ES256
  SecretString key;       // base64url of the PKCS#8 DER private key
  std::uint32_t counter = 0;
  bool discoverable = true;
  std::int64_t created = 0;
  Extra extra;
  friend bool operator==(const Passkey&, const Passkey&) = default;
};

enum class PasskeyField : std::uint8_t {
  CredentialId,
  RpId,
  RpName,
  UserHandle,
  UserName,
  UserDisplayName,
  Alg,
  Key,
  Counter,
  Discoverable,
  Created,
  Other,  // not a field of the record: kept as an extra member
};

struct PasskeyFieldName {
  PasskeyField field = PasskeyField::Other;
  std::string other;  // the key itself, for Other
};

// Exact, case-sensitive match against the eleven member names.
PasskeyFieldName passkey_field_from_name(std::string_view key);

// An object with the eleven members and the extra ones (keys sorted).
json::SecretValue serialize_passkey_to_value(const Passkey& passkey);
// Errors: "invalid type: ..., expected struct Passkey", "missing field `key`", ...
Result<Passkey> deserialize_passkey(const json::SecretValue& value);

}  // namespace zu::pass
