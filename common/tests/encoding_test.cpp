/*
 * Holds the base64, base64url and hex codecs to one canonical text per byte string, and the
 * lenient base64url reader to a wider but still bounded set of texts. Tables of known pairs are
 * run in both directions, tables of malformed text must be refused with the name of the encoding
 * as the message, and random bytes must survive a round trip. The variants that decode into secret
 * memory are fed the same texts as the plain ones, so the two cannot drift apart unnoticed.
 */
#include "zu/encoding.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes random_bytes(std::mt19937& rng, std::size_t n) {
  // The distribution works on int because the standard does not allow 8-bit types here; each draw
  // is then narrowed without loss.
  std::uniform_int_distribution<int> dist(0, 255);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(dist(rng));
  return out;
}

// RFC 4648 section 10.
struct Rfc4648Vector {
  std::string_view plain;
  std::string_view base64;
  std::string_view base64url;
  // Kept in upper case as in the RFC; the hex test lowers it where it checks the encoder, which
  // writes lower case.
  std::string_view hex;
};
constexpr Rfc4648Vector kRfc4648[] = {
    {"", "", "", ""},
    {"f", "Zg==", "Zg", "66"},
    {"fo", "Zm8=", "Zm8", "666F"},
    {"foo", "Zm9v", "Zm9v", "666F6F"},
    {"foob", "Zm9vYg==", "Zm9vYg", "666F6F62"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE", "666F6F6261"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy", "666F6F626172"},
};

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for a negative char, which a byte above 0x7f can
  // be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

TEST(Base64, Rfc4648VectorsBothWays) {
  for (const auto& v : kRfc4648) {
    SCOPED_TRACE(std::string(v.plain));
    EXPECT_EQ(zu::base64_encode(v.plain), v.base64);
    // Goes through the span overload. The temporary vector lives until the end of the full
    // expression, so the span stays valid during the call.
    EXPECT_EQ(zu::base64_encode(std::span<const std::uint8_t>(bytes_of(v.plain))), v.base64);
    auto decoded = zu::base64_decode(v.base64);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bytes_of(v.plain));
    auto secret = zu::base64_decode_secret(v.base64);
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(zu::as_view(*secret), v.plain);
  }
}

TEST(Base64url, Rfc4648VectorsBothWays) {
  for (const auto& v : kRfc4648) {
    SCOPED_TRACE(std::string(v.plain));
    EXPECT_EQ(zu::base64url_encode(v.plain), v.base64url);
    EXPECT_EQ(zu::base64url_encode(std::span<const std::uint8_t>(bytes_of(v.plain))), v.base64url);
    auto decoded = zu::base64url_decode(v.base64url);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bytes_of(v.plain));
  }
}

TEST(Hex, Rfc4648VectorsBothWays) {
  for (const auto& v : kRfc4648) {
    SCOPED_TRACE(std::string(v.plain));
    EXPECT_EQ(zu::hex_encode(v.plain), lower(v.hex));
    for (const std::string& text : {std::string(v.hex), lower(v.hex)}) {
      auto decoded = zu::hex_decode(text);
      ASSERT_TRUE(decoded.has_value()) << text;
      EXPECT_EQ(*decoded, bytes_of(v.plain));
    }
  }
}

