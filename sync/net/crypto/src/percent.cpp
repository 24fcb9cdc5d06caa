/*
 * Percent-encodes text or raw bytes, writing each byte outside a small literal set as % and two
 * uppercase hex digits. The text functions keep ~ literal, while the byte functions escape it.
 */
#include "zu/net/percent.hpp"

#include <algorithm>

namespace zu::net {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

void escape(unsigned char c, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}

}  // namespace

// limit counts input bytes, not output: "a b" with limit 2 gives a%20.
void percent_encode_str_into(std::string_view text, std::size_t limit, std::string& out) {
  const std::size_t n = std::min(limit, text.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Unsigned, so that c >> 4 in escape stays a valid index for bytes from 0x80 up.
    const auto c = static_cast<unsigned char>(text[i]);
    if (unreserved(c) || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      escape(c, out);
    }
  }
}

void percent_encode_bytes_into(std::span<const std::uint8_t> bytes, std::string& out) {
  for (std::uint8_t c : bytes) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      escape(c, out);
    }
  }
}

std::string url_encode_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  // A lower bound: an escaped byte takes three.
  out.reserve(bytes.size());
  percent_encode_bytes_into(bytes, out);
  return out;
}

std::string url_encode_limited(std::string_view text, std::size_t limit) {
  std::string out;
  percent_encode_str_into(text, limit, out);
  return out;
}

}  // namespace zu::net
