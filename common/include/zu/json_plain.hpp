// Plain runs of JSON string text: bytes that neither a reader nor a writer has
// to look at one by one (ASCII from 0x20 up, no quote, no backslash). Writers
// copy such a run whole, readers skip it; the test goes sixteen bytes at a time.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zu::json {

// The end of the plain run that starts at `from`, taken in whole 16-byte
// blocks only: at most fifteen plain bytes before the first other one, or at
// the text's end, are left to the caller's byte loop. Written with the
// compiler's vector types, so it is one compare per class of byte on every
// target that has vector registers.
inline std::size_t plain_words_end(std::string_view s, std::size_t from) noexcept {
  using Bytes = signed char __attribute__((vector_size(16)));
  std::size_t pos = from;
  while (pos + 16 <= s.size()) {
    Bytes b;
    std::memcpy(&b, s.data() + pos, 16);
    // As signed bytes, everything from 0x80 up is below 0x20 too.
    const Bytes bad = (b < 0x20) | (b == '"') | (b == '\\');
    std::uint64_t halves[2];
    std::memcpy(halves, &bad, 16);
    if ((halves[0] | halves[1]) != 0) break;
    pos += 16;
  }
  return pos;
}

inline bool is_plain_byte(char ch) noexcept {
  const auto c = static_cast<unsigned char>(ch);
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// True when no byte of `s` needs escaping or a UTF-8 check: the writers' copy
// of it is the text itself between quotes.
inline bool is_plain(std::string_view s) noexcept {
  for (std::size_t i = plain_words_end(s, 0); i < s.size(); ++i) {
    if (!is_plain_byte(s[i])) return false;
  }
  return true;
}

}  // namespace zu::json
