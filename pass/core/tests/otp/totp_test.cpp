#include "zu/pass/otp/totp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zu::pass {
namespace {

constexpr std::string_view kSha1Secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // "12345678901234567890"
constexpr std::string_view kSha256Secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA";
constexpr std::string_view kSha512Secret =
    "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNA";

std::string bytes_text(const SecretBytes& b) { return std::string(as_view(b)); }

TotpParams must_parse(std::string_view setting) {
  auto p = parse_otp_uri(setting);
  EXPECT_TRUE(p.has_value()) << setting;
  return p.value_or(TotpParams{});
}

// RFC 6238 appendix B, each written as the URI a user would paste.
TEST(TotpVectors, Rfc6238AppendixB) {
  struct Row {
    std::int64_t seconds;
    const char* sha1;
    const char* sha256;
    const char* sha512;
  };
  const Row rows[] = {
      {59, "94287082", "46119246", "90693936"},
      {1111111109, "07081804", "68084774", "25091201"},
      {1111111111, "14050471", "67062674", "99943326"},
      {1234567890, "89005924", "91819424", "93441116"},
      {2000000000, "69279037", "90698825", "38618901"},
      {20000000000, "65353130", "77737706", "47863826"},
  };
  const TotpParams sha1 =
      must_parse("otpauth://totp/ACME:alice?secret=" + std::string(kSha1Secret) + "&algorithm=SHA1&digits=8");
  const TotpParams sha256 = must_parse("otpauth://totp/ACME:alice?secret=" + std::string(kSha256Secret) +
                                       "&algorithm=SHA256&digits=8");
  const TotpParams sha512 = must_parse("otpauth://totp/ACME:alice?secret=" + std::string(kSha512Secret) +
                                       "&algorithm=SHA512&digits=8&period=30");
  EXPECT_EQ(sha256.algorithm, "SHA256");
  EXPECT_EQ(sha512.algorithm, "SHA512");
  EXPECT_EQ(sha512.secret.size(), 64u);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.seconds);
    EXPECT_EQ(totp_code_at_millis(sha1, r.seconds * 1000), r.sha1);
    EXPECT_EQ(totp_code_at_millis(sha256, r.seconds * 1000), r.sha256);
    EXPECT_EQ(totp_code_at_millis(sha512, r.seconds * 1000), r.sha512);
    // Milliseconds inside the same second change nothing.
    EXPECT_EQ(totp_code_at_millis(sha1, r.seconds * 1000 + 999), r.sha1);
  }
}

TEST(TotpVectors, Rfc4226AppendixD) {
  const char* expected[] = {"755224", "287082", "359152", "969429", "338314",
                            "254676", "287922", "162583", "399871", "520489"};
  const TotpParams p = must_parse(kSha1Secret);
  EXPECT_EQ(bytes_text(p.secret), "12345678901234567890");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(totp_code(p, i), expected[i]) << i;
}

// Values computed independently with Python's hmac module.
TEST(TotpVectors, KeysAndWidthsBeyondTheRfcs) {
  TotpParams empty_key;
  EXPECT_EQ(totp_code(empty_key, 1), "812658");

  TotpParams long_sha512;  // a key longer than the 128-byte block is hashed first
  long_sha512.secret = SecretBytes(200, 'x');
  long_sha512.algorithm = "SHA512";
  EXPECT_EQ(totp_code(long_sha512, 1), "838620");

  TotpParams ten;  // ten digits: never reduced
  ten.secret = SecretBytes(100, 'x');
  ten.algorithm = "sha256";  // upper-cased before choosing
  ten.digits = 10;
  EXPECT_EQ(totp_code(ten, 1), "1950599202");

  TotpParams rfc = must_parse(kSha1Secret);
  rfc.digits = 10;
  EXPECT_EQ(totp_code(rfc, 1), "1094287082");
  rfc.digits = 6;
  EXPECT_EQ(totp_code(rfc, -1), "094451");  // counter written in two's complement
}

TEST(TotpVectors, SteamCodes) {
  // Python oracle over the same secret and times.
  const TotpParams p = must_parse("steam://" + std::string(kSha1Secret));
  EXPECT_TRUE(p.steam);
  EXPECT_EQ(p.digits, 5u);
  EXPECT_EQ(p.issuer, "Steam");
  EXPECT_EQ(totp_code_at_millis(p, 1111111111000), "5PP3V");
  EXPECT_EQ(totp_code_at_millis(p, 59000), "PV9M4");

  // One base32 character: an empty key, which the Steam form accepts.
  const TotpParams one = must_parse("steam://A");
  EXPECT_TRUE(one.secret.empty());
  EXPECT_EQ(totp_code_at_millis(one, 1111111111000), "C6MXN");

  for (std::int64_t t = 0; t < 200; ++t) {
    const SecretString code = totp_code(p, t);
    ASSERT_EQ(code.size(), 5u);
    for (char c : code.view()) EXPECT_NE(kSteamAlphabet.find(c), std::string_view::npos) << code.view();
  }
}

