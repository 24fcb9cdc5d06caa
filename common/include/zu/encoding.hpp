// Text encodings of bytes: base64 (standard, padded), base64url (URL-safe,
// unpadded) and lower-case hex. The strict decoders accept only the canonical
// text each encoder writes; the lenient one reads keys pasted by people.
// All functions are free of shared state and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/secret.hpp"

namespace zu {

// RFC 4648 section 4 alphabet, always padded with "=".
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Canonical text only: length a multiple of 4, at most two "=" and only at the
// end, no white space, unused low bits of the last character zero.
// Error message: "base64".
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// As base64_decode, into wiping memory.
Result<SecretBytes> base64_decode_secret(std::string_view text);

// RFC 4648 section 5 alphabet ("-" and "_"), no padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);

// Canonical text only: URL-safe alphabet, no "=", no white space, length mod 4
// not 1, unused low bits of the last character zero. Error message: "base64url".
Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

// For keys typed or pasted by hand: white space trimmed at both ends, then all
// trailing "=" dropped; both alphabets are read ("+" as "-", "/" as "_"). The
// rest must be unpadded base64url with zero unused bits; anything else (inner
// "=" or white space, length mod 4 == 1) gives nullopt.
std::optional<std::vector<std::uint8_t>> decode_base64url_lenient(std::string_view text);
std::optional<SecretBytes> decode_base64url_lenient_secret(std::string_view text);

// One lower-case hex digit for the low four bits of v (the writers that
// escape one character at a time use it).
constexpr char hex_digit(unsigned v) noexcept { return "0123456789abcdef"[v & 15]; }

// The value of one hex digit, either case; -1 for any other character.
constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lower-case hex.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

// Even length, digits 0-9 a-f A-F only. Error message: "hex".
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace zu
