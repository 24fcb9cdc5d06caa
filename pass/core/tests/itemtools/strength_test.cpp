#include "zu/pass/itemtools/strength.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zu::pass {
namespace {

TEST(PasswordStrength, Scores) {
  EXPECT_EQ(password_strength_score("", {}), (StrengthScore{0, 0.0}));
  EXPECT_LE(password_strength_score("password", {}).score, 1);
  const auto strong = password_strength_score("q8#Vz!t2Lw$9rNp@4Ks&", {});
  EXPECT_EQ(strong.score, 4);
  EXPECT_GT(strong.guesses_log10, 10.0);
  // The user's own words are known to an attacker.
  const std::string_view inputs[] = {"zorbaxquil"};
  EXPECT_LT(password_strength_score("zorbaxquil", inputs).guesses_log10,
            password_strength_score("zorbaxquil", {}).guesses_log10);
}

TEST(PasswordStrength, JudgesFirstHundredCharacters) {
  const std::string head = "Tr0ub4dor&3-horse-battery-staple-correct-" + std::string(59, 'x');
  ASSERT_EQ(head.size(), 100u);
  const auto a = password_strength_score(head + std::string(50, 'Q'), {});
  const auto b = password_strength_score(head + "completely different tail 12345!#$%^&*()_+=-abcdefg", {});
  EXPECT_EQ(a, password_strength_score(head, {}));
  EXPECT_EQ(a, b);
  // Characters, not bytes: 100 two-byte characters then more.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += (i % 2) ? "\xC3\xA9" : "\xC3\xB1";
  EXPECT_EQ(password_strength_score(wide + "zzzz", {}), password_strength_score(wide, {}));
}

}  // namespace
}  // namespace zu::pass