TEST(TotpVectors, SteamFirstCharacterIsValueModTwentySix) {
  // Counter 0 of the RFC 4226 key truncates to 1284755224 (RFC 4226 appendix D).
  const TotpParams p = must_parse("steam://" + std::string(kSha1Secret));
  EXPECT_EQ(totp_code(p, 0).view()[0], kSteamAlphabet[1284755224u % 26]);
}

TEST(TotpBase32, WhiteSpaceAndPaddingRules) {
  const std::string plain = "GEZDGNBVGY3TQOJQ";
  const std::vector<std::string> same = {
      "GEZD GNBV GY3T QOJQ", "GEZD-GNBV-GY3T-QOJQ", "gezdgnbvgy3tqojq", "GEZDGNBVGY3TQOJQ====",
      "\tGEZDGNBVGY3TQOJQ\n", "GEZD\tGNBV\nGY3T QOJQ", "Gezd-gnbv gy3t=qojq",
  };
  const auto expected = decode_base32_secret(plain);
  ASSERT_TRUE(expected);
  EXPECT_EQ(bytes_text(*expected), "1234567890");
  for (const auto& s : same) {
    const auto got = decode_base32_secret(s);
    ASSERT_TRUE(got) << s;
    EXPECT_EQ(*got, *expected) << s;
  }
  const std::vector<std::string> invalid = {
      "GEZD\rGNBV",  // a carriage return is not removed
      "GEZD\u00a0GNBV",  // nor is any other white space
      "GEZD1GNB",    // 1 is not in the alphabet
      "GEZD_GNB",    //
      "",            //
      " -= \t",      // nothing left
  };
  for (const auto& s : invalid) EXPECT_FALSE(decode_base32_secret(s)) << s;
  // A single character decodes to nothing, and leftover bits are not checked.
  const auto one = decode_base32_secret("A");
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->empty());
  EXPECT_EQ(bytes_text(*decode_base32_secret("MF")), "a");
  EXPECT_EQ(bytes_text(*decode_base32_secret("MH")), "a");
}

TEST(TotpBase32, FullUpperCaseMapping) {
  // U+0131 (dotless i) upper-cases to I, U+017F (long s) to S.
  const auto got = decode_base32_secret("\u0131\u017f");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *decode_base32_secret("IS"));
}

TEST(TotpSetting, BareSecret) {
  const TotpParams p = must_parse("  \u3000gezd gnbv gy3t qojq\u2003 ");
  EXPECT_EQ(bytes_text(p.secret), "1234567890");
  EXPECT_EQ(p.algorithm, "SHA1");
  EXPECT_EQ(p.digits, 6u);
  EXPECT_EQ(p.period, 30u);
  EXPECT_FALSE(p.steam);
  EXPECT_TRUE(p.issuer.empty());
  EXPECT_TRUE(p.account.empty());
  EXPECT_FALSE(parse_otp_uri("A"));  // decodes to no bytes
  EXPECT_FALSE(parse_otp_uri("GEZD\rGNBV"));
  EXPECT_FALSE(parse_otp_uri(""));
  EXPECT_FALSE(parse_otp_uri(" \t\n"));
}

TEST(TotpSetting, PrefixesAndKind) {
  const std::string q = "?secret=" + std::string(kSha1Secret);
  EXPECT_TRUE(parse_otp_uri("OTPAUTH://TOTP/x" + q));
  EXPECT_TRUE(parse_otp_uri("OtpAuth://ToTp/x" + q));
  EXPECT_TRUE(parse_otp_uri("STEAM://" + std::string(kSha1Secret))->steam);
  EXPECT_FALSE(parse_otp_uri("otpauth://hotp/x" + q + "&counter=1"));
  EXPECT_FALSE(parse_otp_uri("otpauth://totp" + q));  // the kind runs into the query
  EXPECT_FALSE(parse_otp_uri("otpauth://totp/x"));    // no parameters
  EXPECT_FALSE(parse_otp_uri("otpauth://totp/x?issuer=a"));
  EXPECT_FALSE(parse_otp_uri("otpauth://totp/x?secret=A"));   // empty secret
  EXPECT_FALSE(parse_otp_uri("otpauth://totp/x?secret=1"));   // not base32
  EXPECT_FALSE(parse_otp_uri("steam://1"));
  const TotpParams empty_label = must_parse("otpauth://totp/" + q);
  EXPECT_TRUE(empty_label.account.empty());
  EXPECT_TRUE(empty_label.issuer.empty());
}