TEST(Base64, WholeAlphabetMapsToItsSixBitValues) {
  // 0, 1, ..., 63 packed six bits each.
  const std::string packed =
      "00108310518720928b30d38f41149351559761969b71d79f8218a39259a7a29aabb2dbafc31cb3d35db7e39ebbf3dfbf";
  // The first three bytes, 00 10 83, are the bits 000000 000001 000010 000011, which are the
  // values 0 to 3 and the letters ABCD. The 48 bytes fill 64 characters exactly, so no padding
  // appears.
  auto bytes = zu::hex_decode(packed);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(zu::base64_encode(*bytes),
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  EXPECT_EQ(zu::base64url_encode(*bytes),
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoCharacters) {
  struct Case {
    Bytes bytes;
    std::string_view standard;
    std::string_view url;
  };
  // In the first case fb ff splits into 111110 111111 1111 and two zero bits of fill: 62, 63 and
  // 60. The first two differ between the alphabets, while 60 is "8" in both.
  const Case cases[] = {
      {{0xfb, 0xff}, "+/8=", "-_8"},
      {{0xfb, 0xef, 0xbe}, "++++", "----"},
      {{0xff, 0xff, 0xff}, "////", "____"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zu::base64_encode(c.bytes), c.standard);
    EXPECT_EQ(zu::base64url_encode(c.bytes), c.url);
    EXPECT_EQ(zu::base64_decode(c.standard).value(), c.bytes);
    EXPECT_EQ(zu::base64url_decode(c.url).value(), c.bytes);
    // Each strict decoder refuses the other alphabet.
    EXPECT_FALSE(zu::base64_decode(c.url).has_value()) << c.url;
    EXPECT_FALSE(zu::base64url_decode(c.standard).has_value()) << c.standard;
  }
}

TEST(Base64, StrictDecoderRefusesNonCanonicalText) {
  using namespace std::string_view_literals;
  // Two characters carry 12 bits for one byte, so the last 4 must be zero. In "QQ==" the second Q
  // is 010000 and leaves 0000; in "QR==" the R is 010001 and leaves 0001. Taking both would give
  // the byte 0x41 two spellings. The sv suffix on the NUL case keeps the NUL in the view; without
  // it the text would end at "Zm9" and only test missing padding.
  const std::string_view bad[] = {
      "QR==",       // unused bits set ("QQ==" is canonical)
      "QUJ=",       // unused bits set ("QUI=" is canonical)
      "Zm9=",       // unused bits set ("Zm8=" is canonical)
      "QQ",         // padding missing
      "QUI",        // padding missing
      "QQ=",        // padding short
      "Q===",       // three "="
      "====",       // padding only
      "QQ===",      // excess padding
      "QQ==QQ==",   // padding in the middle
      "QQ=A",       // "=" before data
      "=QQA",       // "=" first
      "Zm9v\n",     // trailing newline
      "Zm9vYmFy\n",
      "Zm\n9v",     // inner newline
      "Zm9v\r\nYmFy",
      " Zm9v",      // leading space
      "Zm9v ",
      "Zm 9vYmF",
      "\tZm9",
      "Zm9v-_==",   // URL-safe alphabet
      "Zm9v*A==",
      "Zm9\xff",    // not ASCII
      "Zm9\0"sv,    // NUL inside
      "Q",
      "Zm9vY",
  };
  for (std::string_view text : bad) {
    auto r = zu::base64_decode(text);
    // ASSERT leaves the test here, so error() is not read from a result that holds a value.
    ASSERT_FALSE(r.has_value()) << '"' << text << '"';
    EXPECT_EQ(r.error().message(), "base64");
    auto s = zu::base64_decode_secret(text);
    ASSERT_FALSE(s.has_value()) << '"' << text << '"';
    EXPECT_EQ(s.error().message(), "base64");
  }
  // The canonical forms of the first three.
  EXPECT_EQ(zu::base64_decode("QQ==").value(), bytes_of("A"));
  EXPECT_EQ(zu::base64_decode("QUI=").value(), bytes_of("AB"));
  EXPECT_EQ(zu::base64_decode("Zm8=").value(), bytes_of("fo"));
}

TEST(Base64url, StrictDecoderRefusesNonCanonicalText) {
  // Length 4k+1 can't occur in valid text: the one character left over carries 6 bits, too few for
  // a byte.
  const std::string_view bad[] = {
      "Zh",      // unused bits set ("Zg" is canonical)
      "Zm9",     // unused bits set ("Zm8" is canonical)
      "Z",       // length 4k+1
      "Zm9vY",
      "Zg==",    // padding
      "Zg=",
      "Zm8=",
      "Zm9v=",
      "=",
      "+/8",     // standard alphabet
      "Zm9v/w",
      "Zm8 ",    // white space
      " Zm8",
      "Zm\n8",
      "Zm8\n",
      "Zm*8",
  };
  for (std::string_view text : bad) {
    auto r = zu::base64url_decode(text);
    ASSERT_FALSE(r.has_value()) << '"' << text << '"';
    EXPECT_EQ(r.error().message(), "base64url");
  }
}

TEST(Hex, DecoderRefusesBadText) {
  // "0x00" and "+1" have an even length and would pass a parser built on strtol, so they check
  // that digits alone are taken.
  const std::string_view bad[] = {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "+1", "zz", "\xff\xff"};
  for (std::string_view text : bad) {
    auto r = zu::hex_decode(text);
    ASSERT_FALSE(r.has_value()) << '"' << text << '"';
    EXPECT_EQ(r.error().message(), "hex");
  }
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  const Bytes bytes = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff};
  EXPECT_EQ(zu::hex_encode(bytes), "00017f80abcdefff");
  EXPECT_EQ(zu::hex_decode("00017F80ABCDEFFF").value(), bytes);
  EXPECT_EQ(zu::hex_decode("00017f80AbCdEfFf").value(), bytes);
}

TEST(Encoding, RoundTripsEveryLengthUpTo64) {
  // The fixed seed makes a failing length repeatable. Lengths 0 to 64 meet each remainder modulo
  // 3, and with it each amount of padding.
  std::mt19937 rng(4648);
  for (std::size_t n = 0; n <= 64; ++n) {
    SCOPED_TRACE(n);
    const Bytes bytes = random_bytes(rng, n);

    const std::string b64 = zu::base64_encode(bytes);
    // Padded text comes in whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    EXPECT_EQ(b64.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(zu::base64_decode(b64).value(), bytes);
    auto secret = zu::base64_decode_secret(b64);
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(Bytes(secret->begin(), secret->end()), bytes);

    const std::string url = zu::base64url_encode(bytes);
    // Without padding the bits are just rounded up to whole characters: 4 bytes give (16 + 2) / 3
    // = 6.
    EXPECT_EQ(url.size(), (n * 4 + 2) / 3);
    EXPECT_EQ(zu::base64url_decode(url).value(), bytes);

    const std::string hex = zu::hex_encode(bytes);
    EXPECT_EQ(hex.size(), 2 * n);
    EXPECT_EQ(zu::hex_decode(hex).value(), bytes);

    // The lenient reader takes what either encoder writes.
    EXPECT_EQ(zu::decode_base64url_lenient(b64), bytes);
    EXPECT_EQ(zu::decode_base64url_lenient(url), bytes);
  }
}

TEST(Base64urlLenient, Table) {
  const Bytes k123 = {0x01, 0x02, 0x03};
  const Bytes kFbff = {0xfb, 0xff};
  struct Case {
    std::string_view text;
    // An empty Bytes means the text was accepted and holds nothing; nullopt means it was refused.
    // The blank and "==" rows depend on that difference.
    std::optional<Bytes> want;
  };
  // The rows fix the order of the steps: white space is trimmed at both ends, then trailing "="
  // are removed in whatever number, then the rest must be letters of either alphabet. Leniency
  // ends there, as length 4k+1 and nonzero unused bits are still refused.
  const Case cases[] = {
      {"AQID", k123},
      {"AQID=", k123},
      {"AQID==", k123},
      {" AQID ", k123},
      {"\t\r\nAQID\n", k123},
      {" AQID== ", k123},
      {"Zg==", bytes_of("f")},
      {"Zg", bytes_of("f")},
      {"Zm8=", bytes_of("fo")},
      {"+/8=", kFbff},   // standard alphabet
      {"-_8", kFbff},    // URL-safe alphabet
      {"+_8", kFbff},    // both in one text
      {"", Bytes{}},
      {"   ", Bytes{}},
      {"==", Bytes{}},
      {"AQ=ID", std::nullopt},  // inner "="
      {"AQ ID", std::nullopt},  // inner white space
      {"AQ\nID", std::nullopt},
      {"AQIDB", std::nullopt},  // length 4k+1
      {"A", std::nullopt},
      {"Zh", std::nullopt},     // unused bits set
      {"Zm9=", std::nullopt},
      {"AQID*", std::nullopt},
      {"AQI.", std::nullopt},
      {"=AQID", std::nullopt},
      {"\u00a0AQID\u3000", k123},         // Unicode white space is trimmed too
      {"\u2028AQID\u200a\u0085", k123},
      {"AQID\u00a0=", std::nullopt},     // trimmed before the "=" are removed
      {"AQ\u00a0ID", std::nullopt},
      {"\xc2" "AQID", std::nullopt},      // a cut sequence is no white space
      {"\xc2\x05" "AQID", std::nullopt},  // nor one with a bad continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE('"' + std::string(c.text) + '"');
    EXPECT_EQ(zu::decode_base64url_lenient(c.text), c.want);
    auto secret = zu::decode_base64url_lenient_secret(c.text);
    // Must come before the comparison below, since it ensures that c.want holds a value whenever
    // secret does.
    ASSERT_EQ(secret.has_value(), c.want.has_value());
    if (secret) {
      EXPECT_EQ(Bytes(secret->begin(), secret->end()), *c.want);
    }
  }
}

TEST(Base64urlLenient, StandardTextReadsAsItsUrlSafeTwin) {
  std::mt19937 rng(5);
  for (int i = 0; i < 200; ++i) {
    // Lengths run from 1 to 40, five times each with fresh bytes.
    const Bytes bytes = random_bytes(rng, 1 + i % 40);
    std::string standard = zu::base64_encode(bytes);
    std::string twin = standard;
    // Only the two differing characters are swapped; the padding stays, so the twin is URL-safe
    // text that still ends in "=".
    for (char& c : twin) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
    auto a = zu::decode_base64url_lenient(standard);
    auto b = zu::decode_base64url_lenient(twin);
    // Equality alone would also hold if both texts were refused, and a is dereferenced below.
    ASSERT_TRUE(a.has_value()) << standard;
    EXPECT_EQ(a, b) << standard;
    EXPECT_EQ(*a, bytes);
  }
}

}  // namespace
