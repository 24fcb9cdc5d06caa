/*
 * Exercises the password and passphrase generator: the word list and character pools it draws
 * from, the shape of what it produces, the strength figures and the reading of options from JSON.
 * Tests of random output repeat the call often enough that a missing outcome is practically
 * impossible. Tests of exact output replace the random source through fixed_draws and hold the
 * returned ScopedRandom in a local while they generate. The word list also serves as the reference
 * against which generated phrases are checked.
 */
#include "zu/pass/generator/generator.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <set>
#include <string>

#include "generator/word_list.hpp"
#include "zu/json.hpp"
#include "zu/random.hpp"

namespace zu::pass {
namespace {

// The complete classes, which the pools must equal once look-alikes are allowed.
constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kDigits = "0123456789";

bool in(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  // A parse failure is recorded without stopping the test, and the default value returned below
  // keeps the caller from reading an absent result.
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value());
}

TEST(GeneratorWordList, IsTheEffLongList) {
  const auto text = detail::eff_long_word_list_text();
  EXPECT_EQ(text.size(), 62144u);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const auto words = detail::eff_long_words();
  // 7776 is 6 to the power of 5, and each word therefore adds log2(7776), about 12.92 bits, to the
  // strength figures below.
  ASSERT_EQ(words.size(), 7776u);
  EXPECT_EQ(words.front(), "abacus");
  EXPECT_EQ(words[1], "abdomen");
  EXPECT_EQ(words.back(), "zoom");
  EXPECT_EQ(words[7774], "zoology");
  std::set<std::string_view> hyphenated;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto w = words[i];
    EXPECT_GE(w.size(), 3u) << w;
    EXPECT_LE(w.size(), 9u) << w;
    for (char c : w) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '-') << w;
    if (w.find('-') != std::string_view::npos) hyphenated.insert(w);
    if (i > 0) {
      EXPECT_LT(words[i - 1], w);  // alphabetical, no duplicates
    }
  }
  // These words contain the default separator "-", so a phrase cannot be split on it reliably. The
  // tests that count words use "~" instead.
  EXPECT_EQ(hyphenated, (std::set<std::string_view>{"drop-down", "felt-tip", "t-shirt", "yo-yo"}));
}

TEST(GeneratorPools, ClassesAndLookAlikes) {
  PasswordOptions o;
  auto pools = password_char_pools(o);
  ASSERT_EQ(pools.size(), 4u);
  // With look-alikes avoided, the upper-case pool loses I, O, S and Z, the lower-case pool l and
  // o, and the digits 0, 1, 2 and 5. That leaves 22, 24 and 6 characters; the symbol class stays
  // whole at 25.
  EXPECT_EQ(pools[0], "ABCDEFGHJKLMNPQRTUVWXY");
  EXPECT_EQ(pools[1], "abcdefghijkmnpqrstuvwxyz");
  EXPECT_EQ(pools[2], "346789");
  EXPECT_EQ(pools[3], kSymbolClass);
  EXPECT_EQ(kSymbolClass.size(), 25u);
  EXPECT_EQ(kLookAlikes.size(), 14u);

  o.avoid_ambiguous = false;
  pools = password_char_pools(o);
  EXPECT_EQ(pools[0], kUpper);
  EXPECT_EQ(pools[1], kLower);
  EXPECT_EQ(pools[2], kDigits);

  PasswordOptions none;
  none.upper = none.lower = none.digits = none.symbols = false;
  pools = password_char_pools(none);
  ASSERT_EQ(pools.size(), 1u);
  // With every class switched off the generator falls back to one pool, the 24 lower-case letters
  // without look-alikes, so there is always something to draw from.
  EXPECT_EQ(pools[0].size(), 24u);

  PasswordOptions digits_symbols = none;
  digits_symbols.symbols = true;
  digits_symbols.digits = true;
  pools = password_char_pools(digits_symbols);
  ASSERT_EQ(pools.size(), 2u);  // class order kept
  EXPECT_EQ(pools[0], "346789");
  EXPECT_EQ(pools[1], kSymbolClass);
}

TEST(GeneratorPasswords, TenThousandDefaultsHaveEveryClassAndNoLookAlike) {
  const PasswordOptions o;
  const auto pools = password_char_pools(o);
  std::set<char> seen;
  // 10000 passwords of 20 characters give 200000 draws, enough for the final check that each pool
  // character turns up.
  for (int n = 0; n < 10000; ++n) {
    const SecretString p = make_password_from_options(o);
    ASSERT_EQ(p.size(), 20u);
    // Indexed like the pools: upper, lower, digits, symbols.
    bool has[4] = {false, false, false, false};
    for (char c : p.view()) {
      ASSERT_FALSE(in(kLookAlikes, c)) << p.view();
      bool known = false;
      for (std::size_t k = 0; k < 4; ++k) {
        if (in(pools[k], c)) has[k] = known = true;
      }
      ASSERT_TRUE(known) << p.view();
      seen.insert(c);
    }
    for (bool h : has) ASSERT_TRUE(h) << p.view();
  }
  // The sum of the four pool sizes: 22 + 24 + 6 + 25.
  EXPECT_EQ(seen.size(), 77u);  // every character of the combined pool turns up
}

