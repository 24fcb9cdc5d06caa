/*
 * Checks two percent-encoders against fixed tables and then against the rule itself for each byte
 * value. Both keep ASCII letters, digits, '-', '.' and '_' and turn other bytes into '%' plus two
 * uppercase hex digits; the text variant also keeps '~', which the byte variant escapes. Each
 * variant has a form that appends to the caller's string and one that returns a new string, and
 * the tables run both on the same input.
 */
#include "zu/net/percent.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zu::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(PercentEncode, TextVariant) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string out;
  };
  // The limit counts input bytes, not output characters: "a b/c" has 5 bytes and gives 9
  // characters.
  const Case cases[] = {
      {"a b/c", 100, "a%20b%2Fc"},
      {"é", 100, "%C3%A9"},
      {"x~y", 100, "x~y"},
      {"abcdef", 3, "abc"},
      {"abcdef", 0, ""},
      {"", 10, ""},
      {"AZaz09-._~", 100, "AZaz09-._~"},
      {"\n\x7f", 100, "%0A%7F"},
      {"ü", 1, "%C3"},  // a character cut by the limit keeps only its bytes inside it
      {"?&=+#%", 100, "%3F%26%3D%2B%23%25"},
  };
  for (const auto& c : cases) {
    // The prefix must survive, which shows that the call appends and does not overwrite.
    std::string out = "pre:";
    percent_encode_str_into(c.text, c.limit, out);
    EXPECT_EQ(out, "pre:" + c.out) << c.text;
    EXPECT_EQ(url_encode_limited(c.text, c.limit), c.out) << c.text;
  }
  EXPECT_EQ(url_encode_limited(std::string(200, 'a'), 128), std::string(128, 'a'));
}

TEST(PercentEncode, ByteVariant) {
  struct Case {
    Bytes bytes;
    std::string out;
  };
  const Case cases[] = {
      {{0x00, 0x7E, 0xFF}, "%00%7E%FF"},
      {{'A', 'b', '-', '9'}, "Ab-9"},
      {{}, ""},
      {{'.', '_', '~', ' '}, "._%7E%20"},
      {{0xC3, 0xA9}, "%C3%A9"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    percent_encode_bytes_into(c.bytes, out);
    EXPECT_EQ(out, "x" + c.out);
    EXPECT_EQ(url_encode_bytes(c.bytes), c.out);
  }
}

// Every byte value, both variants, against the rule itself.
TEST(PercentEncode, AllBytes) {
  for (int v = 0; v < 256; ++v) {
    const auto c = static_cast<unsigned char>(v);
    // isalnum needs the unsigned value; a negative char would be undefined behaviour.
    const bool keep = std::isalnum(c) || c == '-' || c == '.' || c == '_';
    char esc[4];
    std::snprintf(esc, sizeof esc, "%%%02X", v);
    const std::string byte_want = keep ? std::string(1, static_cast<char>(c)) : esc;
    const std::string text_want = (keep || c == '~') ? std::string(1, static_cast<char>(c)) : esc;
    EXPECT_EQ(url_encode_bytes(Bytes{c}), byte_want) << v;
    EXPECT_EQ(url_encode_limited(std::string(1, static_cast<char>(c)), 1), text_want) << v;
  }
}

}  // namespace
}  // namespace zu::net
