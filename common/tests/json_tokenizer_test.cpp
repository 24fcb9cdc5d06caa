/*
 * Drives the tokenizer over whole texts and compares the tokens, their byte offsets and the faults
 * it reports. Strings and numbers come out as raw slices of the text, so turning them into values
 * is a second step: decode_string resolves escapes and read_number picks a number's kind, and both
 * are tested on their own. The last test turns byte offsets into the lines and columns that
 * messages show. tokens_of flattens a run into strings, which lets most tables state the expected
 * result in one line.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "zu/json_tokenizer.hpp"
#include "zu/secret.hpp"
#include "zu/testing/locale.hpp"

namespace zu::json {
namespace {

using Type = Token::Type;

// The tokens of a whole text as "type:text@offset", End included.
std::vector<std::string> tokens_of(std::string_view text, std::size_t max_depth = kMaxDepth) {
  // Indexed by the numeric value of the token type, so the names must stand in the order of the
  // enumeration.
  static constexpr const char* kNames[] = {"null", "true", "false", "str", "key", "num",
                                           "[",    "]",    "{",     "}",   "end"};
  std::vector<std::string> out;
  Tokenizer tokens(text, max_depth);
  Token t;
  for (;;) {
    if (!tokens.next(t)) {
      // A fault ends the list as its last entry, after the tokens already read. That is why tests
      // can look at back() to learn how a text ended.
      out.push_back("error:" + tokens.error().what + "@" + std::to_string(tokens.error().offset));
      return out;
    }
    std::string one = kNames[static_cast<int>(t.type)];
    if (t.type == Type::String || t.type == Type::Key || t.type == Type::Number) {
      one += ":" + std::string(t.text) + (t.escaped ? "\\" : "");
    }
    out.push_back(one + "@" + std::to_string(t.offset));
    if (t.type == Type::End) return out;
  }
}

using Tokens = std::vector<std::string>;

TEST(JsonTokenizer, TokensWithTheirOffsets) {
  struct Case {
    std::string text;
    Tokens tokens;
  };
  // Commas and colons give no tokens, and keys are told apart from string values. The offset of a
  // string is that of its opening quote, and offsets count bytes: "é" takes two, so the case with
  // it ends at 10.
  const Case cases[] = {
      {"null", {"null@0", "end@4"}},
      {" true\n", {"true@1", "end@6"}},
      {"[1, -2.5e3 ,\"a\"]", {"[@0", "num:1@1", "num:-2.5e3@4", "str:a@12", "]@15", "end@16"}},
      {R"({"k":{"":[]},"b\n":false})",
       {"{@0", "key:k@1", "{@5", "key:@6", "[@9", "]@10", "}@11", "key:b\\n\\@13", "false@19", "}@24", "end@25"}},
      {"\"\xc3\xa9\\u00e9\"", {"str:\xc3\xa9\\u00e9\\@0", "end@10"}},
      {"[]", {"[@0", "]@1", "end@2"}},
      {"{}", {"{@0", "}@1", "end@2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens_of(c.text), c.tokens) << c.text;
}

// Calling next again after the end is allowed and is no fault, so a caller needs no flag of its
// own to remember that it got there.
TEST(JsonTokenizer, EndRepeatsOnceReached) {
  Tokenizer tokens("0");
  Token t;
  ASSERT_TRUE(tokens.next(t));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tokens.next(t));
    EXPECT_EQ(t.type, Type::End);
  }
}

// Every fault, with the exact text and the offset each reader reports.
TEST(JsonTokenizer, FaultsWithTextAndOffset) {
  struct Case {
    std::string text;
    ErrorKind kind;
    std::string what;
    std::size_t offset;
  };
  // The offset follows the fault. A text cut short gives its length, and a wrong byte gives its
  // own place, so a trailing comma is reported at the bracket behind it. A number out of range
  // points to its first character, and a lone surrogate to the backslash of its escape. After a
  // comma an array waits for a value but an object for a key, hence the different end-of-text
  // messages.
  const Case cases[] = {
      {"", ErrorKind::Eof, "EOF while parsing a value", 0},
      {"[", ErrorKind::Eof, "EOF while parsing a list", 1},
      {"[1", ErrorKind::Eof, "EOF while parsing a list", 2},
      {"[1,", ErrorKind::Eof, "EOF while parsing a value", 3},
      {"{", ErrorKind::Eof, "EOF while parsing an object", 1},
      {"{\"a\"", ErrorKind::Eof, "EOF while parsing an object", 4},
      {"{\"a\":", ErrorKind::Eof, "EOF while parsing a value", 5},
      {"{\"a\":1", ErrorKind::Eof, "EOF while parsing an object", 6},
      {"{\"a\":1,", ErrorKind::Eof, "EOF while parsing an object", 7},
      {"\"ab", ErrorKind::Eof, "EOF while parsing a string", 3},
      {"\"\\", ErrorKind::Eof, "EOF while parsing a string", 2},
      {"\"\\u12", ErrorKind::Eof, "EOF while parsing a string", 5},
      {"\"\\ud800", ErrorKind::Eof, "EOF while parsing a string", 7},
      {"\"\\ud800\\", ErrorKind::Eof, "EOF while parsing a string", 8},
      {"tru", ErrorKind::Eof, "EOF while parsing a value", 3},
      {"-", ErrorKind::Eof, "EOF while parsing a value", 1},
      {"1.", ErrorKind::Eof, "EOF while parsing a value", 2},
      {"1e+", ErrorKind::Eof, "EOF while parsing a value", 3},
      {"[1,]", ErrorKind::Syntax, "trailing comma", 3},
      {"{\"a\":1 ,}", ErrorKind::Syntax, "trailing comma", 8},
      {"[1 2]", ErrorKind::Syntax, "expected `,` or `]`", 3},
      {"{\"a\":1 2}", ErrorKind::Syntax, "expected `,` or `}`", 7},
      {"{\"a\" 1}", ErrorKind::Syntax, "expected `:`", 5},
      {"{1:1}", ErrorKind::Syntax, "key must be a string", 1},
      {"{\"a\":1,2:1}", ErrorKind::Syntax, "key must be a string", 7},
      {"nulL", ErrorKind::Syntax, "expected value", 3},
      {"[x]", ErrorKind::Syntax, "expected value", 1},
      {"\xEF\xBB\xBF{}", ErrorKind::Syntax, "expected value", 0},
      {"01", ErrorKind::Syntax, "invalid number", 1},
      {"-a", ErrorKind::Syntax, "invalid number", 1},
      {"1.e3", ErrorKind::Syntax, "invalid number", 2},
      {"1e+x", ErrorKind::Syntax, "invalid number", 3},
      {"1e400", ErrorKind::Number, "number out of range", 0},
      {"[0,-1e400]", ErrorKind::Number, "number out of range", 3},
      {"\"\\x\"", ErrorKind::Syntax, "invalid escape", 2},
      {"\"\\u12g4\"", ErrorKind::Syntax, "invalid escape", 5},
      {"\"ab\\udc00\"", ErrorKind::Utf8, "lone trailing surrogate in hex escape", 3},
      {"\"ab\\ud800\"", ErrorKind::Utf8, "lone leading surrogate in hex escape", 3},
      {"\"\\ud800x\"", ErrorKind::Utf8, "lone leading surrogate in hex escape", 1},
      {"\"\\ud800\\n\"", ErrorKind::Utf8, "lone leading surrogate in hex escape", 1},
      {"\"\\ud800\\u0041\"", ErrorKind::Utf8, "lone leading surrogate in hex escape", 1},
      {"\"\\ud800\\ud800\"", ErrorKind::Utf8, "lone leading surrogate in hex escape", 1},
      {"\"a\xff\"", ErrorKind::Utf8, "invalid UTF-8 in string", 2},
      {"\"abcdefghij\xed\xa0\x80\"", ErrorKind::Utf8, "invalid UTF-8 in string", 11},
      {"\"a\tb\"", ErrorKind::Control, "control character (\\u0000-\\u001F) found while parsing a string", 2},
      {std::string("\"\0\"", 3), ErrorKind::Control,
       "control character (\\u0000-\\u001F) found while parsing a string", 1},
      {"1 2", ErrorKind::Trailing, "trailing characters", 2},
      {"{}\n}", ErrorKind::Trailing, "trailing characters", 3},
      {"\x0c" "1", ErrorKind::Syntax, "expected value", 0},
  };
  for (const auto& c : cases) {
    Tokenizer tokens(c.text);
    Token t;
    bool ok = true;
    // The guard bounds the loop should the tokenizer neither fail nor reach the end. In that case,
    // as after an End token, ok is still true and the assertion below reports the text as
    // accepted.
    for (int guard = 0; ok && guard < 100; ++guard) {
      ok = tokens.next(t);
      if (ok && t.type == Type::End) break;
    }
    ASSERT_FALSE(ok) << "accepted: " << c.text;
    EXPECT_EQ(tokens.error().kind, c.kind) << c.text;
    EXPECT_EQ(tokens.error().what, c.what) << c.text;
    EXPECT_EQ(tokens.error().offset, c.offset) << c.text;
  }
}

TEST(JsonTokenizer, DepthLimit) {
  const auto nested = [](std::size_t levels, std::string_view open, std::string_view close) {
    std::string s;
    for (std::size_t i = 0; i < levels; ++i) s += open;
    s += "0";
    for (std::size_t i = 0; i < levels; ++i) s += close;
    return s;
  };
  for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"k\":", "}"}}) {
    EXPECT_EQ(tokens_of(nested(kMaxDepth, open, close)).back().substr(0, 3), "end") << open;
    const std::string deep = nested(kMaxDepth + 1, open, close);
    // The fault is placed at the first opening that goes too deep. With kMaxDepth levels before
    // it, each as long as the opening text, that is one byte per level for arrays and five for
    // {"k":.
    const std::size_t last_open = (std::string_view(open).size()) * kMaxDepth;
    EXPECT_EQ(tokens_of(deep).back(), "error:recursion limit exceeded@" + std::to_string(last_open)) << open;
  }
  // A limit of its own, counted over both kinds of container.
  EXPECT_EQ(tokens_of("[{\"a\":[]}]", 3).back(), "end@10");
  // The fourth opening, at byte 7, is the one refused, with the object counted among the first
  // three.
  EXPECT_EQ(tokens_of("[{\"a\":[[]]}]", 3).back(), "error:recursion limit exceeded@7");
  // A limit of 0 refuses even an empty container, while a bare number, which opens none, still
  // passes.
  EXPECT_EQ(tokens_of("[]", 0).back(), "error:recursion limit exceeded@0");
  EXPECT_EQ(tokens_of("1", 0).back(), "end@1");
  // Closing brings the depth back down.
  EXPECT_EQ(tokens_of("[[],[],[[]]]", 3).back(), "end@12");
}

TEST(JsonTokenizer, NumbersByKind) {
  struct Case {
    std::string literal;
    Number::Kind kind;
    bool integer;
    std::int64_t i;
    std::uint64_t u;
    double d;
  };
  using K = Number::Kind;
  // Only the field that belongs to the kind is filled; the other two are expected to stay zero.
  // The integer flag tells how the literal was written, not how it is held: 18446744073709551616
  // has no fraction or exponent and keeps the flag although it is stored as a double.
  const Case cases[] = {
      {"0", K::Uint, true, 0, 0, 0},
      {"-0", K::Uint, true, 0, 0, 0},
      {"-1", K::Int, true, -1, 0, 0},
      {"9223372036854775807", K::Uint, true, 0, 9223372036854775807u, 0},
      {"9223372036854775808", K::Uint, true, 0, 9223372036854775808u, 0},
      {"18446744073709551615", K::Uint, true, 0, UINT64_MAX, 0},
      {"-9223372036854775808", K::Int, true, INT64_MIN, 0, 0},
      {"18446744073709551616", K::Double, true, 0, 0, 18446744073709551616.0},
      {"-9223372036854775809", K::Double, true, 0, 0, -9223372036854775809.0},
      {"-0.0", K::Double, false, 0, 0, -0.0},
      {"1.5", K::Double, false, 0, 0, 1.5},
      {"1E2", K::Double, false, 0, 0, 100.0},
      {"2.5e-1", K::Double, false, 0, 0, 0.25},
      {"1e-400", K::Double, false, 0, 0, 0.0},
      {"1.7976931348623157e308", K::Double, false, 0, 0, std::numeric_limits<double>::max()},
  };
  for (const auto& c : cases) {
    Number n;
    ASSERT_TRUE(read_number(c.literal, n)) << c.literal;
    EXPECT_EQ(n.kind, c.kind) << c.literal;
    EXPECT_EQ(n.integer, c.integer) << c.literal;
    EXPECT_EQ(n.i, c.i) << c.literal;
    EXPECT_EQ(n.u, c.u) << c.literal;
    EXPECT_EQ(n.d, c.d) << c.literal;
    // Zero and minus zero compare equal, so the sign bit needs its own check. It separates "-0.0",
    // a negative double zero, from "-0", which is the unsigned integer 0 and leaves the double
    // untouched.
    EXPECT_EQ(std::signbit(n.d), std::signbit(c.d)) << c.literal;
  }
  // Too large a number makes read_number return false instead of giving infinity. Too small a one
  // is accepted as zero and keeps its sign, as the case after the loop shows.
  for (const char* refused : {"1e309", "-1e309", "1.7976931348623159e308", "0.001e312", "1e99999999999999999999"}) {
    Number n;
    EXPECT_FALSE(read_number(refused, n)) << refused;
  }
  Number tiny;
  ASSERT_TRUE(read_number("-1e-99999999999999999999", tiny));
  EXPECT_EQ(tiny.d, 0.0);
  EXPECT_TRUE(std::signbit(tiny.d));
}

TEST(JsonTokenizer, NumbersIgnoreTheLocale) {
  testing::CommaDecimalLocale comma;
  if (!comma.ok()) GTEST_SKIP() << "no comma-decimal locale here (de_DE.UTF-8)";
  Number n;
  ASSERT_TRUE(read_number("-2.25e1", n));
  EXPECT_EQ(n.d, -22.5);
  // The comma separates two elements even where the locale uses it as the decimal mark; taken as
  // one number, the array would lose an element.
  EXPECT_EQ(tokens_of("[1,5]"), (Tokens{"[@0", "num:1@1", "num:5@3", "]@4", "end@5"}));
}

TEST(JsonTokenizer, DecodesCheckedStrings) {
  struct Case {
    std::string raw;  // as the tokenizer hands it out
    std::string decoded;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(a\u0041\u00e9\u20ac)", "aA\xc3\xa9\xe2\x82\xac"},
      {R"(\ud83d\ude00!)", "\xf0\x9f\x98\x80!"},
      {R"(\udbff\udfff)", "\xf4\x8f\xbf\xbf"},
      {R"(\u0000)", std::string("\0", 1)},
      {"\xc3\xb1\\n\xc3\xb1", "\xc3\xb1\n\xc3\xb1"},
  };
  for (const auto& c : cases) {
    // Every case is a string the tokenizer accepts, escapes and all.
    EXPECT_EQ(tokens_of("\"" + c.raw + "\"").back(), "end@" + std::to_string(c.raw.size() + 2)) << c.raw;
    // The output starts non-empty to show that decoding appends and leaves what is already there.
    std::string out = "x";
    decode_string(c.raw, out);
    EXPECT_EQ(out, "x" + c.decoded) << c.raw;
    SecretString secret;
    // The same decoder also fills a SecretString, so a secret text need not pass through an
    // ordinary string first.
    decode_string(c.raw, secret);
    EXPECT_EQ(secret.view(), c.decoded) << c.raw;
  }
}

TEST(JsonTokenizer, PositionsOfOffsets) {
  struct Case {
    std::string text;
    std::size_t offset;
    std::size_t line, column;
  };
  // An offset at the end of the text takes the column of the last byte, so 3 in "abc" is column 3,
  // the same as 2. If the last line is empty there is no such byte and the column is 0. Only \n
  // starts a new line; a \r before it belongs to the line it ends.
  const Case cases[] = {
      {"", 0, 1, 0},  {"abc", 0, 1, 1},    {"abc", 2, 1, 3},     {"abc", 3, 1, 3},
      {"a\nb", 2, 2, 1}, {"a\n", 2, 2, 0}, {"a\n\nbc", 5, 3, 2}, {"a\r\nb", 3, 2, 1},
  };
  for (const auto& c : cases) {
    const Position p = position_of(c.text, c.offset);
    EXPECT_EQ(p.line, c.line) << c.offset;
    EXPECT_EQ(p.column, c.column) << c.offset;
  }
  // Offset 7 is the bracket: four bytes make up the first line with its newline, and the bracket
  // is the fourth byte after them.
  EXPECT_EQ(located("trailing comma", "[1,\n 2,]", 7), "trailing comma at line 2 column 4");
}

}  // namespace
}  // namespace zu::json
