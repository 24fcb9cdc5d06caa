// Payment-card checks on a card number kept as free text: only its ASCII
// digits count. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zu::pass {

// In this order (callers index display names by it); None last.
enum class CardBrand : std::uint8_t {
  Visa,
  Mastercard,
  AmericanExpress,
  Discover,
  DinersClub,
  Jcb,
  UnionPay,
  Maestro,
  Mir,
  None,
};

// "Visa", ..., "Mir"; empty for None.
std::string_view card_brand_name(CardBrand brand) noexcept;

std::string card_digits(std::string_view number);
bool luhn_valid(std::string_view number);
CardBrand card_brand(std::string_view number);
std::string format_card_number(std::string_view number);
// "<Brand> •••• 1234"; empty for three digits or fewer.
std::string card_summary(std::string_view number);
// The integer of the first n digits of `digits`, or none with fewer than n.
std::optional<std::uint64_t> parse_card_prefix_number(std::string_view digits, std::size_t n);

}  // namespace zu::pass
