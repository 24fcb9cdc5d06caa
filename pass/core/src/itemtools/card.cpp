// Payment-card checks.
#include "zu/pass/itemtools/card.hpp"

#include <array>

namespace zu::pass {
namespace {

// Indexed by the numeric value of CardBrand, so the order must follow its enumerators.
constexpr std::array<std::string_view, 10> kBrandNames = {
    "Visa", "Mastercard", "American Express", "Discover", "Diners Club", "JCB", "UnionPay", "Maestro", "Mir", "",
};

// An absent prefix, as when too few digits are typed, lies in no range.
bool in(std::optional<std::uint64_t> p, std::uint64_t lo, std::uint64_t hi) { return p && *p >= lo && *p <= hi; }

// Expects digits only. The order of the tests decides overlaps: Maestro takes whatever else starts
// with 6, so it must follow Discover and UnionPay. 6011 gives Discover, 62 UnionPay, and 6304
// falls through to Maestro.
CardBrand brand_of_digits(std::string_view d) {
  if (d.empty()) return CardBrand::None;
  const auto p = [&](std::size_t n) { return parse_card_prefix_number(d, n); };
  const auto starts = [&](std::string_view s) { return d.starts_with(s); };
  if (d[0] == '4') return CardBrand::Visa;
  if (in(p(2), 51, 55) || in(p(4), 2221, 2720)) return CardBrand::Mastercard;
  if (starts("34") || starts("37")) return CardBrand::AmericanExpress;
  if (starts("6011") || starts("65") || in(p(3), 644, 649)) return CardBrand::Discover;
  if (starts("36") || starts("38") || starts("39") || in(p(3), 300, 305)) return CardBrand::DinersClub;
  if (in(p(4), 3528, 3589)) return CardBrand::Jcb;
  if (starts("62")) return CardBrand::UnionPay;
  if (in(p(4), 2200, 2204)) return CardBrand::Mir;
  if (starts("50") || in(p(2), 56, 58) || d[0] == '6') return CardBrand::Maestro;
  return CardBrand::None;
}

}  // namespace

std::string_view card_brand_name(CardBrand brand) noexcept { return kBrandNames[static_cast<std::size_t>(brand)]; }

std::string card_digits(std::string_view number) {
  std::string out;
  for (char c : number) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

std::optional<std::uint64_t> parse_card_prefix_number(std::string_view digits, std::size_t n) {
  // Nineteen digits always fit in 64 bits; twenty might overflow.
  if (digits.size() < n || n > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(digits[i] - '0');
  }
  return v;
}

// Ignores separators, then requires 12 to 19 digits. From the right, every second digit is
// doubled, and the sum must be a multiple of 10.
bool luhn_valid(std::string_view number) {
  const std::string d = card_digits(number);
  if (d.size() < 12 || d.size() > 19) return false;
  unsigned sum = 0;
  bool twice = false;
  for (auto it = d.rbegin(); it != d.rend(); ++it) {
    unsigned v = static_cast<unsigned>(*it - '0');
    if (twice) {
      v *= 2;
      // Same as adding the two digits of the product: 8 doubled is 16, and 1 + 6 = 7 = 16 - 9.
      if (v > 9) v -= 9;
    }
    sum += v;
    twice = !twice;
  }
  return sum % 10 == 0;
}

CardBrand card_brand(std::string_view number) { return brand_of_digits(card_digits(number)); }

std::string format_card_number(std::string_view number) {
  const std::string d = card_digits(number);
  std::string out;
  const bool amex = brand_of_digits(d) == CardBrand::AmericanExpress;
  constexpr std::array<std::size_t, 3> kAmex = {4, 6, 5};
  std::size_t pos = 0, group = 0;
  while (pos < d.size()) {
    std::size_t size = 4;
    // American Express groups as 4-6-5, with digits beyond the fifteenth in one last group. Other
    // numbers go in fours, and append shortens the final group when fewer digits remain.
    if (amex) size = group < kAmex.size() ? kAmex[group] : d.size() - pos;
    if (!out.empty()) out.push_back(' ');
    out.append(d, pos, size);
    pos += size;
    ++group;
  }
  return out;
}

std::string card_summary(std::string_view number) {
  const std::string d = card_digits(number);
  // Fewer than four digits give an empty summary; the subtraction below would otherwise wrap
  // around.
  if (d.size() <= 3) return {};
  std::string out;
  const auto brand = brand_of_digits(d);
  if (brand != CardBrand::None) {
    out.append(card_brand_name(brand));
    out.push_back(' ');
  }
  out.append("\u2022\u2022\u2022\u2022 ");
  out.append(d, d.size() - 4, 4);
  return out;
}

}  // namespace zu::pass
