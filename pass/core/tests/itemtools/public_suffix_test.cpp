#include "zu/pass/itemtools/public_suffix.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zu::pass {
namespace {

using O = std::optional<std::string>;

TEST(NormalizeDomainName, Table) {
  const std::pair<std::string, O> cases[] = {
      {" Example.COM. ", "example.com"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"...", std::nullopt},
      {".example.com", std::nullopt},
      {"a..b", std::nullopt},
      {"_dmarc.example.com", std::nullopt},
      {"192.168.0.1", "192.168.0.1"},
      {"[::1]", std::nullopt},
      {"ex-ample.-com-", "ex-ample.-com-"},
      {"b\xC3\xBC" "cher.de", std::nullopt},
      {"\xC2\xA0host\xE2\x80\x83", "host"},
      {std::string(63, 'a') + ".com", std::string(63, 'a') + ".com"},
      {std::string(64, 'a') + ".com", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_domain_name(in), want) << in;
  std::string n253;
  while (n253.size() < 253) n253 += "abcdefghi.";
  n253.resize(253);
  if (n253.back() == '.') n253.back() = 'x';
  ASSERT_EQ(n253.size(), 253u);
  EXPECT_EQ(normalize_domain_name(n253), n253);
  EXPECT_EQ(normalize_domain_name(n253 + "x"), std::nullopt);
}

struct SuffixCase {
  const char* host;
  O suffix;
  O registrable;
};

class PublicSuffixTable : public ::testing::TestWithParam<SuffixCase> {};

TEST_P(PublicSuffixTable, SuffixAndRegistrable) {
  EXPECT_EQ(psl_public_suffix(GetParam().host), GetParam().suffix) << GetParam().host;
  EXPECT_EQ(psl_registrable_domain(GetParam().host), GetParam().registrable) << GetParam().host;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PublicSuffixTable,
    ::testing::Values(SuffixCase{"www.ck", "ck", "www.ck"}, SuffixCase{"foo.ck", "foo.ck", std::nullopt},
                      SuffixCase{"bar.foo.ck", "foo.ck", "bar.foo.ck"}, SuffixCase{"ck", "ck", std::nullopt},
                      SuffixCase{"a.b.example.co.uk", "co.uk", "example.co.uk"},
                      SuffixCase{"co.uk", "co.uk", std::nullopt},
                      SuffixCase{"city.kawasaki.jp", "kawasaki.jp", "city.kawasaki.jp"},
                      SuffixCase{"localhost", "localhost", std::nullopt},
                      SuffixCase{"192.168.0.1", "1", std::nullopt},
                      SuffixCase{"Sub.Example.COM.", "com", "example.com"},
                      SuffixCase{"a_b.com", std::nullopt, std::nullopt}));

// A name one label below a private-section rule behaves like one below an ICANN rule.
TEST(PublicSuffix, PrivateSectionRulesCount) {
  EXPECT_EQ(psl_public_suffix("user.github.io"), "github.io");
  EXPECT_EQ(psl_registrable_domain("www.user.github.io"), "user.github.io");
}

TEST(PublicSuffix, ParsingRulesOnASmallList) {
  const auto rules = parse_public_suffix_list(
      "// comment\r\n  CO.UK  trailing words\n*.ck\n!www.ck\n\n//x\n/notcomment\n*\n  \t\nexample\r\n");
  EXPECT_TRUE(rules.normal.contains("co.uk"));
  EXPECT_TRUE(rules.normal.contains("example"));
  EXPECT_TRUE(rules.normal.contains("/notcomment"));
  EXPECT_TRUE(rules.normal.contains("*"));
  EXPECT_TRUE(rules.wildcard.contains("ck"));
  EXPECT_TRUE(rules.exception.contains("www.ck"));
  EXPECT_EQ(rules.normal.size() + rules.wildcard.size() + rules.exception.size(), 6u);
  // At equal length: exception before normal before wildcard.
  PublicSuffixRules tie;
  tie.normal = {"a.b"};
  tie.wildcard = {"b"};
  tie.exception = {"a.b"};
  EXPECT_EQ(psl_public_suffix(tie, "x.a.b"), "b");
  tie.exception.clear();
  EXPECT_EQ(psl_public_suffix(tie, "x.a.b"), "a.b");
}

TEST(PublicSuffix, EmbeddedListIsTheDistributionsText) {
  const auto text = public_suffix_list_text();
  EXPECT_NE(text.find("===BEGIN ICANN DOMAINS==="), std::string_view::npos);
  EXPECT_NE(text.find("===BEGIN PRIVATE DOMAINS==="), std::string_view::npos);
  const auto& rules = public_suffix_rules();
  EXPECT_TRUE(rules.normal.contains("com"));
  EXPECT_FALSE(rules.exception.empty());
  EXPECT_FALSE(rules.wildcard.empty());
}

TEST(PublicSuffix, FirstUseFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<O> results(8);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] { results[i] = psl_registrable_domain("a.b.example.co.uk"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "example.co.uk");
}

struct RpCase {
  const char* rp;
  const char* host;
  bool valid;
};

class RpIdValid : public ::testing::TestWithParam<RpCase> {};

TEST_P(RpIdValid, Table) {
  EXPECT_EQ(is_rp_id_valid_for_host(GetParam().rp, GetParam().host), GetParam().valid)
      << GetParam().rp << " for " << GetParam().host;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RpIdValid,
    ::testing::Values(RpCase{"example.com", "login.example.com", true}, RpCase{"example.com", "example.com", true},
                      RpCase{"example.com", "badexample.com", false},
                      RpCase{"login.example.com", "example.com", false}, RpCase{"co.uk", "example.co.uk", false},
                      RpCase{"localhost", "localhost", true}, RpCase{"localhost", "app.localhost", false},
                      RpCase{"app.localhost", "app.localhost", true}, RpCase{"127.0.0.1", "127.0.0.1", false},
                      RpCase{"EXAMPLE.com.", " Login.Example.COM", true}, RpCase{"::1", "::1", false},
                      RpCase{"example.com", "[::1]", false}, RpCase{"", "example.com", false}));

TEST(IpAddressText, Forms) {
  for (const char* yes : {"1.2.3.4", "255.255.255.255", "::1", "[::1]", "2001:db8::1", "::ffff:1.2.3.4"}) {
    EXPECT_TRUE(is_ip_address_text(yes)) << yes;
  }
  for (const char* no : {"256.1.1.1", "01.2.3.4", "1.2.3", "1.2.3.4.5", "example.com", "1.2.3.", ""}) {
    EXPECT_FALSE(is_ip_address_text(no)) << no;
  }
}

struct OriginCase {
  const char* origin;
  std::optional<WebOrigin> want;
};

class UrlHostLowercase : public ::testing::TestWithParam<OriginCase> {};

TEST_P(UrlHostLowercase, Table) { EXPECT_EQ(url_host_lowercase(GetParam().origin), GetParam().want) << GetParam().origin; }

INSTANTIATE_TEST_SUITE_P(
    Table, UrlHostLowercase,
    ::testing::Values(OriginCase{"HTTPS://Example.COM", WebOrigin{"https", "example.com"}},
                      OriginCase{"https://example.com:8443", WebOrigin{"https", "example.com"}},
                      OriginCase{"https://example.com.", WebOrigin{"https", "example.com"}},
                      OriginCase{"https://example.com/", std::nullopt},
                      OriginCase{"https://example.com?q=1", std::nullopt},
                      OriginCase{"https://example.com#f", std::nullopt},
                      OriginCase{"https://user@example.com", std::nullopt},
                      OriginCase{"https://[::1]", std::nullopt},
                      OriginCase{"https://example.com:", std::nullopt},
                      OriginCase{"https://example.com:8a", std::nullopt},
                      OriginCase{"https://", std::nullopt},
                      OriginCase{"example.com", std::nullopt},
                      OriginCase{"http://localhost", WebOrigin{"http", "localhost"}},
                      OriginCase{"http://localhost:3000", WebOrigin{"http", "localhost"}},
                      OriginCase{"http://app.localhost", WebOrigin{"http", "app.localhost"}},
                      OriginCase{"http://example.com", std::nullopt},
                      OriginCase{"http://notlocalhost", std::nullopt},
                      OriginCase{"ftp://example.com", std::nullopt},
                      OriginCase{"https://exa_mple.com", std::nullopt},
                      OriginCase{"https://a..b", std::nullopt}));

TEST(UrlHostLowercase, LabelAndNameLengths) {
  const std::string l63(63, 'a'), l64(64, 'a');
  EXPECT_TRUE(url_host_lowercase("https://" + l63 + ".com"));
  EXPECT_FALSE(url_host_lowercase("https://" + l64 + ".com"));
  std::string long_name;
  while (long_name.size() < 254) long_name += "a.";
  long_name.resize(254);
  long_name.back() = 'a';
  EXPECT_FALSE(url_host_lowercase("https://" + long_name));
}

}  // namespace
}  // namespace zu::pass
