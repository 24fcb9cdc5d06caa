// UTF-8 as the Unicode standard defines it well-formed (no overlong forms, no
// encoded surrogates, nothing above U+10FFFF): the one check every reader of
// text uses, the repair of ill-formed bytes and the encoder of one scalar value.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace zu {

// Length of the well-formed character that starts at s[i] (1 to 4), or 0 when
// the bytes there start none (i < s.size()).
inline std::size_t utf8_sequence_length(std::string_view s, std::size_t i = 0) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const std::size_t left = s.size() - i;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return (left >= 2 && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char c1 = b(i + 1);
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // UTF-16 surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char c1 = b(i + 1);
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Offset of the first byte that starts no well-formed character; s.size()
// when the whole text is well-formed.
std::size_t utf8_valid_prefix(std::string_view s) noexcept;

inline bool utf8_valid(std::string_view s) noexcept { return utf8_valid_prefix(s) == s.size(); }

// Length in bytes of the first character of a non-empty text. Where the bytes
// start no character, the length of the maximal subpart of the ill-formed
// sequence (at least 1), which the Unicode standard replaces by one U+FFFD, as
// ICU's U8_NEXT counts it. 0 for an empty text.
std::size_t utf8_first_length(std::string_view text) noexcept;

enum class Utf8Repair {
  EachByte,     // every byte that starts no character becomes one U+FFFD
  EachSubpart,  // every maximal subpart of an ill-formed sequence becomes one U+FFFD
};

// Appends bytes to out (std::string, SecretString, ...) with ill-formed
// sequences replaced by U+FFFD.
template <class Out>
void append_utf8_repaired(Out& out, std::string_view bytes, Utf8Repair repair) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t good = utf8_valid_prefix(bytes.substr(i));
    out.append(bytes.data() + i, good);
    i += good;
    if (i == bytes.size()) return;
    out.append("\xEF\xBF\xBD");
    i += repair == Utf8Repair::EachByte ? 1 : utf8_first_length(bytes.substr(i));
  }
}

// Appends the UTF-8 form of a Unicode scalar value.
template <class Out>
void append_utf8(Out& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace zu