TEST(GeneratorPasswords, LengthIsClamped) {
  struct Row {
    std::uint32_t asked, got;
  };
  // Lengths are held between 4 and 128, tested on both sides of each limit. The lower limit equals
  // the number of classes, so a password can hold one character of each even at its shortest.
  for (const Row r : {Row{0, 4}, Row{1, 4}, Row{4, 4}, Row{5, 5}, Row{128, 128}, Row{129, 128},
                      Row{UINT32_MAX, 128}}) {
    PasswordOptions o;
    o.length = r.asked;
    EXPECT_EQ(make_password_from_options(o).size(), r.got) << r.asked;
  }
}

TEST(GeneratorPasswords, LengthFourHasOneOfEachClassInRandomOrder) {
  PasswordOptions o;
  // At this length each position is taken by a required character, so an order of classes that
  // never changed would show at once.
  o.length = 4;
  const auto pools = password_char_pools(o);
  std::set<std::string> orders;
  for (int n = 0; n < 2000; ++n) {
    const SecretString p = make_password_from_options(o);
    std::string order;
    for (char c : p.view()) {
      int count = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        if (in(pools[k], c)) {
          // Records the class of each character by pool index: a digit, an upper-case letter, a
          // lower-case letter and a symbol give "2013".
          order.push_back(static_cast<char>('0' + k));
          ++count;
        }
      }
      // Exactly one match also proves that the pools do not overlap.
      ASSERT_EQ(count, 1);
    }
    std::string sorted = order;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted, "0123") << p.view();
    orders.insert(order);
  }
  // With equal odds each arrangement would come up about 83 times in 2000 runs, so a missing one
  // points to a biased shuffle and not to chance.
  EXPECT_EQ(orders.size(), 24u);  // all 4! arrangements occur
}

TEST(GeneratorPasswords, SingleClassSelections) {
  PasswordOptions none;
  none.upper = none.lower = none.digits = none.symbols = false;
  PasswordOptions symbols = none;
  symbols.symbols = true;
  PasswordOptions symbols_plain = symbols;
  // The symbol pool is the same with and without look-alike filtering, so both variants are
  // checked against the whole class.
  symbols_plain.avoid_ambiguous = false;
  for (int n = 0; n < 200; ++n) {
    const SecretString a = make_password_from_options(none);
    const SecretString b = make_password_from_options(symbols);
    const SecretString c = make_password_from_options(symbols_plain);
    for (char ch : a.view()) ASSERT_TRUE(in("abcdefghijkmnpqrstuvwxyz", ch)) << a.view();
    for (char ch : b.view()) ASSERT_TRUE(in(kSymbolClass, ch)) << b.view();
    for (char ch : c.view()) ASSERT_TRUE(in(kSymbolClass, ch)) << c.view();
  }
}

TEST(GeneratorPasswords, WithoutRequireEachOnlyThePoolMatters) {
  PasswordOptions o;
  o.require_each = false;
  o.avoid_ambiguous = false;
  o.length = 128;
  bool saw_look_alike = false;
  // 50 passwords of 128 characters make 6400 draws. At least 10 of the 87 pool characters are
  // look-alikes, so seeing none would mean the filter was still on.
  for (int n = 0; n < 50; ++n) {
    const SecretString p = make_password_from_options(o);
    for (char c : p.view()) {
      ASSERT_TRUE(in(kUpper, c) || in(kLower, c) || in(kDigits, c) || in(kSymbolClass, c));
      saw_look_alike |= in(kLookAlikes, c);
    }
  }
  EXPECT_TRUE(saw_look_alike);
}

