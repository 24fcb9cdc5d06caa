#include "zu/pass/itemtools/site_match.hpp"

#include <gtest/gtest.h>

#include <set>

#include "zu/pass/itemtools/hosting_suffixes.hpp"

namespace zu::pass {
namespace {

using O = std::optional<std::string>;

TEST(UriHost, Table) {
  struct Case {
    std::string uri;
    O host;
    std::string display;
  };
  const Case cases[] = {
      {"https://www.Example.com:8443/login?x=1", "www.example.com", "example.com"},
      {"Example.COM.", "example.com", "example.com"},
      {"ftp://user:password@files.example.com/a", "files.example.com", "files.example.com"},
      {"http://a@b@example.com", "example.com", "example.com"},
      {"https://[::1]:8080/x", "[::1]", "[::1]"},
      {"http://192.168.1.10:8080", "192.168.1.10", "192.168.1.10"},
      {"androidapp://com.example.app", std::nullopt, "com.example.app"},
      {"androidapp://", std::nullopt, "androidapp://"},
      {"   ", std::nullopt, "   "},
      {"https://[::1", "[::1]", "[::1]"},
      {"www.", "www", "www"},
      {"https://WWW.Ex.com", "www.ex.com", "ex.com"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uri_host(c.uri), c.host) << c.uri;
    EXPECT_EQ(uri_display_host(c.uri), c.display) << c.uri;
  }
  // Only the exact lower-case prefix is an app link.
  EXPECT_EQ(uri_host("AndroidApp://com.x"), "com.x");
  EXPECT_EQ(android_app_package("androidapp://  com.x "), "com.x");
  EXPECT_EQ(android_app_package(" androidapp://com.x"), std::nullopt);
}

TEST(SiteKey, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"mail.example.co.uk", "example.co.uk"},
      {"a.b.example.com", "example.com"},
      {"example.com", "example.com"},
      {"co.uk", "co.uk"},
      {"w.x.github.io", "x.github.io"},
      {"a.b.c.vercel.app", "c.vercel.app"},
      {"10.0.0.1", "10.0.0.1"},
      {"[::1]", "[::1]"},
      {"Example.COM.", "example.com"},
      {"", ""},
  };
  for (const auto& [host, key] : cases) EXPECT_EQ(site_key_of_host(host), key) << host;
}

TEST(TwoLabelSuffixes, NinetyFiveDistinctEndingWithHostingPlatforms) {
  std::set<std::string_view> distinct(TWO_LABEL_SUFFIXES.begin(), TWO_LABEL_SUFFIXES.end());
  EXPECT_EQ(distinct.size(), 95u);
  EXPECT_EQ(TWO_LABEL_SUFFIXES.front(), "co.uk");
  EXPECT_EQ(TWO_LABEL_SUFFIXES[82], "com.ru");
  for (std::size_t i = 0; i < kHostingPlatformSuffixes.size(); ++i) {
    EXPECT_EQ(TWO_LABEL_SUFFIXES[83 + i], kHostingPlatformSuffixes[i]);
    EXPECT_EQ(std::count(kHostingPlatformSuffixes[i].begin(), kHostingPlatformSuffixes[i].end(), '.'), 1);
  }
}

struct MatchCase {
  const char* saved;
  const char* page;
  bool match;
};

class UriMatchesPage : public ::testing::TestWithParam<MatchCase> {};

TEST_P(UriMatchesPage, Table) {
  EXPECT_EQ(uri_matches_page(GetParam().saved, GetParam().page), GetParam().match)
      << GetParam().saved << " on " << GetParam().page;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UriMatchesPage,
    ::testing::Values(MatchCase{"https://login.example.com", "https://www.example.com/path", true},
                      MatchCase{"https://example.com", "http://example.com", false},
                      MatchCase{"HTTPS://example.com", "http://example.com", false},
                      MatchCase{"http://example.com", "https://example.com", true},
                      MatchCase{"example.com", "http://example.com", true},
                      MatchCase{"https://shop.example.co.uk", "https://example.co.uk", true},
                      MatchCase{"https://a.example.co.uk", "https://b.other.co.uk", false},
                      MatchCase{"https://10.0.0.1", "https://10.0.0.2", false},
                      MatchCase{"https://10.0.0.1:8080", "http://10.0.0.1/x", false},
                      MatchCase{"androidapp://com.example.app", "https://example.app", false},
                      MatchCase{"https://alice.github.io", "https://bob.github.io", false},
                      MatchCase{"https://[::1]:1", "https://[::1]:2/", true},
                      MatchCase{"", "https://example.com", false}));

TEST(SiteHostEqual, AddressLiteralsWhole) {
  EXPECT_TRUE(site_host_equal("10.0.0.1:1", "https://10.0.0.1"));
  EXPECT_FALSE(site_host_equal("10.0.0.1", "example.com"));
}

TEST(SiteNameFromUri, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://accounts.example.com/login", "Example"},
      {"com.example.app", "Example"},
      {"io.example.client", "Example"},
      {"de.news.example.com", "News"},
      {"me.example", "Example"},
      {"https://192.168.1.1/admin", "192.168.1.1"},
      {"", ""},
      {"https://\xC3\xA9t\xC3\xA9.fr", "\xC3\x89t\xC3\xA9"},
      {"https://stra\xC3\x9F" "e.de", "Stra\xC3\x9F" "e"},
      {"https://\xC3\x9F" "x.de", "SSx"},
      {"news.example.com", "Example"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(site_name_from_uri(in), want) << in;
}

TEST(NormalizeLoginUri, Table) {
  EXPECT_EQ(normalize_login_uri("  example.com/login "), "https://example.com/login");
  EXPECT_EQ(normalize_login_uri("http://example.com"), "http://example.com");
  EXPECT_EQ(normalize_login_uri("androidapp://com.example.app"), std::nullopt);
  EXPECT_EQ(normalize_login_uri("   "), std::nullopt);
}

VaultItem login_item(std::string_view user, std::initializer_list<const char*> uris) {
  VaultItem item;
  item.type = ItemType::Login;
  item.login = LoginData{};
  item.login->username = SecretString(user);
  for (auto u : uris) item.login->uris.emplace_back(std::string_view(u));
  return item;
}

TEST(LoginItemMatchesUrl, Table) {
  const auto alice = login_item("alice", {"androidapp://com.example", "https://example.com"});
  EXPECT_TRUE(login_item_matches_url(alice, "https://www.example.com", "Alice"));
  EXPECT_FALSE(login_item_matches_url(alice, "https://other.com", "alice"));
  EXPECT_FALSE(login_item_matches_url(alice, "http://example.com", "alice"));
  EXPECT_FALSE(login_item_matches_url(login_item("alice", {"androidapp://example.com"}), "https://example.com", "alice"));
  EXPECT_FALSE(login_item_matches_url(login_item("", {"https://example.com"}), "https://example.com", ""));
  EXPECT_FALSE(login_item_matches_url(login_item("\xC3\xA9ve", {"https://example.com"}), "https://example.com",
                                      "\xC3\x89ve"));
  auto note = alice;
  note.type = ItemType::Note;
  EXPECT_FALSE(login_item_matches_url(note, "https://example.com", "alice"));
  auto bodiless = alice;
  bodiless.login.reset();
  EXPECT_FALSE(login_item_matches_url(bodiless, "https://example.com", "alice"));
}

}  // namespace
}  // namespace zu::pass