TEST(TotpSetting, QueryParameters) {
  // Keys ignore case; the later secret wins; a piece without "=" is skipped.
  const TotpParams p = must_parse("otpauth://totp/x?SECRET=MFRGG&Secret=GEZDGNBVGY3TQOJQ&junk&&ALGORITHM=sha256");
  EXPECT_EQ(bytes_text(p.secret), "1234567890");
  EXPECT_EQ(p.algorithm, "SHA256");
  // Later "?" belong to the query.
  const TotpParams p2 = must_parse("otpauth://totp/x?a=b?c&secret=GEZDGNBVGY3TQOJQ");
  EXPECT_EQ(bytes_text(p2.secret), "1234567890");
  // Escaped keys are decoded before they are compared.
  const TotpParams p3 = must_parse("otpauth://totp/x?%73ecret=GEZDGNBVGY3TQOJQ");
  EXPECT_EQ(bytes_text(p3.secret), "1234567890");
}

TEST(TotpSetting, DigitsPeriodAndAlgorithm) {
  const std::string base = "otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ";
  struct Row {
    const char* param;
    std::uint32_t digits;
    std::uint32_t period;
    const char* algorithm;
  };
  const Row rows[] = {
      {"&digits=8", 8, 30, "SHA1"},       {"&digits=%2B8", 8, 30, "SHA1"},
      {"&digits=+8", 8, 30, "SHA1"},      {"&digits=08", 8, 30, "SHA1"},
      {"&digits=10", 10, 30, "SHA1"},     {"&digits=6", 6, 30, "SHA1"},
      {"&digits=5", 6, 30, "SHA1"},       {"&digits=11", 6, 30, "SHA1"},
      {"&digits=-8", 6, 30, "SHA1"},      {"&digits=%208", 6, 30, "SHA1"},
      {"&digits=8%20", 6, 30, "SHA1"},    {"&digits=", 6, 30, "SHA1"},
      {"&digits=+", 6, 30, "SHA1"},       {"&digits=4294967304", 6, 30, "SHA1"},
      {"&period=300", 6, 300, "SHA1"},    {"&period=1", 6, 1, "SHA1"},
      {"&period=0", 6, 30, "SHA1"},       {"&period=301", 6, 30, "SHA1"},
      {"&period=60.0", 6, 30, "SHA1"},    {"&algorithm=sha256", 6, 30, "SHA256"},
      {"&algorithm=Sha512", 6, 30, "SHA512"}, {"&algorithm=SHA-256", 6, 30, "SHA1"},
      {"&algorithm=MD5", 6, 30, "SHA1"},  {"&algorithm=%C5%BFha1", 6, 30, "SHA1"},
      {"&algorithm=", 6, 30, "SHA1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.param);
    const TotpParams p = must_parse(base + r.param);
    EXPECT_EQ(p.digits, r.digits);
    EXPECT_EQ(p.period, r.period);
    EXPECT_EQ(p.algorithm, r.algorithm);
    EXPECT_EQ(totp_code(p, 1).size(), r.digits);
  }
}

TEST(TotpSetting, IssuerAndAccount) {
  const std::string s = "&secret=GEZDGNBVGY3TQOJQ";
  struct Row {
    std::string uri;
    const char* issuer;
    const char* account;
  };
  const Row rows[] = {
      {"otpauth://totp/ACME%20Co:alice@example.com?x=1" + s, "ACME Co", "alice@example.com"},
      {"otpauth://totp/ACME%3Aalice?x=1" + s, "ACME", "alice"},
      {"otpauth://totp/%20ACME%20:%20alice%20?x=1" + s, "ACME", "alice"},
      {"otpauth://totp/ACME:alice?issuer=Other" + s, "Other", "alice"},
      {"otpauth://totp/ACME:alice?issuer=%20%20" + s, "ACME", "alice"},
      {"otpauth://totp/ACME:alice?issuer=%20New%20" + s, "New", "alice"},
      {"otpauth://totp/alice?x=1" + s, "", "alice"},
      {"otpauth://totp/alice?issuer=ACME" + s, "ACME", "alice"},
      {"otpauth://totp/a:b:c?x=1" + s, "a", "b:c"},
      {"otpauth://totp/a+b:c+d?x=1" + s, "a+b", "c+d"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.uri);
    const TotpParams p = must_parse(r.uri);
    EXPECT_EQ(p.issuer, r.issuer);
    EXPECT_EQ(p.account, r.account);
  }
}

TEST(TotpSetting, SteamEncoderNeedsSteamIssuer) {
  const std::string s = "secret=GEZDGNBVGY3TQOJQ";
  struct Row {
    std::string uri;
    bool steam;
  };
  const Row rows[] = {
      {"otpauth://totp/Steam:me?encoder=steam&" + s, true},
      {"otpauth://totp/me?issuer=STEAM&encoder=Steam&" + s, true},
      {"otpauth://totp/sTeAm:me?ENCODER=STEAM&" + s, true},
      {"otpauth://totp/Valve:me?encoder=steam&" + s, false},
      {"otpauth://totp/Steam:me?" + s, false},
      {"otpauth://totp/Steam:me?encoder=other&" + s, false},
      {"otpauth://totp/Steam%20:me?encoder=steam&" + s, true},  // the label issuer is trimmed
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.uri);
    const TotpParams p = must_parse(r.uri + "&digits=8&period=60");
    EXPECT_EQ(p.steam, r.steam);
    EXPECT_EQ(p.digits, r.steam ? 5u : 8u);
    EXPECT_EQ(p.period, 60u);  // stays as read
    EXPECT_EQ(totp_code(p, 7).size(), r.steam ? 5u : 8u);
  }
}

