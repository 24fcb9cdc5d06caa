// Plain runs: every byte class the writers escape or check, at every place of
// texts shorter and longer than one block, against the byte-by-byte answer.
#include "zu/json_plain.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zu::json {
namespace {

bool plain_by_bytes(std::string_view s) {
  for (const char c : s) {
    if (!is_plain_byte(c)) return false;
  }
  return true;
}

TEST(JsonPlain, ByteClasses) {
  for (int c = 0; c < 256; ++c) {
    const bool plain = c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
    EXPECT_EQ(is_plain_byte(static_cast<char>(c)), plain) << c;
  }
}

TEST(JsonPlain, EveryOtherByteAtEveryPlace) {
  const char kOthers[] = {'\0', '\x01', '\x1f', '"', '\\', '\x80', '\xc3', '\xff'};
  for (std::size_t len = 0; len <= 40; ++len) {
    const std::string base(len, 'A');
    EXPECT_TRUE(is_plain(base)) << len;
    EXPECT_EQ(plain_words_end(base, 0), len - len % 16) << len;
    for (std::size_t at = 0; at < len; ++at) {
      for (const char other : kOthers) {
        std::string s = base;
        s[at] = other;
        EXPECT_FALSE(is_plain(s)) << len << " " << at << " " << int(other);
        // Whole blocks stop short of the block that holds the byte.
        EXPECT_LE(plain_words_end(s, 0), at);
        EXPECT_EQ(plain_words_end(s, 0) % 16, 0u);
        EXPECT_EQ(plain_by_bytes(s), false);
      }
    }
  }
  // Bytes just above and below each class edge stay plain.
  EXPECT_TRUE(is_plain(std::string(" !#[]~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\x7f")));
}

TEST(JsonPlain, FromAnOffset) {
  const std::string s = std::string("\"") + std::string(33, 'x');
  EXPECT_EQ(plain_words_end(s, 0), 0u);
  EXPECT_EQ(plain_words_end(s, 1), 33u);
  EXPECT_EQ(plain_words_end(s, 30), 30u);
}

}  // namespace
}  // namespace zu::json
