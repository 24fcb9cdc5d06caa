// Percent-encoding (RFC 3986) byte by byte, in two variants: for text query
// values "~" stays, for byte strings it is escaped. Escapes use upper-case hex.
// Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zu::net {

// Appends the encoding of at most `limit` bytes of `text` (all when fewer remain).
// Kept: A-Z a-z 0-9 - . _ ~
void percent_encode_str_into(std::string_view text, std::size_t limit, std::string& out);
// Appends the encoding of every byte. Kept: A-Z a-z 0-9 - . _ ("~" becomes %7E).
void percent_encode_bytes_into(std::span<const std::uint8_t> bytes, std::string& out);

// New texts built with the two functions above.
std::string url_encode_bytes(std::span<const std::uint8_t> bytes);
std::string url_encode_limited(std::string_view text, std::size_t limit);

}  // namespace zu::net