TEST(GeneratorStrength, BitFigures) {
  PasswordOptions o;
  // The figure is length times log2 of the combined pool size: 20 * log2(77) here, and 20 *
  // log2(87) once look-alikes are allowed.
  EXPECT_NEAR(password_strength_bits(o), 125.34, 0.01);
  o.avoid_ambiguous = false;
  EXPECT_NEAR(password_strength_bits(o), 128.86, 0.01);
  PasswordOptions none;
  none.upper = none.lower = none.digits = none.symbols = false;
  none.length = 0;  // clamped to 4
  EXPECT_NEAR(password_strength_bits(none), 4 * std::log2(24.0), 1e-9);

  PassphraseOptions p;
  // Five words give 5 * log2(7776), about 64.62 bits. The digit adds log2(50), about 5.64, for 5
  // possible words times 10 digits.
  EXPECT_NEAR(passphrase_strength_bits(p), 70.27, 0.01);
  // Clamped to 12, so the digit part becomes log2(120). The strength functions must clamp just as
  // the generator does, or the figure would describe another phrase.
  p.words = 13;
  EXPECT_NEAR(passphrase_strength_bits(p), 162.00, 0.01);
  p.include_number = false;
  EXPECT_NEAR(passphrase_strength_bits(p), 12 * std::log2(7776.0), 1e-9);
  p.words = 0;
  p.include_number = true;
  EXPECT_NEAR(passphrase_strength_bits(p), 3 * std::log2(7776.0) + std::log2(30.0), 1e-9);
  // Capitals and the separator are fixed by the options and not drawn at random, so changing them
  // leaves the figure as it was.
  p.capitalize = false;
  p.separator = "";
  EXPECT_NEAR(passphrase_strength_bits(p), 3 * std::log2(7776.0) + std::log2(30.0), 1e-9);
}

// Splits a passphrase made with a one-character separator that no word holds.
std::vector<std::string> split(std::string_view s, char sep) {
  // Starting with one empty piece keeps back() valid and makes n separators yield n + 1 pieces, so
  // an empty input gives one empty string.
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep) out.emplace_back();
    else out.back().push_back(c);
  }
  return out;
}

TEST(GeneratorPassphrases, DefaultShape) {
  const auto list = detail::eff_long_words();
  const std::set<std::string_view> known(list.begin(), list.end());
  PassphraseOptions o;
  o.separator = "~";
  for (int n = 0; n < 500; ++n) {
    const SecretString phrase = make_passphrase_from_options(o);
    const auto words = split(phrase.view(), '~');
    ASSERT_EQ(words.size(), 5u) << phrase.view();
    int with_digit = 0;
    // Taken by copy, because the added digit and the capital are undone before the word is looked
    // up in the list.
    for (std::string w : words) {
      // No listed word contains a digit, so one at the end can only be the added number.
      if (std::isdigit(static_cast<unsigned char>(w.back()))) {
        ++with_digit;
        w.pop_back();
      }
      ASSERT_TRUE(std::isupper(static_cast<unsigned char>(w[0]))) << phrase.view();
      w[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(w[0])));
      ASSERT_TRUE(known.count(w)) << w;
    }
    ASSERT_EQ(with_digit, 1) << phrase.view();
  }
}

TEST(GeneratorPassphrases, DefaultSeparatorAndPlainWords) {
  const auto list = detail::eff_long_words();
  const std::set<std::string_view> known(list.begin(), list.end());
  PassphraseOptions o;
  o.capitalize = false;
  o.include_number = false;
  o.words = 12;
  // A separator of several characters goes in whole. No listed word contains a space, so it cannot
  // be mistaken for part of a word.
  o.separator = " and ";
  for (int n = 0; n < 100; ++n) {
    const SecretString phrase = make_passphrase_from_options(o);
    const std::string_view v = phrase.view();
    ASSERT_NE(v.substr(0, 5), " and ");
    std::vector<std::string> words;
    std::size_t start = 0;
    while (true) {
      const auto at = v.find(" and ", start);
      // For the last word `at` is npos, and substr cuts the oversized count down to the end of the
      // phrase.
      words.emplace_back(v.substr(start, at - start));
      if (at == std::string_view::npos) break;
      start = at + 5;
    }
    ASSERT_EQ(words.size(), 12u) << v;
    for (const auto& w : words) ASSERT_TRUE(known.count(w)) << w;
  }
}

TEST(GeneratorPassphrases, WordCountIsClamped) {
  struct Row {
    std::uint32_t asked, got;
  };
  // Word counts are held between 3 and 12, checked by counting the pieces of the finished phrase.
  for (const Row r : {Row{0, 3}, Row{2, 3}, Row{3, 3}, Row{12, 12}, Row{13, 12}, Row{UINT32_MAX, 12}}) {
    PassphraseOptions o;
    o.words = r.asked;
    o.separator = "~";
    EXPECT_EQ(split(make_passphrase_from_options(o).view(), '~').size(), r.got) << r.asked;
  }
}

