// The one URL parser: what it gives for the addresses the programs read, what
// it refuses (user information above all), and the loopback rule.
#include "zu/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zu {
namespace {

Url url(std::string scheme, std::string host, std::uint16_t port, bool written, std::string path,
        std::optional<std::string> query = std::nullopt, std::optional<std::string> fragment = std::nullopt) {
  return Url{std::move(scheme), std::move(host), port, written, std::move(path), std::move(query), std::move(fragment)};
}

// Each address is parsed and the whole result compared at once, so a case fixes the parts it does
// not mention too.
TEST(Url, Accepted) {
  struct Case {
    std::string text;
    Url want;
  };
  const Case cases[] = {
      {"http://localhost:1460/", url("http", "localhost", 1460, true, "/")},
      {"https://example.com", url("https", "example.com", 443, false, "/")},
      {"http://example.com", url("http", "example.com", 80, false, "/")},
      {"wss://relay.example/desk/v1", url("wss", "relay.example", 443, false, "/desk/v1")},
      {"ws://relay.example:8080/ws?room=1&x=2#f", url("ws", "relay.example", 8080, true, "/ws", "room=1&x=2", "f")},
      {"ftp://files.example", url("ftp", "files.example", 21, false, "/")},
      {"zu://localhost/index.html", url("zu", "localhost", 0, false, "/index.html")},
      // a port equal to the default still counts as written
      {"http://h:80/", url("http", "h", 80, true, "/")},
      {"wss://h:0", url("wss", "h", 0, true, "/")},
      {"wss://h:000080", url("wss", "h", 80, true, "/")},
      {"wss://h:65535", url("wss", "h", 65535, true, "/")},
      // an empty port is no port
      {"http://h:/x", url("http", "h", 80, false, "/x")},
      {"wss://[::1]:9000/desk", url("wss", "[::1]", 9000, true, "/desk")},
      {"ws://[2001:db8::1]", url("ws", "[2001:db8::1]", 80, false, "/")},
      // the scheme is lower-cased, the host kept, IPv4 forms written out
      {"HTTPS://Example.COM/A", url("https", "Example.COM", 443, false, "/A")},
      {"http://127.1/", url("http", "127.0.0.1", 80, false, "/")},
      {"http://2130706433/", url("http", "127.0.0.1", 80, false, "/")},
      // paths as written: no dot segments removed, no escapes added or decoded
      {"ws://h/a/../b", url("ws", "h", 80, false, "/a/../b")},
      {"ws://h/%41%zz", url("ws", "h", 80, false, "/%41%zz")},
      {"ws://h?x", url("ws", "h", 80, false, "/", "x")},
      {"ws://h/p?", url("ws", "h", 80, false, "/p", "")},
      {"ws://h#f?x", url("ws", "h", 80, false, "/", std::nullopt, "f?x")},
      {"ws://a.example/r@ABC", url("ws", "a.example", 80, false, "/r@ABC")},
  };
  for (const auto& c : cases) {
    const auto got = parse_url(c.text);
    // A refused address ends the test here, because the next line reads the value. The streamed
    // operands are evaluated only on failure, so error() is not asked of a successful result.
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(Url, Refused) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"https://user@h:1/p", "url: user information"},
      {"http://u:p@h/", "url: user information"},
      {"http://@h/", "url: user information"},
      {"http://:@h/", "url: user information"},
      {"wss://relay.example@evil.example/", "url: user information"},
      {"imap://x;auth=a@h/", "url: user information"},
      {"localhost:1460", "url: no scheme"},
      {"h:443", "url: no scheme"},
      {"", "url: no scheme"},
      {"://h/", "url: no scheme"},
      {"1http://h/", "url: no scheme"},
      {"http:/h", "url: no scheme"},
      {"http://", "url: no host"},
      {"wss:///path", "url: no host"},
      {"http://?x", "url: no host"},
      {"http://#x", "url: no host"},
      {"file:///etc/passwd", "url: no host"},
      {"wss://[fe80::1%25eth0]/", "url: IPv6 zone"},
  };
  for (const auto& c : cases) {
    const auto got = parse_url(c.text);
    ASSERT_FALSE(got) << c.text;
    // The full text is compared, so these errors cannot carry any piece of the address either.
    EXPECT_EQ(got.error().text(), c.error) << c.text;
  }
  // libcurl's own refusals carry its reason; none repeats the text.
  const std::string others[] = {"http://a:99999/", "wss://h:65536", "https://h:443x/", "http://h:-1/", "wss://:8080/",
                                "http://h h/",     "http://h\t/",   "ws://h/p?a b",    "ws://[::1",    std::string("http://h\0x/", 11),
                                " http://h/",      "http://h/ "};
  for (const std::string& text : others) {
    const auto got = parse_url(text);
    ASSERT_FALSE(got) << text;
    EXPECT_TRUE(got.error().text().starts_with("url: ")) << text;
    EXPECT_EQ(got.error().text().find("h/"), std::string::npos) << got.error().text();
  }
}

TEST(Url, AfterAuthorityGivesBackWhatFollowsTheHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"ws://h:1/ws?room=1&x=2#f", "/ws?room=1&x=2#f"}, {"ws://h", "/"},      {"ws://h?x", "/?x"},
      {"ws://h/p?", "/p?"},                             {"ws://h/a#", "/a"}, {"ws://h/a/../b", "/a/../b"},
  };
  for (const auto& [text, rest] : cases) EXPECT_EQ(parse_url(text).value().after_authority(), rest) << text;
}

TEST(Url, LoopbackHosts) {
  const std::pair<std::string, bool> cases[] = {
      {"localhost", true},        {"LocalHost", true},     {"127.0.0.1", true},      {"127.255.1.2", true},
      {"[::1]", true},            {"[::ffff:127.0.0.1]", true},
      {"localhost.", false},      {"localhost.evil", false}, {"evil.localhost", false}, {"128.0.0.1", false},
      {"::1", false},             {"[::2]", false},        {"[::ffff:10.0.0.1]", false}, {"0.0.0.0", false},
      {"", false},                {std::string("127.0.0.1\0x", 11), false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(is_loopback_host(host), loopback) << host;
  // Through the parser, the forms libcurl writes out are judged as the address they name.
  for (const char* text : {"http://127.1/", "http://2130706433/", "http://[0:0:0:0:0:0:0:1]/", "http://LOCALHOST:8080/"})
    EXPECT_TRUE(is_loopback_host(parse_url(text).value().host)) << text;
  for (const char* text : {"http://127.0.0.1.evil.example/", "http://localhost@evil.example/"}) {
    const auto got = parse_url(text);
    EXPECT_TRUE(!got || !is_loopback_host(got->host)) << text;
  }
}

}  // namespace
}  // namespace zu
