// The UTF-8 check against ICU's decoder (an independent implementation of the
// same definition), over every sequence of up to three bytes and the edges of
// the four-byte ones.
#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zu/secret.hpp"
#include "zu/utf8.hpp"

namespace zu {
namespace {

// ICU's reading of the first character: its length, and whether it is well-formed.
struct IcuFirst {
  // For an ill-formed start this is how far the decoder moved before giving up: 2 for E2 82 61.
  std::size_t length;
  bool valid;
};
// The text must not be empty, since U8_NEXT reads its first byte without comparing the index with
// the length.
IcuFirst icu_first(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(p, i, static_cast<std::int32_t>(s.size()), c);
  // U8_NEXT reports an ill-formed sequence with a negative code point.
  return {static_cast<std::size_t>(i), c >= 0};
}

// Checks two functions against one ICU reading. utf8_sequence_length gives 0 for an ill-formed
// start, while utf8_first_length gives the bytes to step over in either case: for E2 82 61 they
// are 0 and 2. A failed ASSERT leaves only this helper, so the calling loops go on.
void expect_like_icu(const std::string& s) {
  const IcuFirst icu = icu_first(s);
  const std::size_t n = utf8_sequence_length(s);
  ASSERT_EQ(n != 0, icu.valid) << ::testing::PrintToString(s);
  if (icu.valid) {
    ASSERT_EQ(n, icu.length) << ::testing::PrintToString(s);
  }
  ASSERT_EQ(utf8_first_length(s), icu.length) << ::testing::PrintToString(s);
}

TEST(Utf8, EveryShortSequenceAgreesWithIcu) {
  std::string s;
  for (unsigned a = 0; a < 256; ++a) {
    s.assign(1, static_cast<char>(a));
    expect_like_icu(s);
    for (unsigned b = 0; b < 256; ++b) {
      s.assign({static_cast<char>(a), static_cast<char>(b)});
      expect_like_icu(s);
      // Only leads E0 to EF start three-byte characters. Lower leads are settled within two bytes,
      // and F0 and above are left to the four-byte test.
      if (a < 0xE0 || a > 0xEF) continue;
      for (unsigned c = 0; c < 256; ++c) {
        s.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        expect_like_icu(s);
      }
    }
  }
}

TEST(Utf8, FourByteEdgesAgreeWithIcu) {
  // The values sit on both sides of each limit: 7F/80 and BF/C0 bound continuation bytes, and
  // 8F/90 is where F0 stops being overlong and F4 passes U+10FFFF.
  const unsigned edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xF4, 0xFF};
  std::string s;
  for (unsigned a = 0xF0; a <= 0xFF; ++a) {
    for (unsigned b : edges) {
      for (unsigned c : edges) {
        for (unsigned d : edges) {
          s.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
          expect_like_icu(s);
          // The same bytes without the fourth show how a cut sequence is measured.
          expect_like_icu(s.substr(0, 3));
        }
      }
    }
  }
}

TEST(Utf8, WholeTexts) {
  struct Case {
    std::string text;
    std::size_t valid_prefix;
  };
  // The expected prefix counts bytes, not characters: the third text is 2 + 3 + 4 = 9. The literal
  // "\xe2\x82" "a" is split because "a" is a hexadecimal digit and would otherwise join the
  // escape.
  const Case cases[] = {
      {"", 0},
      {"plain ascii text longer than eight bytes", 40},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 9},
      {"\xf4\x8f\xbf\xbf", 4},                      // U+10FFFF
      {"\xef\xbf\xbe", 3},                          // U+FFFE: a noncharacter, still well-formed
      {"abcdefgh\xff", 8},                          // after a whole ASCII word
      {"abcdefghijklmno\xc3", 15},                  // cut at the end
      {"abc\xc0\xaf", 3},                           // overlong "/"
      {"ab\xed\xa0\x80", 2},                        // encoded surrogate
      {"a\xf4\x90\x80\x80", 1},                     // above U+10FFFF
      {"\xe2\x82" "a", 0},
      {std::string("a\0b", 3), 3},                  // NUL is a character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_valid_prefix(c.text), c.valid_prefix) << ::testing::PrintToString(c.text);
    // A text is valid exactly when its valid prefix is all of it.
    EXPECT_EQ(utf8_valid(c.text), c.valid_prefix == c.text.size()) << ::testing::PrintToString(c.text);
  }
  // Empty input is checked here by itself, as the ICU helper cannot take it.
  EXPECT_EQ(utf8_first_length(""), 0u);
}

TEST(Utf8, RepairReplacesBytesOrSubparts) {
  struct Case {
    std::string in;
    std::string each_byte;
    std::string each_subpart;
  };
  const std::string r = "\xEF\xBF\xBD";
  // In "x\xe2\x82\xe2\x82\xac" the first two bytes are a cut sequence: two replacements by byte,
  // one by subpart, and the complete character after them is kept.
  const Case cases[] = {
      {"ok \xc3\xb1", "ok \xc3\xb1", "ok \xc3\xb1"},
      {"a\xff" "b", "a" + r + "b", "a" + r + "b"},
      {"\xe2\x82" "a", r + r + "a", r + "a"},                  // one cut sequence: one subpart
      {"\xf0\x9f\x98", r + r + r, r},
      {"\xed\xa0\x80", r + r + r, r + r + r},                  // a surrogate has no valid prefix
      {"\xc3", r, r},
      {"x\xe2\x82\xe2\x82\xac", "x" + r + r + "\xe2\x82\xac", "x" + r + "\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    // The "<" already present shows that the repair appends and does not overwrite.
    std::string a = "<";
    append_utf8_repaired(a, c.in, Utf8Repair::EachByte);
    EXPECT_EQ(a, "<" + c.each_byte) << ::testing::PrintToString(c.in);
    // The second mode writes into a SecretString, so both kinds of output are exercised.
    SecretString b;
    append_utf8_repaired(b, c.in, Utf8Repair::EachSubpart);
    EXPECT_EQ(b.view(), c.each_subpart) << ::testing::PrintToString(c.in);
    EXPECT_TRUE(utf8_valid(a));
  }
}

TEST(Utf8, EncodesEveryScalarValueAsIcuDoes) {
  std::string ours;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are not scalar values and have no UTF-8 form; U8_APPEND would set its error flag
    // for them.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    ours.clear();
    append_utf8(ours, cp);
    std::uint8_t icu[4];
    std::int32_t n = 0;
    UBool error = false;
    U8_APPEND(icu, n, 4, static_cast<UChar32>(cp), error);
    ASSERT_FALSE(error);
    // The length is passed explicitly so that U+0000, a single NUL byte, is compared as one byte
    // and not as an empty string.
    ASSERT_EQ(ours, std::string(reinterpret_cast<const char*>(icu), static_cast<std::size_t>(n))) << static_cast<unsigned>(cp);
    // The encoded bytes must also read back as exactly one character.
    ASSERT_EQ(utf8_sequence_length(ours), ours.size()) << static_cast<unsigned>(cp);
  }
}

}  // namespace
}  // namespace zu
