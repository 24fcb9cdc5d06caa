// The engine's feed reader: the envelope checks in their order, the payload,
// the download entries and locations, and the names packages get on disk.
#include <gtest/gtest.h>

#include "update_fixture.hpp"
#include "zu/sync/update/feed.hpp"

namespace zu::sync {
namespace {

using namespace update_test;

// Nothing connects to this address; the parser only uses it as the base for relative locations.
constexpr std::string_view kFeed = "http://127.0.0.1:9/sync/updates/v1/stable.json";

// Only tests that parse signed envelopes need the test key, so the name and key table tests below
// do without this fixture.
class Feed : public ::testing::Test {
 protected:
  void SetUp() override { set_engine_update_keys_for_testing({update::UpdateKey{"s1", std::string(kTestPublicKey)}}); }
  void TearDown() override { set_engine_update_keys_for_testing({update::UpdateKey{"s1", std::string(kEngineUpdateKeyS1)}}); }
};

std::string error_of(std::string_view body) {
  auto r = parse_update_channel(body, kFeed);
  return r ? "ok" : r.error().text();
}

// The signature is made over the payload text itself, not over its base64 form.
json::Value envelope_of(std::string_view payload) {
  return json::Value{{"format", 1}, {"key", "s1"}, {"payload", base64_encode(payload)}, {"signature", sign_payload(payload)}};
}

TEST_F(Feed, EnvelopeChecksInOrder) {
  const auto good = payload_text("1.4.0", {});
  // Starts from a valid envelope and changes one field, or removes it when given the discarded
  // value, so the error names the check that this field fails.
  auto with = [&](const char* key, json::Value v) {
    auto e = envelope_of(good);
    if (v.is_discarded()) e.erase(key); else e[key] = v;
    return json::write(e);
  };
  const json::Value gone(json::Value::value_t::discarded);
  // An error of "*" accepts any failure, as the wording for broken JSON is the parser's. "firma"
  // means a signature that is absent or not 64 bytes long, here 63; "FIRMA NO VÁLIDA" means one
  // that is well formed but does not verify.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"[1", "*"},
      {with("format", 1.0), "sobre desconocido"},
      {with("format", "1"), "sobre desconocido"},
      {with("format", gone), "sobre desconocido"},
      {with("key", gone), "sin llave"},
      {with("key", 7), "sin llave"},
      {with("key", "s2"), "llave s2 desconocida"},
      {with("payload", "a"), "base64"},
      {with("signature", gone), "firma"},
      {with("signature", base64_encode(std::string(63, 'x'))), "firma"},
      {with("signature", sign_payload(good, "")), "FIRMA NO VÁLIDA"},
      {with("payload", base64_encode(payload_text("1.4.1", {}))), "FIRMA NO VÁLIDA"},
  };
  for (const auto& c : cases) {
    const auto got = error_of(c.body);
    if (c.error == "*")
      EXPECT_NE(got, "ok") << c.body;
    else
      EXPECT_EQ(got, c.error) << c.body;
  }
}

TEST_F(Feed, SignatureOverPayloadAloneOrWithUnreducedSIsRefused) {
  const auto payload = payload_text("1.4.0", {});
  auto e = envelope_of(payload);
  // Signs the bare payload, whereas an accepted signature also covers something besides it.
  e["signature"] = sign_message(payload);
  EXPECT_EQ(error_of(json::write(e)), "FIRMA NO VÁLIDA");
  // S + L encodes the same point equation but is not reduced.
  auto sig = *base64_decode(sign_payload(payload));
  // L, the order of the Ed25519 group, lowest byte first, which is how S is stored too.
  static constexpr std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // A signature is 32 bytes of R followed by 32 of S, so S starts at index 32. For 0xff + 0xed
    // the sum is 0x1ec: 0xec is stored and 1 carried into the next byte.
    const unsigned sum = sig[32 + i] + kL[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // S is below L, and L is below 2^253, so the sum fits in 32 bytes. A lost carry would leave a
  // different number, which would be refused for the wrong reason.
  ASSERT_EQ(carry, 0u);
  e["signature"] = base64_encode(sig);
  EXPECT_EQ(error_of(json::write(e)), "FIRMA NO VÁLIDA");
}

TEST_F(Feed, SizeLimitIsCheckedBeforeParsing) {
  auto e = envelope_of(payload_text("1.4.0", {}));
  const std::string base = json::write(e);
  // Pad with white space after the object to the exact size.
  std::string exact = base + std::string(kUpdateFeedMaxBytes - base.size(), ' ');
  // The limit is inclusive, and white space after the object is valid JSON, so the one extra space
  // below changes nothing but the size.
  EXPECT_EQ(error_of(exact), "ok");
  EXPECT_EQ(error_of(exact + " "), "canal demasiado grande");
}

TEST_F(Feed, PayloadChecks) {
  // Signs whatever it is given, so these bodies pass the envelope checks and are judged on their
  // contents.
  auto signed_body = [](const json::Value& payload) { return json::write(envelope_of(json::write(payload))); };
  const json::Value ok{{"format", 1}, {"app", "com.veltrano.sync"}, {"version", "1.4.0"}};
  auto changed = [&](const char* key, json::Value v) {
    auto p = ok;
    p[key] = std::move(v);
    return signed_body(p);
  };
  EXPECT_EQ(error_of(json::write(envelope_of("not json"))).empty(), false);
  EXPECT_EQ(error_of(changed("format", 2)), "canal de otra app");
  EXPECT_EQ(error_of(changed("app", "com.veltrano.pass")), "canal de otra app");
  // A payload that is not an object is treated like another app's feed.
  EXPECT_EQ(error_of(signed_body(json::Value::array())), "canal de otra app");
  EXPECT_EQ(error_of(changed("version", 14)), "sin versión");
  // The version becomes part of a file name, so path parts, spaces, line ends and non-ASCII
  // letters are refused.
  for (const char* bad : {"", ".", "..", "1.4/../x", "1 4", "1.4.0\n", "ü"})
    EXPECT_EQ(error_of(changed("version", bad)), "versión no válida") << bad;
  EXPECT_EQ(error_of(changed("version", "1.4.0+b~rc-1")), "ok");
}

TEST_F(Feed, DownloadEntriesAndLocations) {
  json::Value payload{{"format", 1}, {"app", "com.veltrano.sync"}, {"version", "1.4.0"}};
  // Only "good" is usable; the others have a fractional, negative or textual size, no digest, or
  // no object at all. A bad entry is dropped without failing the feed.
  payload["downloads"] = {
      {"good", {{"size", 10}, {"sha256", "AB"}}},  {"fraction", {{"size", 10.5}, {"sha256", "ab"}}},
      {"negative", {{"size", -1}, {"sha256", "ab"}}}, {"text", {{"size", "10"}, {"sha256", "ab"}}},
      {"no_sha", {{"size", 10}}},                   {"not_object", 3},
  };
  auto e = envelope_of(json::write(payload));
  // Locations are added after signing and the feed still parses: they lie outside the signature,
  // which covers the size and digest of each package instead.
  e["urls"] = {
      {"https", "https://example.org/a"},
      {"loop", "http://127.0.0.1:8080/p"},
      {"plain", "http://example.org/p"},
      {"ftp", "ftp://example.org/p"},
      {"userinfo", "http://localhost:x@evil.example/p"},
      {"userinfo_https", "https://user@example.org/p"},
      {"relative", "./././pkg/a"},
      {"number", 5},
  };
  auto channel = parse_update_channel(json::write(e), kFeed);
  ASSERT_TRUE(channel) << channel.error().text();
  EXPECT_EQ(channel->version, "1.4.0");
  // Checked first because operator[] on a map adds a missing key.
  ASSERT_EQ(channel->downloads.size(), 1u);
  EXPECT_EQ(channel->downloads["good"].size, 10u);
  EXPECT_EQ(channel->downloads["good"].sha256, "AB");
  // https is kept for other hosts, plain http only for loopback. The "userinfo" entry begins with
  // localhost, but its real host follows the @, so it is dropped. The relative one loses each
  // leading ./ and joins the feed's folder.
  const std::map<std::string, std::string> urls{
      {"https", "https://example.org/a"},
      {"loop", "http://127.0.0.1:8080/p"},
      {"relative", "http://127.0.0.1:9/sync/updates/v1/pkg/a"},
  };
  EXPECT_EQ(channel->urls, urls);
}

TEST(FeedNames, ResolveAndFileNames) {
  EXPECT_EQ(resolve_download_location("pkg/a", "https://h/sync/updates/v1/stable.json"), "https://h/sync/updates/v1/pkg/a");
  EXPECT_EQ(resolve_download_location("x://y", "https://h/f"), "x://y");
  // A base without a slash has no folder to add, so only the leading ./ is removed.
  EXPECT_EQ(resolve_download_location("./a", "nofolder"), "a");
  // The linux-x86_64 key gives a name built from version and key, whereas a deb keeps the
  // location's last segment without its query. Each unsuitable character becomes one underscore: ä
  // is two bytes in UTF-8 but yields a single one. Empty and ".." names come back as they are, for
  // package_name_acceptable to refuse.
  struct Case {
    std::string url, key, name;
  } cases[] = {
      {"https://h/d/latest?sig=1", "linux-x86_64", "zu-sync-1.4.0-linux-x86_64"},
      {"https://h/d/zu-sync-1.4.0-linux-x86_64?sig=1", "linux-x86_64", "zu-sync-1.4.0-linux-x86_64"},
      {"https://h/d/pkg name.deb", "deb", "pkg_name.deb"},
      {"https://h/d/p\xc3\xa4ket.deb", "deb", "p_ket.deb"},
      {"https://h/d/", "deb", ""},
      {"https://h/d/..", "rpm", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(download_file_name(c.url, c.key, "1.4.0"), c.name) << c.url;
  // zu-sync.prev is refused because the replaced executable is kept under that name.
  for (const char* bad : {"", ".", "..", "zu-sync.prev"}) EXPECT_FALSE(package_name_acceptable(bad)) << bad;
  EXPECT_TRUE(package_name_acceptable("zu-sync-1.4.0-linux-x86_64"));
  EXPECT_EQ(download_key_for_kind("user"), "linux-x86_64");
  EXPECT_EQ(download_key_for_kind("deb"), "deb");
  EXPECT_EQ(download_key_for_kind("nsis"), "nsis");
  EXPECT_EQ(download_key_for_kind("flatpak"), std::nullopt);
  EXPECT_EQ(download_key_for_kind(std::nullopt), std::nullopt);
}

TEST(FeedKeys, BuiltInTableIsOneKey) {
  const auto keys = engine_update_keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].id, "s1");
  // Base64 turns each 3 bytes into 4 characters, so 32 bytes need 11 groups, or 44 characters with
  // padding.
  EXPECT_EQ(keys[0].public_key_base64.size(), 44u);
  EXPECT_EQ(base64_decode(keys[0].public_key_base64)->size(), 32u);
}

}  // namespace
}  // namespace zu::sync
