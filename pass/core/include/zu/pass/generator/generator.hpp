// Random passwords from character classes and passphrases from the EFF long
// word list, with the strength in bits that the chosen options give. Every
// choice is an unbiased draw from the system random source (zu/random.hpp).
// Nothing here fails: counts are clamped, and no class selected means lower case.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zu/error.hpp"
#include "zu/json_value.hpp"
#include "zu/secret.hpp"

namespace zu::pass {

// Look-alike characters; four of them belong to no class.
inline constexpr std::string_view kLookAlikes = "Il1O0o|`'\"5S2Z";
inline constexpr std::string_view kSymbolClass = "!@#$%^&*()-_=+[]{};:,.?/~";

struct PasswordOptions {
  std::uint32_t length = 20;  // used clamped to 4..128
  bool upper = true;
  bool lower = true;
  bool digits = true;
  bool symbols = true;
  bool avoid_ambiguous = true;  // "avoidAmbiguous"
  bool require_each = true;     // "requireEach"
  friend bool operator==(const PasswordOptions&, const PasswordOptions&) = default;
};

struct PassphraseOptions {
  std::uint32_t words = 5;  // used clamped to 3..12
  std::string separator = "-";
  bool capitalize = true;
  bool include_number = true;  // "includeNumber"
  friend bool operator==(const PassphraseOptions&, const PassphraseOptions&) = default;
};

// Reads the front end's option objects: a missing member takes its default, an
// unknown one is ignored, a value of the wrong type or out of range is an error
// naming the member. (Repeated keys are the JSON reader's to refuse.)
Result<PasswordOptions> password_options_from_json(const json::Value& value);
Result<PassphraseOptions> passphrase_options_from_json(const json::Value& value);

// The classes in use, in the order upper, lower, digits, symbols, with the
// look-alikes removed when asked.
std::vector<std::string> password_char_pools(const PasswordOptions& options);

SecretString make_password_from_options(const PasswordOptions& options);
SecretString make_passphrase_from_options(const PassphraseOptions& options);

// What the options can produce, not what one draw gave.
double password_strength_bits(const PasswordOptions& options);
double passphrase_strength_bits(const PassphraseOptions& options);

}  // namespace zu::pass