TEST(GeneratorPassphrases, EmptySeparatorRunsWordsTogether) {
  PassphraseOptions o;
  o.separator = "";
  o.include_number = false;
  o.words = 3;
  for (int n = 0; n < 100; ++n) {
    const SecretString phrase = make_passphrase_from_options(o);
    // Without a separator the capitals are the only sign of where words begin, so three of them
    // stand for three words.
    int capitals = 0;
    for (char c : phrase.view()) {
      ASSERT_TRUE(std::isalpha(static_cast<unsigned char>(c)) || c == '-') << phrase.view();
      capitals += std::isupper(static_cast<unsigned char>(c)) ? 1 : 0;
    }
    ASSERT_EQ(capitals, 3) << phrase.view();
  }
}

// A random source whose every 64-bit draw is `value`.
ScopedRandom fixed_draws(std::uint64_t value) {
  // Each fill writes the value with its most significant byte first and repeats it every 8 bytes.
  // For 7777, which is 0x1E61, that is six zero bytes, then 0x1E and 0x61.
  return ScopedRandom([value](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(value >> (56 - 8 * (i % 8)));
  });
}

TEST(GeneratorPassphrases, HyphenatedWordsOnlyChangeTheirFirstLetter) {
  const auto list = detail::eff_long_words();
  const auto it = std::find(list.begin(), list.end(), "t-shirt");
  ASSERT_NE(it, list.end());
  // The draw is the word's own index in the list, so each pick returns "t-shirt".
  const auto scoped = fixed_draws(static_cast<std::uint64_t>(it - list.begin()));
  PassphraseOptions o;
  o.include_number = false;
  o.words = 3;
  EXPECT_EQ(make_passphrase_from_options(o), "T-shirt-T-shirt-T-shirt");  // words may repeat
  o.capitalize = false;
  o.separator = "";
  // The fixed source is still in place for this second call. With an empty separator the only
  // hyphens left are those inside the words.
  EXPECT_EQ(make_passphrase_from_options(o), "t-shirtt-shirtt-shirt");
}

TEST(GeneratorPassphrases, DigitGoesAfterCapitalisation) {
  // Every draw answers 7777: word 1 ("abdomen"), then word 7777 % 3 = 1 of three
  // gets digit 7777 % 10 = 7.
  const auto scoped = fixed_draws(7777);
  PassphraseOptions o;
  o.words = 3;
  // The position counts from zero, so 1 is the middle word.
  EXPECT_EQ(make_passphrase_from_options(o), "Abdomen-Abdomen7-Abdomen");
}

TEST(GeneratorOptions, ReadFromJson) {
  // The unknown key "x" is ignored, and keys left out keep their defaults.
  auto p = password_options_from_json(parse(R"({"length":12,"symbols":false,"avoidAmbiguous":false,"x":[1]})"));
  ASSERT_TRUE(p) << p.error().text();
  PasswordOptions expected;
  expected.length = 12;
  expected.symbols = false;
  expected.avoid_ambiguous = false;
  EXPECT_EQ(*p, expected);
  EXPECT_EQ(*password_options_from_json(parse("{}")), PasswordOptions{});
  // Reading does not clamp: the largest 32-bit value is kept as given, and the limit applies only
  // when a password is made.
  EXPECT_EQ(password_options_from_json(parse(R"({"length":4294967295})"))->length, UINT32_MAX);

  auto q = passphrase_options_from_json(parse(R"({"words":7,"separator":"","includeNumber":false})"));
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_EQ(q->words, 7u);
  // An empty separator is a real choice and must not be replaced by the default.
  EXPECT_EQ(q->separator, "");
  EXPECT_FALSE(q->include_number);
  EXPECT_TRUE(q->capitalize);

  // Refused are numbers just outside the 32-bit range, 20.0 although it is whole, numbers in
  // strings, 1 or null in place of a boolean, and a value that is no object. Null is thus not the
  // same as leaving the key out.
  const char* bad_password[] = {
      R"({"length":-1})",   R"({"length":4294967296})", R"({"length":20.0})",
      R"({"length":"20"})", R"({"upper":1})",           R"({"requireEach":null})",
      R"([])",
  };
  for (const char* text : bad_password) EXPECT_FALSE(password_options_from_json(parse(text))) << text;
  const char* bad_passphrase[] = {R"({"separator":1})", R"({"words":true})", R"({"capitalize":"yes"})", "7"};
  for (const char* text : bad_passphrase) EXPECT_FALSE(passphrase_options_from_json(parse(text))) << text;

  const auto err = password_options_from_json(parse(R"({"length":"20"})"));
  ASSERT_FALSE(err);
  // The text names the key, the value found and the type expected, and it is compared whole, so
  // rewording it breaks this test.
  EXPECT_EQ(err.error().text(), "length: invalid type: string \"20\", expected u32");
  // Repeated keys are refused by the reader before the options see them.
  EXPECT_FALSE(json::parse(R"({"length":8,"length":9})"));
}

}  // namespace
}  // namespace zu::pass
