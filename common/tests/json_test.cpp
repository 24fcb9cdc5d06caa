/*
 * Checks that JSON text and values survive reading and writing with their meaning intact. Tables
 * of texts go through parse or parse_detailed, and the result is compared either as the text that
 * write gives back or by error kind, message and position. Several tests repeat a read with the
 * ordered and secret value types, so that the variants stay in step with the plain one. A result
 * is asserted before it is dereferenced wherever the text under test might be refused
 * unexpectedly. Apart from the process locale, which one test needs in a comma-decimal form, the
 * tests share no state.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "zu/json.hpp"
#include "zu/testing/locale.hpp"

namespace zu::json {
namespace {

using Kind = ParseError::Kind;

// Builds the nested texts of the depth test, where the opening and closing halves are repeated
// separately with the same count. A count of 0 gives an empty string.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(JsonWrite, EscapesOnlyQuoteBackslashAndControls) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Each input has exact bytes: the NUL case passes its length, because a plain C string would end
  // before it, and literals are split after \xff so that the following b is not taken as another
  // hex digit. An encoded surrogate becomes three replacement characters, one for each of its
  // bytes, while the single stray \xff becomes one.
  const Case cases[] = {
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"/", R"("/")"},
      {"\x7f", "\"\x7f\""},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x0b", R"("\u000b")"},
      {"é€😀", "\"é€😀\""},
      {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},  // invalid UTF-8 becomes U+FFFD
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // encoded surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(Value(c.in)), c.out) << c.out;
  }
  // Every control character: the five short escapes, the rest as \u00xx.
  for (int ch = 0; ch < 0x20; ++ch) {
    const std::string w = write(Value(std::string(1, static_cast<char>(ch))));
    if (ch == '\b' || ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r') {
      EXPECT_EQ(w.size(), 4u) << ch;
    } else {
      char expect[16];
      std::snprintf(expect, sizeof expect, "\"\\u%04x\"", ch);
      EXPECT_EQ(w, expect);
    }
    // Reading the escape back proves that it names the right character, which the length check on
    // the short escapes alone would not show.
    auto back = parse(w);
    ASSERT_TRUE(back) << w;
    EXPECT_EQ(back->get<std::string>(), std::string(1, static_cast<char>(ch)));
  }
}

// The kind is part of the written text: a float with a whole value keeps its ".0", so 1e3 comes
// back as 1000.0 and would again be read as a float. An integer never gains a fraction, and the
// extremes of the signed and unsigned 64-bit ranges must keep every digit.
TEST(JsonWrite, NumbersKeepTheirKind) {
  EXPECT_EQ(write(*parse("1.0")), "1.0");
  EXPECT_EQ(write(*parse("-0")), "0");
  EXPECT_EQ(write(*parse("1e3")), "1000.0");
  EXPECT_EQ(write(*parse("0.1")), "0.1");
  EXPECT_EQ(write(*parse("-9223372036854775808")), "-9223372036854775808");
  EXPECT_EQ(write(*parse("9223372036854775807")), "9223372036854775807");
  EXPECT_EQ(write(*parse("18446744073709551615")), "18446744073709551615");
  // JSON has no spelling for NaN or infinity, so null stands in for them. Such a value does not
  // read back as a number.
  EXPECT_EQ(write(Value(std::numeric_limits<double>::quiet_NaN())), "null");
  EXPECT_EQ(write(Value(std::numeric_limits<double>::infinity())), "null");
  // Floats of any size read back to the same number.
  for (double d : {1e300, 5e-324, 2.5e-308, 123456789.125, 1e21, -1.5e-7}) {
    auto back = parse(write(Value(d)));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->is_number_float());
    // Exact equality is meant here: the writer has to give enough digits for the same double to
    // return, even for 5e-324, the smallest subnormal.
    EXPECT_EQ(back->get<double>(), d);
  }
}

// The bytes of "é" start at 0xC3, which is negative in a signed char and would then sort before
// "B" (0x42). Compared as unsigned it comes last, and "a" precedes "ab" as its prefix. The ordered
// value keeps the order of insertion instead.
TEST(JsonWrite, SortedObjectsFollowUnsignedBytes) {
  Value v = Value::object();
  for (const char* k : {"é", "ab", "a", "B"}) v[k] = 1;
  EXPECT_EQ(write(v), R"({"B":1,"a":1,"ab":1,"é":1})");

  OrderedValue o = OrderedValue::object();
  for (const char* k : {"é", "ab", "a", "B"}) o[k] = 1;
  EXPECT_EQ(write(o), R"({"é":1,"ab":1,"a":1,"B":1})");
}

// Empty containers stay on one line, each level adds two spaces, and no newline follows the last
// bracket. Keys come out sorted because the plain value is used.
TEST(JsonWrite, PrettyForm) {
  auto v = parse(R"({"b":[1,{"c":null}],"a":{},"d":[]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write_pretty(*v),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"c\": null\n    }\n  ],\n  \"d\": []\n}");
  EXPECT_EQ(write_pretty(Value(7)), "7");
}

// The literal decides the kind: a negative integer is held signed, a non-negative one unsigned,
// and one that fits neither 64-bit range becomes a double. Code that tests only for a signed
// integer would therefore miss an ordinary 5.
TEST(JsonRead, IntegerKinds) {
  auto min = parse("-9223372036854775808");
  ASSERT_TRUE(min);
  EXPECT_TRUE(min->is_number_integer() && !min->is_number_unsigned());
  EXPECT_EQ(min->get<std::int64_t>(), INT64_MIN);

  auto umax = parse("18446744073709551615");
  ASSERT_TRUE(umax);
  EXPECT_TRUE(umax->is_number_unsigned());
  EXPECT_EQ(umax->get<std::uint64_t>(), UINT64_MAX);

  // Beyond 64 bits an integer is held as a double.
  auto big = parse("18446744073709551616");
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->is_number_float());
  auto small = parse("-9223372036854775809");
  ASSERT_TRUE(small);
  EXPECT_TRUE(small->is_number_float());

  // "-0" has no fraction: the integer 0, which every integer getter takes.
  auto minus_zero = parse("-0");
  ASSERT_TRUE(minus_zero);
  EXPECT_TRUE(minus_zero->is_number_integer());
  EXPECT_EQ(get_i64(*minus_zero), 0);
  EXPECT_EQ(get_u64(*minus_zero), 0u);
  EXPECT_EQ(get_uint_max(*minus_zero, UINT32_MAX), 0u);
  EXPECT_TRUE(same_value(*minus_zero, *parse("0")));
  EXPECT_TRUE(parse("-0.0")->is_number_float());

  EXPECT_EQ(get_i64(*parse("5")), 5);
  EXPECT_EQ(get_i64(*parse("-5")), -5);
  // This is 2^63, one more than a signed 64-bit integer holds, so the getter answers nullopt
  // instead of wrapping to a negative number. The next two lines show that it converts neither a
  // float with a whole value nor a string.
  EXPECT_EQ(get_i64(*parse("9223372036854775808")), std::nullopt);
  EXPECT_EQ(get_i64(*parse("1.0")), std::nullopt);
  EXPECT_EQ(get_i64(*parse("\"1\"")), std::nullopt);
  EXPECT_EQ(get_u64(*parse("-1")), std::nullopt);
  // The limit itself is still accepted; 4294967296, one more, is not.
  EXPECT_EQ(get_uint_max(*parse("4294967295"), UINT32_MAX), 4294967295u);
  EXPECT_EQ(get_uint_max(*parse("4294967296"), UINT32_MAX), std::nullopt);
}

TEST(JsonRead, SameValueKeepsKindsApart) {
  Value u = *parse("5");        // unsigned
  Value i = std::int64_t{5};    // signed
  EXPECT_TRUE(same_value(u, i));
  EXPECT_FALSE(same_value(*parse("1"), *parse("1.0")));
  EXPECT_TRUE(same_value(*parse("1.0"), *parse("1.0")));
  // Both numbers have the same 64 bits set, so a comparison that merely cast one side to the
  // other's type would call them equal. The sign has to be looked at first.
  EXPECT_FALSE(same_value(*parse("-1"), *parse("18446744073709551615")));
  // Key order does not count, not even between a sorted and an ordered value, while the order of
  // array elements does.
  EXPECT_TRUE(same_value(*parse(R"({"a":1,"b":[true,null]})"),
                         *parse<OrderedValue>(R"({"b":[true,null],"a":1})")));
  EXPECT_FALSE(same_value(*parse(R"({"a":1})"), *parse(R"({"a":1,"b":2})")));
  EXPECT_FALSE(same_value(*parse(R"([1,2])"), *parse(R"([2,1])")));
  EXPECT_FALSE(same_value(*parse("\"a\""), *parse("\"b\"")));
}

TEST(JsonRead, RefusesWhatStrictJsonForbids) {
  struct Case {
    std::string text;
    Kind kind;
  };
  // Eof means that the text stopped where more was due, Syntax that a wrong byte stood there:
  // "nul" is the former and "nulL" the latter, as "1." is against "1.e3". Range is judged on the
  // whole number, not on its exponent alone: 0.001e312 is 1e309 and too large. An integer of 401
  // digits fails likewise, since integers beyond 64 bits are held as doubles.
  const Case cases[] = {
      {"", Kind::Eof},
      {"   ", Kind::Eof},
      {"1e400", Kind::Number},
      {"-1e400", Kind::Number},
      {"1.7976931348623159e308", Kind::Number},  // rounds above the largest double
      {"0.001e312", Kind::Number},
      {"1" + std::string(400, '0'), Kind::Number},
      {"1e99999999999999999999", Kind::Number},
      {"01", Kind::Syntax},
      {"-01", Kind::Syntax},
      {"+1", Kind::Syntax},
      {".5", Kind::Syntax},
      {"1.", Kind::Eof},
      {"1.e3", Kind::Syntax},
      {"1e", Kind::Eof},
      {"-", Kind::Eof},
      {"[1,]", Kind::Syntax},
      {"{\"a\":1,}", Kind::Syntax},
      {"[1 2]", Kind::Syntax},
      {"{\"a\" 1}", Kind::Syntax},
      {"{a:1}", Kind::Syntax},
      {"\xEF\xBB\xBF{}", Kind::Syntax},  // byte-order mark
      {"\"\xff\"", Kind::Utf8},
      {"\"\xc0\xaf\"", Kind::Utf8},          // overlong "/"
      {"\"\xed\xa0\x80\"", Kind::Utf8},      // surrogate in UTF-8
      {"\"\xf4\x90\x80\x80\"", Kind::Utf8},  // above U+10FFFF
      {"\"\xe2\x82\"", Kind::Utf8},          // cut sequence
      {R"("\ud800")", Kind::Utf8},
      {R"("\ud800\u0041")", Kind::Utf8},
      {R"("\udc00")", Kind::Utf8},
      {R"("\x")", Kind::Syntax},
      {R"("\u12g4")", Kind::Syntax},
      {"\"a\nb\"", Kind::Control},
      {"\"a\tb\"", Kind::Control},
      {"\"abc", Kind::Eof},
      {"[", Kind::Eof},
      {"{", Kind::Eof},
      {"{\"a\":", Kind::Eof},
      {"nul", Kind::Eof},
      {"nulL", Kind::Syntax},
      {"True", Kind::Syntax},
      {"NaN", Kind::Syntax},
      {"Infinity", Kind::Syntax},
      {"1 2", Kind::Trailing},
      {"{} x", Kind::Trailing},
      {std::string("[]\0", 3), Kind::Trailing},
      {"\x0c" "1", Kind::Syntax},  // form feed is no white space
      {"{\"a\":1,\"a\":2}", Kind::Duplicate},
  };
  for (const auto& c : cases) {
    auto r = parse_detailed(c.text);
    ASSERT_FALSE(r) << "accepted: " << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text << " -> " << r.error().message;
    // The ordered and secret variants agree with the plain one.
    EXPECT_FALSE(parse_detailed<OrderedValue>(c.text)) << c.text;
    // Only the refusal is compared for these variants, not the error kind.
    EXPECT_FALSE(parse_detailed<SecretValue>(c.text)) << c.text;
  }
}

TEST(JsonRead, AcceptsEdgesOfTheGrammar) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {" \t\r\n[ 1 , -2 ,3.5e-1,true,false,null ] \n", "[1,-2,0.35,true,false,null]"},
      {R"("\u00e9\u20ac\ud83d\ude00")", "\"é€😀\""},
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {R"("\u0000")", R"("\u0000")"},
      {"\"\x7f\"", "\"\x7f\""},
      {"1E+2", "100.0"},
      {"1e-400", "0.0"},  // underflow reads as zero, as in other readers
      {"-1e-400", "-0.0"},
      {"2.4703282292062327e-324", "0.0"},  // just below half the least subnormal
      {"2.4703282292062328e-324", "5e-324"},
      {"1000e-326", "1e-323"},
      {"0e99999999999999999999", "0.0"},
      {"1e-99999999999999999999", "0.0"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"0", "0"},
      {R"({"":{"":[]}})", R"({"":{"":[]}})"},
      {"\"\xf4\x8f\xbf\xbf\"", "\"\xf4\x8f\xbf\xbf\""},  // U+10FFFF
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(write(*r), c.written) << c.text;
  }
}

TEST(JsonRead, DuplicateKeysRefusedOrLastWins) {
  const std::string text = R"({"b":1,"a":2,"b":3})";
  auto refused = parse_detailed(text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Duplicate);
  // The position is that of the repeated key's opening quote: offset 13 in the text, so column 14
  // counted from one.
  EXPECT_EQ(refused.error().message, "duplicate key `b` at line 1 column 14");

  const ReadOptions last{.duplicates = Duplicates::LastWins};
  EXPECT_EQ(write(*parse(text, last)), R"({"a":2,"b":3})");
  // Insertion order keeps the first position with the last value.
  EXPECT_EQ(write(*parse<OrderedValue>(text, last)), R"({"b":3,"a":2})");
  EXPECT_FALSE(parse<OrderedValue>(text));
  EXPECT_EQ(write(*parse<SecretOrderedValue>(text, last)), R"({"b":3,"a":2})");

  // Repeats deep inside are found too, and the same key in sibling objects is no repeat.
  EXPECT_FALSE(parse(R"([{"x":[{"k":1,"k":1}]}])"));
  EXPECT_TRUE(parse(R"([{"k":1},{"k":1}])"));
}

// A path names the object that holds the repeated key, with strings for keys and indexes for array
// places; the key itself is kept apart. For the second element of "l" that gives {"l", 1}, and a
// repeat at the top has an empty path.
TEST(JsonRead, RepeatsAreReportedWithTheirPlace) {
  const std::string text = R"({"a":1,"l":[{"x":1},{"x":2,"x":3}],"a":{"k":{"z":0,"z":1}}})";
  for (bool ordered : {false, true}) {
    std::vector<Repeat> repeats;
    const ReadOptions opts{.duplicates = Duplicates::LastWins, .repeats = &repeats};
    const bool ok = ordered ? parse<OrderedValue>(text, opts).has_value() : parse<Value>(text, opts).has_value();
    ASSERT_TRUE(ok);
    ASSERT_EQ(repeats.size(), 3u);
    EXPECT_EQ(repeats[0].key, "x");
    EXPECT_EQ(repeats[0].path, (Path{std::string("l"), std::size_t{1}}));
    EXPECT_EQ(text.substr(repeats[0].offset, 3), "\"x\"");
    EXPECT_EQ(repeats[1].key, "z");
    EXPECT_EQ(repeats[1].path, (Path{std::string("a"), std::string("k")}));
    // The outer "a" is listed after the "z" inside its value, although the "a" stands earlier in
    // the text. Callers cannot rely on the list being sorted by offset.
    EXPECT_EQ(repeats[2].key, "a");
    EXPECT_TRUE(repeats[2].path.empty());
  }
  // Refusing repeats reports nothing: the read fails at the first.
  std::vector<Repeat> none;
  // The duplicates setting is left at its default here, which refuses; asking for a list of
  // repeats does not by itself allow them.
  EXPECT_FALSE(parse(text, ReadOptions{.repeats = &none}));
  EXPECT_TRUE(none.empty());
}

// Checks that repeats are still found in a large object that keeps insertion order. Comparing
// every new key with all earlier ones would take about 200 million comparisons for these 20000
// keys.
TEST(JsonRead, ManyKeysInOrderedObjects) {
  std::string text = "{";
  for (int i = 0; i < 20000; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  auto ordered = parse<OrderedValue>(text);
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->size(), 20000u);
  EXPECT_EQ(ordered->begin().key(), "0");
  // The closing brace is cut off to append a repeat of the last key.
  EXPECT_FALSE(parse<OrderedValue>(text.substr(0, text.size() - 1) + ",\"19999\":1}"));
}

TEST(JsonRead, DepthLimit) {
  for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"k\":", "}"}}) {
    // 127 levels is the deepest text accepted, and one more gives a Depth error, for arrays and
    // objects alike.
    const std::string ok = repeat(open, 127) + "0" + repeat(close, 127);
    EXPECT_TRUE(parse(ok)) << open;
    const std::string deep = repeat(open, 128) + "0" + repeat(close, 128);
    auto r = parse_detailed(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Depth);
  }
  // Mixed nesting counts both kinds.
  EXPECT_FALSE(parse(repeat("[{\"a\":", 64) + "1" + repeat("}]", 64)));
  // 63 pairs make 126 levels and the inner array the 127th, just within the limit; the 64 pairs
  // above make 128.
  EXPECT_TRUE(parse(repeat("[{\"a\":", 63) + "[1]" + repeat("}]", 63)));
  // A very deep text is refused without exhausting the stack.
  EXPECT_FALSE(parse(repeat("[", 1000000)));
}

TEST(JsonRead, ErrorPositions) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Lines and columns count from one, but an empty text has no byte to point at and gives column
  // 0. A trailing comma is reported at the bracket after it, and a number out of range at its
  // first character.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,\n 2,]", "trailing comma at line 2 column 4"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"1e999", "number out of range at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.message);
  }
}

TEST(JsonSecret, ReadsAndWritesLikeThePlainValue) {
  const std::string text = R"({"name":"a","password":"hunter2 with a long tail","n":[1,-2,3.5]})";
  auto s = parse<SecretValue>(text);
  ASSERT_TRUE(s);
  SecretString out;
  // The text is written into a SecretString rather than returned as an ordinary string. Sorting
  // puts "n" ahead of "name".
  write_to(out, *s);
  EXPECT_EQ(out.view(), R"({"n":[1,-2,3.5],"name":"a","password":"hunter2 with a long tail"})");
  EXPECT_TRUE(same_value(*s, *parse(text)));
}

TEST(JsonRead, NumbersIgnoreTheLocale) {
  // GTK sets the user's locale in the desktop program; a comma decimal mark
  // must change nothing.
  testing::CommaDecimalLocale comma;
  // Without such a locale the checks would pass without testing anything, so the test is reported
  // as skipped.
  if (!comma.ok()) GTEST_SKIP() << "no comma-decimal locale here (de_DE.UTF-8)";
  const std::pair<const char*, const char*> read[] = {
      {"1.5", "1.5"}, {"-2.25e1", "-22.5"}, {"5e-324", "5e-324"}, {"1e-400", "0.0"}, {"[0.5,1]", "[0.5,1]"},
  };
  for (const auto& [text, written] : read) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text << ": " << v.error().text();
    EXPECT_EQ(write(*v), written) << text;
  }
  // "1,5" must stay two pieces, a number and trailing text; a reader that followed the locale
  // could take it for one and a half.
  for (const char* refused : {"1.5e999", "1,5", "1.7976931348623159e308"}) EXPECT_FALSE(parse(refused)) << refused;
}

}  // namespace
}  // namespace zu::json
