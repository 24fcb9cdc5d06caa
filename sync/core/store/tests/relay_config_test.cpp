/*
 * Turns setting texts, relay URLs and hex strings into parsed values and compares them with tables
 * of expected results. A setting goes in as an environment value would and comes out as a list of
 * relays plus STUN servers; a custom entry without a usable pin of its own is expected to carry
 * the built-in one, which is why that key is computed once and reused. URL and key parsing are
 * then tested alone, since a relay entry depends on both. Loops stream the input text, so a
 * failing row names itself.
 */
#include "zu/sync/store/relay_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay_config_detail.hpp"
#include "zu/encoding.hpp"
#include "zu/unicode.hpp"

namespace zu::sync {
namespace {

// 64 hex digits, so 32 bytes. Cutting one digit leaves 63, an odd length; cutting two leaves 62,
// which is 31 whole bytes and still no key.
const std::string kPinHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// value() throws if the constant does not parse, so a damaged built-in pin fails the test instead
// of supplying an empty expectation.
Key32 builtin() { return hex_key32(kBuiltinRelayPinHex).value(); }
Key32 key_of(const std::string& hex) { return hex_key32(hex).value(); }

// The text is trimmed before it is compared, so " 1 " and an "on" between U+00A0 and U+3000 both
// select the built-in relay. The comparison is case-sensitive: "ON" is not "on", and as it is no
// relay URL either, it yields no relay at all.
TEST(RelaySetting, NoRelayAndBuiltIn) {
  struct Case {
    std::string setting;
    bool builtin;
  };
  const Case cases[] = {
      {"", false},       {"0", false},       {"off", false},     {"  off  ", false},  {"\t0\n", false},
      {"ON", false},     {"Off", false},     {"OFF", false},     {"on", true},        {" 1 ", true},
      {"1", true},       {"\u00A0on\u3000", true},  {"\u2003off\u2028", false},  {"  ", false},
  };
  for (const auto& c : cases) {
    const RelayConfig cfg = relay_setting_from_env(c.setting);
    EXPECT_FALSE(cfg.force_relay);
    if (c.builtin) {
      // Stops the test on a wrong count, because the next lines index relays[0].
      ASSERT_EQ(cfg.relays.size(), 1u) << c.setting;
      EXPECT_EQ(cfg.relays[0].url, "wss://relay.veltrano.com/desk/v1");
      EXPECT_EQ(cfg.relays[0].region, "us");
      EXPECT_EQ(cfg.relays[0].pin, builtin());
      // Compared as a whole list, so the order of the STUN servers is fixed too.
      EXPECT_EQ(cfg.stun, (std::vector<std::string>{"relay.veltrano.com:3478", "stun.cloudflare.com:3478"}));
    } else {
      EXPECT_TRUE(cfg.relays.empty()) << c.setting;
      EXPECT_TRUE(cfg.stun.empty()) << c.setting;
    }
  }
}

TEST(RelaySetting, BuiltInTableShape) {
  EXPECT_TRUE(kBuiltinRelayUrl.starts_with("wss://"));
  EXPECT_TRUE(kBuiltinRelayUrl.ends_with("/desk/v1"));
  // URL and host are separate constants. Changing one without the other would send relay and STUN
  // traffic to different hosts, so the URL is rebuilt from the host here.
  EXPECT_EQ(std::string(kBuiltinRelayUrl), "wss://" + std::string(kBuiltinRelayHost) + "/desk/v1");
  EXPECT_EQ(default_relay_list().size(), 1u);
  for (const auto& s : default_stun_servers()) EXPECT_TRUE(s.ends_with(":3478")) << s;
  // The added ":" makes the host match in full; a longer name that merely starts with it would
  // fail.
  EXPECT_TRUE(default_stun_servers()[0].starts_with(std::string(kBuiltinRelayHost) + ":"));
}

TEST(RelaySetting, CustomLists) {
  struct Case {
    std::string setting;
    std::vector<RelayEndpoint> relays;
  };
  const Key32 b = builtin();
  const Case cases[] = {
      {"wss://a.example:8443/r, ws://b.example;;https://c.example",
       {{"wss://a.example:8443/r", "custom", b}, {"ws://b.example", "custom", b}, {"https://c.example", "custom", b}}},
      {"wss://a.example/r@" + kPinHex, {{"wss://a.example/r", "custom", key_of(kPinHex)}}},
      {"wss://a.example/r@ABC", {{"wss://a.example/r@ABC", "custom", b}}},
      // a pin that is no key: the whole piece is the URL, with the built-in pin
      {"wss://a.example/r@" + kPinHex.substr(1), {{"wss://a.example/r@" + kPinHex.substr(1), "custom", b}}},
      // the last "@" decides; what is left before it still carries user information
      {"wss://u@a.example/x@" + kPinHex, {}},
      {"wss://a.example/u@x@" + kPinHex, {{"wss://a.example/u@x", "custom", key_of(kPinHex)}}},
      {"ftp://a.example, relay.example, wss://ok.example", {{"wss://ok.example", "custom", b}}},
      {"WSS://a.example", {}},
      {"wss://:443/", {}},
      {",,; ;", {}},
      {"wss://a.example wss://b.example", {{"wss://a.example", "custom", b}, {"wss://b.example", "custom", b}}},
      {"\twss://a.example\n", {{"wss://a.example", "custom", b}}},
  };
  for (const auto& c : cases) {
    const RelayConfig cfg = relay_setting_from_env(c.setting);
    EXPECT_EQ(cfg.relays, c.relays) << c.setting;
    // STUN servers come only with relays: none when every piece was dropped, otherwise both
    // built-in ones.
    EXPECT_EQ(cfg.stun.size(), c.relays.empty() ? 0u : 2u) << c.setting;
    // The list parser called directly must agree with the whole setting; this holds for these rows
    // because none of them is an on or off word.
    EXPECT_EQ(custom_relay_list(c.setting), c.relays) << c.setting;
  }
}

// Without a usable built-in pin nothing is connected unpinned: the built-in
// entry and every custom entry without its own pin are left out.
TEST(RelaySetting, MissingBuiltInPinFailsClosed) {
  const std::string short_pin = kPinHex.substr(2);
  // Two rows fail to give a key, one by its characters and one by its length of 62 digits. The
  // third shows that a bad row does not take the good ones with it, and that the region comes from
  // the table.
  const detail::BuiltinRelay broken[] = {{"wss://relay.example/desk/v1", "not a pin", "us"},
                                         {"wss://other.example/desk/v1", short_pin, "us"},
                                         {"wss://good.example/desk/v1", kPinHex, "eu"}};
  EXPECT_EQ(detail::relay_list_from_table(broken),
            (std::vector<RelayEndpoint>{{"wss://good.example/desk/v1", "eu", key_of(kPinHex)}}));

  // nullopt stands for the missing built-in pin. The first entry has no pin and the third has
  // "abc", which is no key, so both would need the built-in one; only the second brings its own.
  const auto list = detail::custom_relay_list(
      "wss://a.example, wss://b.example@" + kPinHex + ", wss://c.example/x@abc", std::nullopt);
  EXPECT_EQ(list, (std::vector<RelayEndpoint>{{"wss://b.example", "custom", key_of(kPinHex)}}));
}

TEST(RelayUrl, Table) {
  struct Case {
    std::string text;
    std::optional<RelayUrl> url;
  };
  const Case cases[] = {
      {"wss://relay.example", RelayUrl{"relay.example", 443, true, "/"}},
      {"ws://relay.example:8080/ws?room=1&x=2#f", RelayUrl{"relay.example", 8080, false, "/ws?room=1&x=2#f"}},
      // an empty port is no port; a port that is no number is no URL
      {"http://relay.example:/x", RelayUrl{"relay.example", 80, false, "/x"}},
      {"https://relay.example:443x/", std::nullopt},
      {"wss://[::1]:9000/desk", RelayUrl{"[::1]", 9000, true, "/desk"}},
      {"wss://[::1]/desk", RelayUrl{"[::1]", 443, true, "/desk"}},
      {"ws://[2001:db8::1]", RelayUrl{"[2001:db8::1]", 80, false, "/"}},
      {"wss://h:65535", RelayUrl{"h", 65535, true, "/"}},
      {"wss://h:0", RelayUrl{"h", 0, true, "/"}},
      {"wss://h:000080", RelayUrl{"h", 80, true, "/"}},
      // user information hides the host a relay is reached at
      {"https://user@h:1/p", std::nullopt},
      {"wss://relay.veltrano.com@evil.example/desk/v1", std::nullopt},
      {"  wss://h/p  ", RelayUrl{"h", 443, true, "/p"}},
      {"ws://h?x", RelayUrl{"h", 80, false, "/?x"}},
      {"wss://h:65536", std::nullopt},
      {"wss://h:99999999999999999999", std::nullopt},
      {"wss://:8080/", std::nullopt},
      {"wss:///path", std::nullopt},
      {"wss://", std::nullopt},
      {"WSS://h", std::nullopt},
      {"Ws://h", std::nullopt},
      {"ftp://h", std::nullopt},
      {"h:443", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_relay_url(c.text), c.url) << c.text;
}

// The parsed host keeps its brackets, "[::1]", but address lookup takes the bare "::1". Names and
// IPv4 addresses pass through unchanged.
TEST(RelayUrl, ConnectHostDropsIpv6Brackets) {
  const std::pair<std::string, std::string> cases[] = {
      {"wss://[::1]:9000/", "::1"}, {"wss://[fe80::1]/", "fe80::1"}, {"wss://relay.example/", "relay.example"},
      {"wss://127.0.0.1:8443/", "127.0.0.1"},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(relay_connect_host(parse_relay_url(url).value()), host) << url;
}

TEST(HexKey32, Table) {
  std::string plus = kPinHex;
  // A plus sign is accepted as the first character of a pair, so "+f" reads as 0x0F and only byte
  // 0 differs from the plain key. "f+" and "-1" are refused.
  plus.replace(0, 2, "+f");
  Key32 plus_key = key_of(kPinHex);
  plus_key[0] = 0x0F;
  std::string upper = kPinHex;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // 62 digits plus a two-byte character make the length right, so only a check of the characters
  // can refuse it.
  std::string non_ascii = kPinHex.substr(0, 62) + "\xC3\xA9";  // 64 bytes, not all ASCII

  struct Case {
    std::string text;
    std::optional<Key32> key;
  };
  const Case cases[] = {
      {kPinHex, key_of(kPinHex)},
      {"  " + kPinHex + "\t", key_of(kPinHex)},
      {upper, key_of(kPinHex)},
      {plus, plus_key},
      {kPinHex.substr(1), std::nullopt},
      {kPinHex + "0", std::nullopt},
      {"g" + kPinHex.substr(1), std::nullopt},
      {kPinHex.substr(0, 40) + "g" + kPinHex.substr(41), std::nullopt},
      {"-1" + kPinHex.substr(2), std::nullopt},
      {"f+" + kPinHex.substr(2), std::nullopt},
      {non_ascii, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_key32(c.text), c.key) << c.text;
}

// Unlike the key parser, this one skips a bad pair and goes on: "zz12" with n = 2 gives just 0x12.
// The result can therefore be shorter than n, and a caller that needs exactly n bytes has to check
// the size. Pairs beyond n are not read, so "0102" with n = 1 gives 0x01.
TEST(DecodeHexBytes, Table) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    std::string text;
    std::size_t n;
    Bytes out;
  };
  const Case cases[] = {
      {"00ff7A", 3, {0x00, 0xFF, 0x7A}}, {"zz12", 2, {0x12}},       {"+f+F", 2, {0x0F, 0x0F}},
      {"++", 1, {}},                     {"1g", 1, {}},             {"0102", 1, {0x01}},
      {"01", 2, {0x01}},  // fewer characters than 2n: only what is there
      {"", 3, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_hex_bytes(c.text, c.n), c.out) << c.text;
}

// Settings are trimmed of Unicode white space by common's unicode_trim.
TEST(TrimUnicodeSpace, Table) {
  // Only the ends are trimmed; the space inside "a b" stays.
  const std::pair<std::string, std::string> cases[] = {
      {"  a b  ", "a b"},           {"\u00A0x\u0085", "x"},  {"\u1680\u2000x\u200A\u202F", "x"},
      {"\u205F\u3000x\u2029", "x"}, {"\u200Bx", "\u200Bx"},  // zero-width space is no white space
      {"", ""},                     {"\r\n\v\f", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unicode_trim(in), out) << in;
}

}  // namespace
}  // namespace zu::sync
