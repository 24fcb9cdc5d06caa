#include "zu/encoding.hpp"

#include <array>

namespace zu {

namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xFF;
using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_table(std::string_view a, std::string_view b = {}) {
  DecodeTable t{};
  t.fill(kInvalid);
  for (std::size_t i = 0; i < a.size(); ++i) t[static_cast<std::uint8_t>(a[i])] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < b.size(); ++i) t[static_cast<std::uint8_t>(b[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr DecodeTable kStdTable = make_table(kStdAlphabet);
constexpr DecodeTable kUrlTable = make_table(kUrlAlphabet);
// The lenient reader takes "+" and "/" as "-" and "_".
constexpr DecodeTable kEitherTable = make_table(kUrlAlphabet, kStdAlphabet);

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string encode64(std::span<const std::uint8_t> in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes unpadded text into out (resized once, so a secret never sits in a
// buffer that is freed unwiped). False on a bad character, a length of 4k+1 or
// set bits in the unused tail of the last character.
template <class Bytes>
bool decode64(std::string_view text, const DecodeTable& table, Bytes& out) {
  std::size_t rest = text.size() % 4;
  if (rest == 1) return false;
  out.assign(text.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1), 0);
  std::size_t o = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    std::uint8_t v = table[static_cast<std::uint8_t>(c)];
    if (v == kInvalid) {
      secure_wipe(&acc, sizeof acc);
      return false;
    }
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = static_cast<std::uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  // What is left are the unused bits of the last character.
  bool canonical = acc == 0;
  secure_wipe(&acc, sizeof acc);
  return canonical;
}

// Strips the one or two "=" of canonical padded text; nullopt when the padding
// is absent where needed, too long, or the length is not a multiple of 4.
std::optional<std::string_view> strip_padding(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < text.size() && pad < 3 && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) return std::nullopt;
  // Any "=" left inside is refused by the alphabet table.
  return text.substr(0, text.size() - pad);
}

template <class Bytes>
Result<Bytes> base64_decode_into(std::string_view text) {
  Bytes out;
  auto body = strip_padding(text);
  if (!body || !decode64(*body, kStdTable, out)) return fail("base64");
  return out;
}

// Unicode White_Space, as text trimming elsewhere in the system uses it.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length in bytes of a white-space character at the start (or end) of text, or 0.
std::size_t space_at_front(std::string_view t) {
  if (t.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
  if (b(0) < 0x80) return is_white_space(b(0)) ? 1 : 0;
  if ((b(0) & 0xE0) == 0xC0 && t.size() >= 2 && (b(1) & 0xC0) == 0x80) {
    return is_white_space(((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu)) ? 2 : 0;
  }
  if ((b(0) & 0xF0) == 0xE0 && t.size() >= 3 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
    return is_white_space(((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu)) ? 3 : 0;
  }
  return 0;
}

std::size_t space_at_back(std::string_view t) {
  // White space is at most three bytes long in UTF-8.
  for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n) {
    const unsigned char lead = static_cast<unsigned char>(t[t.size() - n]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    return space_at_front(t.substr(t.size() - n)) == n ? n : 0;
  }
  return 0;
}

std::string_view lenient_body(std::string_view text) {
  while (std::size_t n = space_at_front(text)) text.remove_prefix(n);
  while (std::size_t n = space_at_back(text)) text.remove_suffix(n);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return text;
}

template <class Bytes>
std::optional<Bytes> decode_lenient_into(std::string_view text) {
  Bytes out;
  if (!decode64(lenient_body(text), kEitherTable, out)) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return encode64(bytes, kStdAlphabet, true);
}
std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  return base64_decode_into<std::vector<std::uint8_t>>(text);
}
Result<SecretBytes> base64_decode_secret(std::string_view text) {
  return base64_decode_into<SecretBytes>(text);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return encode64(bytes, kUrlAlphabet, false);
}
std::string base64url_encode(std::string_view bytes) { return base64url_encode(as_bytes(bytes)); }

Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  if (!decode64(text, kUrlTable, out)) return fail("base64url");
  return out;
}

std::optional<std::vector<std::uint8_t>> decode_base64url_lenient(std::string_view text) {
  return decode_lenient_into<std::vector<std::uint8_t>>(text);
}
std::optional<SecretBytes> decode_base64url_lenient_secret(std::string_view text) {
  return decode_lenient_into<SecretBytes>(text);
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += hex_digit(b >> 4);
    out += hex_digit(b);
  }
  return out;
}
std::string hex_encode(std::string_view bytes) { return hex_encode(as_bytes(bytes)); }

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("hex");
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("hex");
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

}  // namespace zu