TEST(TotpUriComponent, PercentDecoding) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"a+b", "a+b"},
      {"100%", "100%"},
      {"%zz", "%zz"},
      {"%4", "%4"},
      {"%41%62", "Ab"},
      {"%c3%A9", "\u00e9"},
      {"%FF", "\ufffd"},
      {"x%FFy", "x\ufffdy"},
      {"%E2%82", "\ufffd"},        // a truncated sequence is one replacement
      {"%E2%82%AC", "\u20ac"},
      {"%C0%AF", "\ufffd\ufffd"},  // an overlong form: two
      {"%ED%A0%80", "\ufffd\ufffd\ufffd"},  // a surrogate: three
      {"%25", "%"},
      {"%2541", "%41"},            // decoded once only
      {"", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(decode_otp_uri_component(r.in), r.out) << r.in;
}

TEST(TotpCurrentCodes, RowsAndRemainingSeconds) {
  VaultItem item;
  item.id = "id-1";
  item.name = SecretString("Example");
  item.login.emplace();
  item.login->username = SecretString("alice");
  item.login->totp = SecretString("otpauth://totp/ACME:bob?secret=" + std::string(kSha1Secret));

  const auto at_59999 = totp_code_now_from_setting(item, 59'999);
  ASSERT_TRUE(at_59999);
  EXPECT_EQ(at_59999->id, "id-1");
  EXPECT_EQ(at_59999->name, "Example");
  EXPECT_EQ(at_59999->account, "alice");  // the login's user name, not the label's
  EXPECT_EQ(at_59999->remaining, 1u);
  EXPECT_EQ(at_59999->period, 30u);
  EXPECT_EQ(at_59999->code, "287082");  // counter 1

  const auto at_60000 = totp_code_now_from_setting(item, 60'000);
  ASSERT_TRUE(at_60000);
  EXPECT_EQ(at_60000->remaining, 30u);
  EXPECT_EQ(at_60000->code, "359152");  // counter 2

  // Before the epoch the counter rounds down and remaining stays in 1..period.
  const auto before = totp_code_now_from_setting(item, -1'000);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->remaining, 1u);
  EXPECT_EQ(before->code, totp_code(must_parse(kSha1Secret), -1));

  const json::SecretValue v = totp_entry_to_value(*at_60000);
  EXPECT_EQ(json::write(v),
            R"({"account":"alice","code":"359152","id":"id-1","name":"Example","period":30,"remaining":30})");

  VaultItem no_login = item;
  no_login.login.reset();
  EXPECT_FALSE(totp_code_now_from_setting(no_login, 0));
  VaultItem bad = item;
  bad.login->totp = SecretString("not a secret!");
  EXPECT_FALSE(totp_code_now_from_setting(bad, 0));
}

TEST(TotpCurrentCodes, MillisTruncateTowardZeroThenFloor) {
  TotpParams p = must_parse(kSha1Secret);
  // -999 ms truncates to second 0 (counter 0); -1000 ms is second -1 (counter -1).
  EXPECT_EQ(totp_code_at_millis(p, -999), totp_code(p, 0));
  EXPECT_EQ(totp_code_at_millis(p, -1000), totp_code(p, -1));
  p.period = 0;  // not produced by the parser; taken as 30
  EXPECT_EQ(totp_code_at_millis(p, 30'000), totp_code(p, 1));
}

}  // namespace
}  // namespace zu::pass
