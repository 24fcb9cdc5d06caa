// Signed group-log records. A Record is a Body (what happened), the signer's
// public key `by` and its Ed25519 signature `sig`. The signed message, the
// record id and the stored text are all computed over the body text this
// writer produces, never over received text. Records are plain values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zu/error.hpp"
#include "zu/sync/keys.hpp"
#include "zu/sync/wire_json.hpp"

namespace zu::sync {

struct BodyGenesis {
  std::string group;
  DeviceInfo dev;
  std::int64_t at = 0;
  friend bool operator==(const BodyGenesis&, const BodyGenesis&) = default;
};

struct BodyAdd {
  std::string group;
  DeviceInfo dev;
  std::int64_t at = 0;
  friend bool operator==(const BodyAdd&, const BodyAdd&) = default;
};

struct BodyPropose {
  std::string group;
  std::string target;
  std::int64_t at = 0;
  friend bool operator==(const BodyPropose&, const BodyPropose&) = default;
};

struct BodyRevoke {
  std::string group;
  std::string target;
  std::string proposal;
  std::vector<std::string> keep;
  std::int64_t at = 0;
  friend bool operator==(const BodyRevoke&, const BodyRevoke&) = default;
};

struct BodyKeys {
  std::string group;
  std::uint32_t counter = 0;
  std::string fp;
  std::map<std::string, std::string> shares;  // device key -> Base64 sealed share
  std::int64_t at = 0;
  friend bool operator==(const BodyKeys&, const BodyKeys&) = default;
};

struct Body {
  using Genesis = BodyGenesis;
  using Add = BodyAdd;
  using Propose = BodyPropose;
  using Revoke = BodyRevoke;
  using Keys = BodyKeys;
  std::variant<Genesis, Add, Propose, Revoke, Keys> v;
  friend bool operator==(const Body&, const Body&) = default;
};

struct Record {
  Body body;
  std::string by;   // signer's public key, hex
  std::string sig;  // signature, hex
  friend bool operator==(const Record&, const Record&) = default;
};

inline constexpr std::string_view kGroupSignPrefix = "zusync group v1|";

// Whether a body's tag may also be the variant's number (records messages only).
enum class BodyTags { NamesOnly, NamesOrIndex };

void body_to_json_bytes(const Body& b, std::string& out);
std::string body_text(const Body& b);
void record_to_json_bytes(const Record& r, std::string& out);

// The bytes a record's signature covers: the prefix, then the body text.
std::string group_signed_message(const Body& b);

// The Ed25519 check with the fixed rule (reduced S, R compared byte for byte,
// small-order keys allowed) over the body written anew; `by` may carry
// Unicode white space at its ends (trimmed as the keyring trims), both texts
// either case.
bool verify_group_record(const Record& r);

// First 16 bytes of SHA-256(body text || by || sig) as 32 hex digits, with
// `by` and `sig` exactly as they stand: the same signed record written in
// upper-case hex, or with white space around `by`, verifies but has another
// id, and is stored as a row of its own.
std::string group_record_id(const Record& r);

// One whole stored text; a tag must be a string.
Result<Record> record_from_json_str(std::string_view text);
Result<Record> record_from_json_value(const wire::Document& doc, const wire::Node& n, BodyTags tags);
Result<Body> body_from_json_value(const wire::Document& doc, const wire::Node& n, BodyTags tags);

}  // namespace zu::sync
