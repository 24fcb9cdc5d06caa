// Device and key records, secrets.json, the epoch fingerprint and the file id
// (the last two against Debian's b3sum).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "zu/encoding.hpp"
#include "zu/sync/file_records.hpp"
#include "zu/sync/keys.hpp"
#include "zu/sync/pair_payload.hpp"
#include "zu/testing/process.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::sync {
namespace {

// Checks key derivation against the external b3sum program, and the JSON forms of secrets, group
// keys and device records against exact texts. run starts a program with optional standard input
// and returns its output without trailing newlines; a nonzero exit marks the test as failed but
// still returns what was printed. The B3sum tests write their input to files and compare digests,
// while the others build or parse a value and compare the text written back. Maps are written in
// key order, and fields with a default may be left out when reading but are still written.
std::string run(const std::vector<std::string>& argv, std::string_view input = {}) {
  const auto r = zu::testing::run_process(argv, input);
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class B3sum : public ::testing::Test {
 protected:
  // Returns the path as text because b3sum takes it as an argument; googletest builds a new
  // fixture, and so a new tmp_, for each test.
  std::string file(const std::string& name, std::string_view bytes) { return tmp_.write(name, bytes).string(); }
  zu::testing::TempDir tmp_{"zu-keys"};
};

TEST_F(B3sum, EpochFingerprintAndFileIdAgree) {
  for (int seed : {0, 1, 77}) {
    std::array<std::uint8_t, 32> key;
    // Gives a different fixed key for each seed, cut to eight bits: seed 77 at k = 31 is 2387 +
    // 217 = 2604, stored as 44.
    for (std::size_t k = 0; k < key.size(); ++k) key[k] = static_cast<std::uint8_t>(seed * 31 + k * 7);
    // The size is explicit because a key may hold zero bytes; with seed 0 the first byte is one.
    const std::string_view key_bytes(reinterpret_cast<const char*>(key.data()), key.size());
    const std::string kf = file("key", key_bytes);
    // The quoted text is the context string of BLAKE3's key derivation mode and must match the one
    // in the code under test; the epoch key is the input. The fingerprint is the first 16 hex
    // digits, or 8 bytes, of the result.
    const std::string full = run({"b3sum", "--no-names", "--derive-key", "zusync epoch fp v1", kf});
    EXPECT_EQ(epoch_fingerprint_hex(key), full.substr(0, 16));

    const std::string folder = "pass", path = "sub dir/ñ file.txt";
    const std::string df = file("data", "zusync fid|" + folder + "|" + path);
    // In keyed mode b3sum reads the 32 raw key bytes from standard input, so the data has to come
    // from a file. The space and the non-ASCII letter in the path are hashed as they are.
    EXPECT_EQ(file_id(key, folder, path), run({"b3sum", "--no-names", "--keyed", df}, key_bytes));
  }
}

Secrets grouped() {
  GroupKeys g;
  g.group_id = std::string(32, 'a');
  g.id_key = SecretString(std::string(64, '1'));
  // Put in with the higher name first so that the expected text shows the sorting. Each secret is
  // made of a different digit, so two values in each other's place would be noticed.
  g.epochs["ffff000000000000"] = EpochKey{1, SecretString(std::string(64, '2'))};
  g.epochs["0000ffff00000000"] = EpochKey{2, SecretString(std::string(64, '3'))};
  g.retired["1111222233334444"] = SecretString(std::string(64, '4'));
  g.retired_ids.push_back(SecretString(std::string(64, '5')));
  return Secrets{SecretString(std::string(64, 'e')), g};
}

TEST(Secrets, PrettyFormsAreExact) {
  const Secrets alone{SecretString(std::string(64, 'e')), std::nullopt};
  // A missing group is written as null and not left out.
  EXPECT_EQ(secrets_to_json_pretty(alone).view(), "{\n  \"box_secret\": \"" + std::string(64, 'e') + "\",\n  \"group\": null\n}");

  const std::string expected = "{\n"
                               "  \"box_secret\": \"" + std::string(64, 'e') + "\",\n"
                               "  \"group\": {\n"
                               "    \"group_id\": \"" + std::string(32, 'a') + "\",\n"
                               "    \"id_key\": \"" + std::string(64, '1') + "\",\n"
                               "    \"epochs\": {\n"
                               "      \"0000ffff00000000\": {\n"
                               "        \"counter\": 2,\n"
                               "        \"key\": \"" + std::string(64, '3') + "\"\n"
                               "      },\n"
                               "      \"ffff000000000000\": {\n"
                               "        \"counter\": 1,\n"
                               "        \"key\": \"" + std::string(64, '2') + "\"\n"
                               "      }\n"
                               "    },\n"
                               "    \"retired\": {\n"
                               "      \"1111222233334444\": \"" + std::string(64, '4') + "\"\n"
                               "    },\n"
                               "    \"retired_ids\": [\n"
                               "      \"" + std::string(64, '5') + "\"\n"
                               "    ]\n"
                               "  }\n"
                               "}";
  const Secrets s = grouped();
  EXPECT_EQ(secrets_to_json_pretty(s).view(), expected);
  auto back = secrets_from_json(expected);
  ASSERT_TRUE(back) << back.error().text();
  // Reading the expected text back must give the same value, so nothing is lost in the written
  // form.
  EXPECT_EQ(*back, s);

  Secrets empty_group = s;
  empty_group.group->epochs.clear();
  empty_group.group->retired.clear();
  empty_group.group->retired_ids.clear();
  // Empty maps and lists stay on one line as {} and [], without the line break that a filled one
  // has.
  EXPECT_NE(secrets_to_json_pretty(empty_group).view().find("\"epochs\": {},\n    \"retired\": {},\n    \"retired_ids\": []\n  }\n}"),
            std::string_view::npos);
}

TEST(Secrets, ReaderRules) {
  const std::string box = "\"" + std::string(64, 'e') + "\"";
  // Four ways to say there is no group: the member left out or null, in the object form and in the
  // positional form.
  const std::string texts[] = {"{\"box_secret\":" + box + "}", "{\"box_secret\":" + box + ",\"group\":null}",
                               "[" + box + "]", "[" + box + ",null]"};
  for (const auto& text : texts) {
    auto s = secrets_from_json(text);
    ASSERT_TRUE(s) << text << ": " << s.error().text();
    EXPECT_FALSE(s->group) << text;
  }
  EXPECT_FALSE(secrets_from_json("{}"));
  EXPECT_FALSE(secrets_from_json("[]"));
  // Positional forms may stop early where the rest has a default, but a value too many is refused.
  EXPECT_FALSE(secrets_from_json("[" + box + ",null,1]"));
  EXPECT_FALSE(secrets_from_json("{\"box_secret\":" + box + "} x"));
}

TEST(GroupKeys, DefaultsOrderAndBounds) {
  // Ends right after the epochs member's colon, so each use adds the map itself and the closing
  // braces.
  const std::string base = "{\"group_id\":\"g\",\"id_key\":\"i\",\"epochs\":";
  // Epoch b comes twice with its members in different orders, and a is in positional form, counter
  // and then key, with the largest 32-bit counter.
  auto p = pair_payload_from_str("{\"keys\":" + base + "{\"b\":{\"counter\":0,\"key\":\"k0\"},\"a\":[4294967295,\"k1\"],\"b\":{\"key\":\"k2\",\"counter\":3}}},"
                                 "\"records\":[],\"addrs\":[],\"name\":\"n\"}");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->keys.retired.empty());
  EXPECT_TRUE(p->keys.retired_ids.empty());
  EXPECT_EQ(p->keys.epochs.at("b").counter, 3u);  // the later repeat wins
  EXPECT_EQ(p->keys.epochs.at("a").counter, 4294967295u);
  SecretString out;
  group_keys_to_json(p->keys, out);
  // The two retired members were absent from the input but are written as empty, and the epochs
  // come out sorted.
  EXPECT_EQ(out.view(), base + "{\"a\":{\"counter\":4294967295,\"key\":\"k1\"},\"b\":{\"counter\":3,\"key\":\"k2\"}},\"retired\":{},\"retired_ids\":[]}");

  // 4294967296 is one above the 32-bit maximum accepted above; negative and fractional counters
  // are refused, not rounded or wrapped.
  for (const char* counter : {"4294967296", "-1", "1.5"}) {
    auto bad = secrets_from_json(std::string("{\"box_secret\":\"\",\"group\":") + base + "{\"a\":{\"counter\":" + counter +
                                 ",\"key\":\"k\"}}}}");
    EXPECT_FALSE(bad) << counter;
  }
  // An absent retired takes its default, but an explicit null is an error.
  EXPECT_FALSE(secrets_from_json("{\"box_secret\":\"\",\"group\":" + base + "{},\"retired\":null}}"));
  EXPECT_FALSE(secrets_from_json("{\"box_secret\":\"\",\"group\":{\"group_id\":\"g\",\"id_key\":\"i\"}}"));
  // Positional keys may end after the epochs because the two retired fields have defaults; without
  // the epochs, as in the next line, reading fails.
  EXPECT_TRUE(secrets_from_json("{\"box_secret\":\"\",\"group\":[\"g\",\"i\",{}]}"));
  EXPECT_FALSE(secrets_from_json("{\"box_secret\":\"\",\"group\":[\"g\",\"i\"]}"));
}

TEST(DeviceInfo, WrittenBackInFixedOrderWithoutExtras) {
  wire::Document d;
  ASSERT_TRUE(d.parse(R"({"trusted":false,"x":{"y":1},"platform":"android","name":"n","boxk":"b","key":"k"})"));
  auto dev = device_info_from_json_value(d, d.root());
  ASSERT_TRUE(dev) << dev.error().text();
  std::string out;
  device_info_to_json_bytes(*dev, out);
  EXPECT_EQ(out, R"({"key":"k","boxk":"b","name":"n","platform":"android","trusted":false})");
  // The text "true" is not taken for a boolean, and a missing trusted has no default, so a
  // device's trust must always be stated.
  for (const char* bad : {R"({"key":"k","boxk":"b","name":"n","platform":"p","trusted":"true"})",
                          R"({"key":"k","boxk":"b","name":"n","platform":"p"})"}) {
    wire::Document b;
    ASSERT_TRUE(b.parse(bad));
    EXPECT_FALSE(device_info_from_json_value(b, b.root())) << bad;
  }
}

}  // namespace
}  // namespace zu::sync
