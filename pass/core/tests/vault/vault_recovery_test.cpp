#include "zu/pass/vault/recovery.hpp"

#include <gtest/gtest.h>

#include "zu/random.hpp"

namespace zu::pass {
namespace {

SecretBytes counting_secret() {
  SecretBytes s(19);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

// Pinned with Python's base64.b32encode and hashlib.sha256.
constexpr std::string_view kCountingKey = "AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4IB-CES7";

TEST(RecoveryKey, FormatsKnownAnswers) {
  EXPECT_EQ(format_recovery_key(counting_secret()), kCountingKey);
  EXPECT_EQ(format_recovery_key(SecretBytes(19, 0xff)), "7777-7777-7777-7777-7777-7777-7777-7747");
}

TEST(RecoveryKey, RandomSecretsRoundTrip) {
  for (int i = 0; i < 1000; ++i) {
    const SecretBytes secret = random_secret(19);
    const SecretString text = format_recovery_key(secret);
    ASSERT_EQ(text.size(), 39u);
    for (std::size_t k = 0; k < text.size(); ++k) {
      if (k % 5 == 4) {
        ASSERT_EQ(text[k], '-');
      } else {
        ASSERT_TRUE((text[k] >= 'A' && text[k] <= 'Z') || (text[k] >= '2' && text[k] <= '7'));
      }
    }
    auto back = parse_recovery_key(text.view());
    ASSERT_TRUE(back);
    ASSERT_EQ(*back, secret);
  }
}

TEST(RecoveryKey, ForgivingForms) {
  const SecretBytes secret = counting_secret();
  for (const char* typed : {
           "aaaq-eaye-auda-ocaj-bifq-ydio-b4ib-ces7",                // lower case
           "AAAQ EAYE AUDA OCAJ BIFQ YDIO B4IB CES7",                // spaces
           "AAAQEAYEAUDAOCAJBIFQYDIOB4IBCES7",                       // no separators
           "AAAQ-EAYE\nAUDA-OCAJ\r\nBIFQ-YDIO\n B4IB-CES7\n",        // several lines
           "AAAQ.EAYE/AUDA_OCAJ:BIFQ;YDIO*B4IB+CES7",                // other punctuation
           "AAAQ\xE2\x80\x94" "EAYE\xE2\x80\x94" "AUDA-OCAJ-BIFQ-YDIO-B4IB-CES7",  // em dashes
           "AAAQ-EAYE-AUDA-0CAJ-B1FQ-YD10-B4IB-CES7",                // 0 for O, 1 for I
           " aaaq eaye auda ocaj bifq ydio b4ib ces7 ",
       }) {
    auto back = parse_recovery_key(typed);
    ASSERT_TRUE(back) << typed;
    EXPECT_EQ(*back, secret) << typed;
  }
}

TEST(RecoveryKey, EightReadsAsB) {
  // A key that holds a B; typing 8 in its place gives the same secret.
  SecretBytes secret(19, 0);
  for (int i = 0; i < 200; ++i) {
    secret = random_secret(19);
    if (format_recovery_key(secret).view().find('B') != std::string_view::npos) break;
  }
  SecretString text = format_recovery_key(secret);
  std::string typed(text.view());
  ASSERT_NE(typed.find('B'), std::string::npos);
  for (char& c : typed) {
    if (c == 'B') c = '8';
  }
  auto back = parse_recovery_key(typed);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, secret);
}

TEST(RecoveryKey, Refusals) {
  for (const char* bad : {
           "AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4IB-CES",     // 31 characters
           "AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4IB-CES7A",   // 33 characters
           "AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4IB-CES7-AAAQ",
           "AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4IB-CES9",    // 9 is no base32 digit
           "AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4IB-C\xC3\x89S7",  // accented letter
           "AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4IB-CES6",    // check byte does not match
           "BAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4IB-CES7",
           "",
       }) {
    EXPECT_FALSE(parse_recovery_key(bad)) << bad;
  }
}

TEST(RecoveryKey, MostSingleChangesAreCaught) {
  const std::string good(kCountingKey);
  int accepted = 0, tried = 0;
  for (std::size_t i = 0; i < good.size(); ++i) {
    if (good[i] == '-') continue;
    for (char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567")) {
      if (c == good[i]) continue;
      std::string typed = good;
      typed[i] = c;
      ++tried;
      if (parse_recovery_key(typed)) ++accepted;
    }
  }
  // About one change in 256 passes the check byte.
  EXPECT_LT(accepted, tried / 64);
}

TEST(RecoveryKey, FormatStopsOnWrongLength) {
  EXPECT_DEATH(format_recovery_key(SecretBytes(18, 1)), "19 bytes");
}

TEST(RecoveryKeyGroups, CutsIntoPieces) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(recovery_key_groups("abcdefghij", 4), (V{"abcd", "efgh", "ij"}));
  EXPECT_EQ(recovery_key_groups("abcdefgh", 4), (V{"abcd", "efgh"}));
  EXPECT_EQ(recovery_key_groups("", 4), V{});
  EXPECT_EQ(recovery_key_groups("abc", 1), (V{"a", "b", "c"}));
  const std::string text = "abcdefg";
  auto pieces = recovery_key_groups(text, 3);
  EXPECT_EQ(pieces[1].data(), text.data() + 3);  // views into the text
}

}  // namespace
}  // namespace zu::pass
