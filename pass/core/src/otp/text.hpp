// Byte-level text helpers of the one-time-code, generator and passkey tools:
// ASCII comparisons and UTF-8 repair (the Unicode case mappings and trimming
// are in zu/pass/records/unicode.hpp). Pure functions.
#pragma once

#include <cstddef>
#include <string_view>

#include "zu/secret.hpp"

namespace zu::pass::text {

char ascii_lower(char c) noexcept;
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;
bool ascii_istarts_with(std::string_view s, std::string_view prefix) noexcept;

bool valid_utf8(std::string_view bytes) noexcept;

// Appends the bytes read as UTF-8; every ill-formed sequence (its maximal
// subpart, as the Unicode standard recommends) becomes one U+FFFD.
void append_utf8_lossy(std::string_view bytes, SecretString& out);

}  // namespace zu::pass::text
