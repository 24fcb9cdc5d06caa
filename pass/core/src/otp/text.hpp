// Byte-level text helpers of the one-time-code, generator and passkey tools:
// ASCII comparisons (the Unicode case mappings and trimming are in
// zu/unicode.hpp, UTF-8 checks and repair in zu/utf8.hpp). Pure functions.
#pragma once

#include <cstddef>
#include <string_view>

#include "zu/secret.hpp"

namespace zu::pass::text {

char ascii_lower(char c) noexcept;
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;
bool ascii_istarts_with(std::string_view s, std::string_view prefix) noexcept;

}  // namespace zu::pass::text
