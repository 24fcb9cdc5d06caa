// Password strength through zxcvbn.
#include "zu/pass/itemtools/strength.hpp"

#include <zxcvbn.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "zu/secret.hpp"
#include "zu/unicode.hpp"

namespace zu::pass {
namespace {

// Bounds the work of the matcher; a longer password is judged by its beginning alone.
constexpr std::size_t kStrengthChars = 100;

}  // namespace

StrengthScore password_strength_score(std::string_view password, std::span<const std::string_view> user_inputs) {
  if (password.empty()) return {0, 0.0};
  const SecretString judged(utf8_prefix(password, kStrengthChars));
  std::vector<std::string> words;
  words.reserve(user_inputs.size());
  for (auto w : user_inputs) {
    if (!w.empty()) words.emplace_back(w);
  }
  // Holds pointers into words, which must not change until the match is done. The null pointer
  // marks the end of the list.
  std::vector<const char*> dict;
  dict.reserve(words.size() + 1);
  for (const auto& w : words) dict.push_back(w.c_str());
  dict.push_back(nullptr);
  const double bits = ZxcvbnMatch(judged.c_str(), dict.data(), nullptr);
  // The matcher returns bits, which become a power of ten: 20 bits are about 6.02, score 2, and 40
  // bits about 12.04, score 4.
  const double log10_guesses = std::max(0.0, bits * std::log10(2.0));
  std::uint8_t score = 4;
  if (log10_guesses < 3) score = 0;
  else if (log10_guesses < 6) score = 1;
  else if (log10_guesses < 8) score = 2;
  else if (log10_guesses < 10) score = 3;
  // These are plain strings, so their copies of the user inputs are wiped by hand.
  for (auto& w : words) secure_wipe(w.data(), w.size());
  return {score, log10_guesses};
}

}  // namespace zu::pass
