// Password strength estimate: zxcvbn's entropy as log10 guesses, mapped to a
// score with the usual 10^3/10^6/10^8/10^10 thresholds. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zu::pass {

struct StrengthScore {
  std::uint8_t score = 0;  // 0 weakest .. 4 strongest
  double guesses_log10 = 0;
  friend bool operator==(const StrengthScore&, const StrengthScore&) = default;
};

// Judges the first 100 characters; user inputs are words an attacker knows.
StrengthScore password_strength_score(std::string_view password,
                                      std::span<const std::string_view> user_inputs = {});

}  // namespace zu::pass
