/*
 * Pins how card numbers are interpreted: the Luhn check, the brand found from the leading digits,
 * the grouping for display and the one-line summary. Spaces and dashes between digits are skipped,
 * so typed and stored forms give the same answer. Brand and grouping also work on a number that is
 * still incomplete, while the Luhn check and the summary need a minimum count of digits. The
 * functions keep no state, so the tests are independent of each other.
 */
#include "zu/pass/itemtools/card.hpp"

#include <gtest/gtest.h>

namespace zu::pass {
namespace {

TEST(CardLuhn, LengthsAndSeparators) {
  // Doubling every second digit from the right gives 8 + 14 + 8 = 30, a multiple of ten. Ending in
  // 2 instead makes it 31, which fails.
  EXPECT_TRUE(luhn_valid("4111111111111111"));
  EXPECT_TRUE(luhn_valid("4111-1111 1111\t1111"));
  EXPECT_FALSE(luhn_valid("4111111111111112"));
  // 11 and 20 digits never pass; 12 and 19 can.
  EXPECT_FALSE(luhn_valid("00000000000"));
  // Zeros add up to 0 and so pass the checksum at any length, which leaves the digit count as the
  // only thing tested here.
  EXPECT_FALSE(luhn_valid("00000000000000000000"));
  EXPECT_TRUE(luhn_valid("000000000000"));
  EXPECT_TRUE(luhn_valid("0000000000000000000"));
  EXPECT_TRUE(luhn_valid("4242424242424242"));
  EXPECT_TRUE(luhn_valid("378282246310005"));
  EXPECT_FALSE(luhn_valid(""));
  EXPECT_FALSE(luhn_valid("\xD9\xA1\xD9\xA2"));  // Arabic-Indic digits do not count
}

struct BrandCase {
  const char* number;
  CardBrand brand;
};

class CardBrandTable : public ::testing::TestWithParam<BrandCase> {};

TEST_P(CardBrandTable, Prefixes) { EXPECT_EQ(card_brand(GetParam().number), GetParam().brand) << GetParam().number; }

// Both ends of the number ranges are tested together with neighbours just outside, such as 3527
// and 3590 around 3528 to 3589. A longer prefix beats a bare 6: "601" is Maestro until a fourth
// digit makes it "6011", Discover. A lone "5" or "3" has no brand, because the next digit decides.
INSTANTIATE_TEST_SUITE_P(
    Table, CardBrandTable,
    ::testing::Values(BrandCase{"4", CardBrand::Visa}, BrandCase{"6", CardBrand::Maestro}, BrandCase{"5", CardBrand::None},
                      BrandCase{"3", CardBrand::None}, BrandCase{"", CardBrand::None},
                      BrandCase{"6011", CardBrand::Discover}, BrandCase{"601", CardBrand::Maestro},
                      BrandCase{"65", CardBrand::Discover}, BrandCase{"649", CardBrand::Discover},
                      BrandCase{"644", CardBrand::Discover}, BrandCase{"643", CardBrand::Maestro},
                      BrandCase{"62", CardBrand::UnionPay}, BrandCase{"6212345678901234", CardBrand::UnionPay},
                      BrandCase{"60", CardBrand::Maestro}, BrandCase{"300", CardBrand::DinersClub},
                      BrandCase{"305", CardBrand::DinersClub}, BrandCase{"306", CardBrand::None},
                      BrandCase{"36", CardBrand::DinersClub}, BrandCase{"38", CardBrand::DinersClub},
                      BrandCase{"39", CardBrand::DinersClub}, BrandCase{"3528", CardBrand::Jcb},
                      BrandCase{"3589", CardBrand::Jcb}, BrandCase{"3527", CardBrand::None},
                      BrandCase{"3590", CardBrand::None}, BrandCase{"2200", CardBrand::Mir},
                      BrandCase{"2204", CardBrand::Mir}, BrandCase{"2205", CardBrand::None},
                      BrandCase{"2220", CardBrand::None}, BrandCase{"2221", CardBrand::Mastercard},
                      BrandCase{"2720", CardBrand::Mastercard}, BrandCase{"2721", CardBrand::None},
                      BrandCase{"50", CardBrand::Maestro}, BrandCase{"56", CardBrand::Maestro},
                      BrandCase{"57", CardBrand::Maestro}, BrandCase{"58", CardBrand::Maestro},
                      BrandCase{"59", CardBrand::None}, BrandCase{"51", CardBrand::Mastercard},
                      BrandCase{"55", CardBrand::Mastercard}, BrandCase{"34", CardBrand::AmericanExpress},
                      BrandCase{"3 7-1", CardBrand::AmericanExpress}));

TEST(CardBrandName, OrderOfTheEnumeration) {
  EXPECT_EQ(card_brand_name(CardBrand::Visa), "Visa");
  EXPECT_EQ(card_brand_name(CardBrand::AmericanExpress), "American Express");
  EXPECT_EQ(card_brand_name(CardBrand::DinersClub), "Diners Club");
  EXPECT_EQ(card_brand_name(CardBrand::Maestro), "Maestro");
  EXPECT_EQ(card_brand_name(CardBrand::Mir), "Mir");
  // Pins the numeric value, so inserting or reordering enumerators before this one fails here.
  EXPECT_EQ(static_cast<int>(CardBrand::Maestro), 7);
  EXPECT_EQ(card_brand_name(CardBrand::None), "");
}

TEST(CardFormat, Groups) {
  // Numbers starting with 34 are grouped 4-6-5, with surplus digits in a last group; the others go
  // in fours. Grouping starts from the digits alone, so old separators vanish, and no space is
  // left at the end of a partial number.
  const std::pair<const char*, const char*> cases[] = {
      {"340000000000000", "3400 000000 00000"},
      {"34000000000000012", "3400 000000 00000 12"},
      {"4111111111111111", "4111 1111 1111 1111"},
      {"4111-1111-11", "4111 1111 11"},
      {"", ""},
      {"abc", ""},
      {"34", "34"},
      {"3400000", "3400 000"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(format_card_number(in), want) << in;
}

TEST(CardSummary, Template) {
  EXPECT_EQ(card_summary("4111 1111 1111 1234"), "Visa \u2022\u2022\u2022\u2022 1234");
  // With no known brand the name and the space after it are left out.
  EXPECT_EQ(card_summary("9999 1234"), "\u2022\u2022\u2022\u2022 1234");
  EXPECT_EQ(card_summary("123"), "");
  // Four digits are the minimum and are counted without separators, so this passes while "123"
  // gives an empty summary.
  EXPECT_EQ(card_summary("4-1-2-3"), "Visa \u2022\u2022\u2022\u2022 4123");
}

TEST(CardPrefix, Numbers) {
  EXPECT_EQ(parse_card_prefix_number("2221", 4), 2221u);
  // Too few digits give no value. Otherwise a partly typed number would be compared as a smaller
  // one.
  EXPECT_EQ(parse_card_prefix_number("222", 4), std::nullopt);
  // Only the first two digits, "01", are read.
  EXPECT_EQ(parse_card_prefix_number("0123", 2), 1u);
}

}  // namespace
}  // namespace zu::pass
