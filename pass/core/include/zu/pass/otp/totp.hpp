// One-time codes: reading a login's one-time-code setting (an otpauth:// URI, a
// steam:// secret or a bare base32 secret) and computing RFC 6238 time-based
// codes over the RFC 4226 truncation with HMAC-SHA-1/256/512, or the
// five-character Steam Guard code. Nothing here fails: a setting that cannot be
// read gives nullopt. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zu/json_value.hpp"
#include "zu/pass/records/item.hpp"
#include "zu/secret.hpp"

namespace zu::pass {

inline constexpr std::string_view kSteamAlphabet = "23456789BCDFGHJKMNPQRTVWXY";

struct TotpParams {
  SecretBytes secret;                 // at least one byte, except in the steam:// form
  std::string algorithm = "SHA1";     // "SHA1", "SHA256" or "SHA512"
  SecretString issuer;                // empty when there is none
  SecretString account;               // from the URI label; empty when there is none
  std::uint32_t digits = 6;           // 6 to 10; 5 for a Steam code
  std::uint32_t period = 30;          // seconds, 1 to 300
  bool steam = false;                 // five Steam characters instead of digits

  friend bool operator==(const TotpParams&, const TotpParams&) = default;
};

// One row of the list of current codes.
struct TotpEntry {
  std::string id;
  SecretString name;
  SecretString account;  // the login's user name
  SecretString code;
  std::uint32_t remaining = 0;  // whole seconds left in the step, 1 to period
  std::uint32_t period = 0;

  friend bool operator==(const TotpEntry&, const TotpEntry&) = default;
};

std::optional<TotpParams> parse_otp_uri(std::string_view setting);

// Upper-cases, drops tab, line feed, space, "-" and "=", then reads RFC 4648
// base32 most significant bit first; leftover bits are dropped unchecked.
// Empty after the clean-up, or any other character: nullopt.
std::optional<SecretBytes> decode_base32_secret(std::string_view text);

// "%" and two hex digits become that byte, any other "%" stays, "+" stays;
// the bytes are then read as UTF-8 with U+FFFD for ill-formed sequences.
SecretString decode_otp_uri_component(std::string_view text);

// The code for one time-step counter. Digits above 10 are taken as 10 (the
// value is never reduced there); digits is ignored for a Steam code.
SecretString totp_code(const TotpParams& params, std::int64_t counter);

// The code at a moment in milliseconds since the Unix epoch. A period of 0,
// which parse_otp_uri never gives, is taken as 30.
SecretString totp_code_at_millis(const TotpParams& params, std::int64_t unix_ms);

// The row of the list of current codes for an item at `now_ms`; nullopt when
// the item has no login or no readable setting.
std::optional<TotpEntry> totp_code_now_from_setting(const VaultItem& item, std::int64_t now_ms);

// {"account","code","id","name","period","remaining"}.
json::SecretValue totp_entry_to_value(const TotpEntry& entry);

}  // namespace zu::pass
