// The desktop feed: the envelope and payload checks in their order, the
// package locations, the version order, the notes, the URL rule, the timing
// variables and the state's front-end form.
#include <gtest/gtest.h>

#include "desktop_feed.hpp"
#include "zu/pass/update/feed.hpp"
#include "zu/pass/update/updater.hpp"
#include "zu/testing/env.hpp"

namespace zu::pass {
namespace {

using namespace update_test;
using zu::testing::ScopedEnv;

// Checks how a feed's text becomes an offer: the envelope's signature is verified, the payload
// inside is read, and relative package locations are resolved against the feed's address, which is
// this constant. The DesktopFeed fixture installs the tests' key around each test and calls
// verify_update_feed directly, without a server. The remaining tests need no key: they pass inputs
// to the version order, the choice of notes, the URL rule, the environment readers and the JSON
// forms of the states. Those that read the environment change it through ScopedEnv.
constexpr std::string_view kFeed = "https://up.example/pass/updates/v1/stable.json";

class DesktopFeed : public ::testing::Test {
 protected:
  void SetUp() override { trust_test_key(); }
  // The key set outlives the fixture, so the built-in key is put back under the same name for
  // whatever runs next in this process.
  void TearDown() override {
    set_desktop_update_keys_for_testing({update::UpdateKey{"p1", std::string(kDesktopUpdateKeyP1)}});
  }
  // Gives the outer error text, or "<ok>" for an accepted feed, so one table can hold both
  // outcomes.
  static std::string error_of(std::string_view body) {
    auto r = verify_update_feed(body, kFeed);
    return r ? std::string("<ok>") : r.error().outer();
  }
  // Starts from a minimal valid payload, replaces or adds one member and signs the result, so a
  // refusal comes from that member and not from the signature.
  static std::string with_payload_member(std::string_view key, json::Value value) {
    json::Value p{{"format", 1}, {"app", "com.veltrano.pass"}, {"version", "0.3.0"}};
    p[std::string(key)] = std::move(value);
    return envelope_text(json::write(p));
  }
};

TEST_F(DesktopFeed, EnvelopeAndPayloadChecksInTheirOrder) {
  const std::string good = payload_text("0.3.0", {}, {});
  auto envelope_with = [&](const char* key, json::Value v) {
    auto e = json::parse(envelope_text(good)).value();
    // A discarded value, which no JSON text can express, is the table's mark for removing the
    // member.
    if (v.is_discarded())
      e.erase(key);
    else
      e[key] = std::move(v);
    return json::write(e);
  };
  std::string tampered = good;
  // The last byte is the closing brace, so this turns the quote before it (0x22) into "#" (0x23).
  // The payload is then no longer valid JSON, yet the expected error is the signature's: it is
  // verified before the payload is parsed.
  tampered[tampered.size() - 2] ^= 1;
  // The rows follow the order of the checks: envelope format, key, signature, then the payload's
  // format, app and version. The format must be the integer 1; 1.0 and "1" are refused. A wrong
  // payload format gives the same error as another app's feed.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"[1]", "sobre desconocido"},
      {envelope_with("format", 1.0), "sobre desconocido"},
      {envelope_with("format", "1"), "sobre desconocido"},
      {envelope_with("key", json::Value::value_t::discarded), "sin llave"},
      {envelope_with("key", "p2"), "llave p2 desconocida"},
      {envelope_with("signature", json::Value::value_t::discarded), "firma"},
      {envelope_text(tampered, sign_message("ZUPASS-UPDATE1\n" + good)), "FIRMA NO VÁLIDA"},
      // The engine's first line signs nothing here.
      {envelope_text(good, sign_message("ZUSYNC-UPDATE1\n" + good)), "FIRMA NO VÁLIDA"},
      {with_payload_member("format", 1.0), "canal de otra app"},
      {with_payload_member("app", "com.veltrano.sync"), "canal de otra app"},
      {with_payload_member("version", 3), "sin versión"},
      {envelope_text(good), "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.body), c.error) << c.body;
}

TEST_F(DesktopFeed, TheSizeLimitIsExactlyTwoHundredFiftySixKibibytes) {
  std::string body = envelope_text(payload_text("0.3.0", {}, {}));
  // The arguments are evaluated before the insertion, so the padding is 262,144 less the old
  // length, and the body ends exactly at the limit of 256 * 1024 bytes.
  body.insert(body.size() - 1, std::string(262'144 - body.size(), ' '));
  // JSON allows white space before the closing brace: the body is examined.
  ASSERT_EQ(body.size(), 262'144u);
  EXPECT_EQ(error_of(body), "<ok>");
  // One more space makes 262,145 bytes: the limit itself is allowed, the next byte is not.
  body.insert(body.size() - 1, " ");
  EXPECT_EQ(error_of(body), "canal demasiado grande");
}

TEST_F(DesktopFeed, PayloadMembersAreReadAsFarAsTheyAreWellFormed) {
  // Malformed optional members do not refuse the feed. Locations are dropped one by one, here
  // plain http to another host, a file address and one with a user name, whereas notes and
  // downloads are emptied as a whole.
  auto p = verify_update_feed(
      envelope_text(payload_text("0.3.0", {{"deb", "pkg"}},
                                 {{"deb", "pkg/app.deb"},
                                  {"rpm", "http://evil.example/app.rpm"},
                                  {"appimage", "http://localhost:8123/x.AppImage"},
                                  {"nsis", "file://localhost/etc/passwd"},
                                  {"flatpak", "https://user@up.example/x"}},
                                 json::Value{{"notes", {{"en", "fixes"}, {"de", 3}}},
                                             {"page", "https://up.example/r"},
                                             {"important", "yes"},
                                             {"released", "2026-12-01"}})),
      kFeed);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->version, "0.3.0");
  EXPECT_TRUE(p->notes.empty());  // one note that is not text empties them all
  // The text "yes" is not a boolean, so it counts as false.
  EXPECT_FALSE(p->important);
  EXPECT_EQ(p->page, std::optional<std::string>("https://up.example/r"));
  EXPECT_EQ(p->released, std::optional<std::string>("2026-12-01"));
  ASSERT_EQ(p->downloads.size(), 1u);
  EXPECT_EQ(p->downloads.at("deb").size, 3u);
  // "pkg/app.deb" takes the place of "stable.json", the last segment of kFeed. Plain http to
  // localhost is kept, port included.
  const std::map<std::string, std::string> urls{{"appimage", "http://localhost:8123/x.AppImage"},
                                                {"deb", "https://up.example/pass/updates/v1/pkg/app.deb"}};
  EXPECT_EQ(p->urls, urls);
}

TEST_F(DesktopFeed, ADownloadReadsAsAnObjectOrAPairAndOneBadEntryEmptiesThem) {
  // The pair form is the digest first, then the size.
  const json::Value pair = json::Value::array({"ab", 7});
  auto both = verify_update_feed(
      with_payload_member("downloads", {{"deb", pair}, {"rpm", {{"sha256", "cd"}, {"size", 9}}}}), kFeed);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->downloads.at("deb").sha256, "ab");
  EXPECT_EQ(both->downloads.at("rpm").size, 9u);
  // The rpm entry has a negative size and no digest. The well-formed deb pair beside it is lost
  // too, but the feed is still accepted.
  auto bad = verify_update_feed(with_payload_member("downloads", {{"deb", pair}, {"rpm", {{"size", -1}}}}), kFeed);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->downloads.empty());
}

TEST(DesktopVersions, CompareAsThePublisherNumbersThem) {
  using std::strong_ordering;
  // Missing parts count as zero, numbers compare by value (10 above 9), and a release ranks above
  // its pre-release. Suffixes compare as text, so "rc.10" comes before "rc.9". A first part that
  // is no number, like "v2", ranks below 1, and one too large for 64 bits ranks as a zero would:
  // 0.1 is below 0.2.
  struct Case {
    const char* a;
    const char* b;
    strong_ordering order;
  } cases[] = {
      {"1.2", "1.2.0", strong_ordering::equal},      {"1.10.0", "1.9.9", strong_ordering::greater},
      {"1.2.0", "1.2.0-beta", strong_ordering::greater}, {"v2.0.0", "1.0.0", strong_ordering::less},
      {"1.0.0-rc.10", "1.0.0-rc.9", strong_ordering::less}, {"0.2.13", "0.2.12", strong_ordering::greater},
      {"+1.0", "1", strong_ordering::equal},         {"99999999999999999999.1", "0.2", strong_ordering::less},
  };
  for (const auto& c : cases) EXPECT_TRUE(compare_versions(c.a, c.b) == c.order) << c.a << " vs " << c.b;
}

TEST(DesktopNotes, TheLanguageThenItsRegionFormThenEnglish) {
  UpdatePayload p;
  // "es" has no entry of its own and gets "es-ES"; "pt_BR" matches "pt-BR" despite the underscore;
  // "de" has neither and falls back to English.
  p.notes = {{"es-ES", "hola"}, {"en", "hi"}, {"pt-BR", "oi"}};
  EXPECT_EQ(choose_release_notes(p, "es"), std::optional<std::string>("hola"));
  EXPECT_EQ(choose_release_notes(p, "pt_BR"), std::optional<std::string>("oi"));
  EXPECT_EQ(choose_release_notes(p, "de"), std::optional<std::string>("hi"));
  p.notes.erase("en");
  // Without English there is no note at all, rather than one in some other language.
  EXPECT_EQ(choose_release_notes(p, "de"), std::nullopt);
}

TEST(DesktopUpdateUrl, HttpsAnywhereAndPlainHttpOnlyToThisComputer) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://up.example/feed.json", true},  {"http://127.0.0.1:9/feed", true},
      {"http://localhost:8080/f", true},       {"http://up.example/feed.json", false},
      {"http://127.0.0.2/feed", false},        {"http://[::1]/feed", false},
      {"file://localhost/etc/passwd", false},  {"ftp://localhost/x", false},
      {"http://localhost:x@evil.example/", false}, {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update_url_allowed(c.url), c.allowed) << c.url;
}

TEST(DesktopUpdateEnv, TimingVariablesNeedTheFeedAndSaturate) {
  ScopedEnv env;
  env.unset("ZUPASS_UPDATE_FEED").set("ZUPASS_UPDATE_EVERY_S", "30");
  // The spacing is valid, but without a feed variable it is ignored.
  EXPECT_EQ(read_update_env_ms("ZUPASS_UPDATE_EVERY_S"), std::nullopt);
  // A rejected feed override still counts as set.
  env.set("ZUPASS_UPDATE_FEED", "http://up.example/feed.json");
  // The refused address falls back to the built-in feed, yet the variable stays set, which is why
  // the timing values below are read at all.
  EXPECT_EQ(update_feed_url(), std::string(kBuiltinDesktopFeed));
  // Seconds become milliseconds, so 30 gives 30,000. The largest and smallest 64-bit seconds would
  // overflow when multiplied by 1,000 and are held at the limits; one second beyond the largest
  // does not parse and gives none. A sign is accepted, but spaces and trailing letters are not.
  struct Case {
    const char* value;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"30", 30'000},
      {"+3", 3'000},
      {"-5", -5'000},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 5", std::nullopt},
      {"5s", std::nullopt},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) {
    env.set("ZUPASS_UPDATE_EVERY_S", c.value);
    EXPECT_EQ(read_update_env_ms("ZUPASS_UPDATE_EVERY_S"), c.ms) << "'" << c.value << "'";
  }
}

TEST(DesktopUpdateEnv, UpdatesAllowed) {
  ScopedEnv env;
  // Set but empty still counts as set and turns updates off.
  env.set("ZUPASS_NO_UPDATE", "").unset("ZUPASS_DATA_DIR").unset("ZUPASS_UPDATE_FEED");
  EXPECT_FALSE(updates_allowed());
  env.unset("ZUPASS_NO_UPDATE");
  EXPECT_TRUE(updates_allowed());
  // A data folder of its own turns updates off, unless a feed is named as well, as the next step
  // does.
  env.set("ZUPASS_DATA_DIR", "/tmp/x");
  EXPECT_FALSE(updates_allowed());
  env.set("ZUPASS_UPDATE_FEED", "http://127.0.0.1:1/f");
  EXPECT_TRUE(updates_allowed());
  EXPECT_EQ(update_feed_url(), "http://127.0.0.1:1/f");
}

TEST(DesktopUpdateState, FrontEndFormsWithSortedKeys) {
  EXPECT_EQ(json::write(update_state_json(UpdateIdle{})), R"({"state":"idle"})");
  EXPECT_EQ(json::write(update_state_json(UpdateUpToDate{12})), R"({"at":12,"state":"upToDate"})");
  // The two absent optionals differ in JSON: missing notes become an empty text, a missing page
  // becomes null.
  EXPECT_EQ(json::write(update_state_json(UpdateAvailable{"0.3.0", std::nullopt, "deb", std::nullopt, 5, true})),
            R"({"important":true,"kind":"deb","notes":"","page":null,"size":5,"state":"available","version":"0.3.0"})");
  EXPECT_EQ(json::write(update_state_json(UpdateDownloading{"0.3.0", 1, 5})),
            R"({"done":1,"state":"downloading","total":5,"version":"0.3.0"})");
  EXPECT_EQ(json::write(update_state_json(UpdateReady{"0.3.0", "/p/x.deb", "n", false})),
            R"({"important":false,"notes":"n","path":"/p/x.deb","state":"ready","version":"0.3.0"})");
  EXPECT_EQ(json::write(update_state_json(UpdateFailed{"e"})), R"({"error":"e","state":"failed"})");
}

}  // namespace
}  // namespace zu::pass
