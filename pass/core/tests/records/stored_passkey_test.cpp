/*
 * Checks how a stored passkey is read from and written to JSON. Most cases start from the four
 * required members, add some text through with(), parse it and hand the value to
 * deserialize_passkey. The writing test sends such a result on to serialize_passkey_to_value and
 * compares the exact text.
 */
#include "zu/pass/records/passkey.hpp"

#include <gtest/gtest.h>

namespace zu::pass {
namespace {

json::SecretValue value(std::string_view text) { return json::parse<json::SecretValue>(text).value(); }

constexpr std::string_view kRequired = R"("credentialId":"Y3JlZA","rpId":"example.com","userHandle":"dQ","key":"a2V5")";

std::string with(std::string_view more) {
  std::string s = std::string("{").append(kRequired);
  if (!more.empty()) s.append(",").append(more);
  return s + "}";
}

TEST(PasskeyRead, DefaultsForAbsentMembers) {
  auto p = deserialize_passkey(value(with("")));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->rp_name, "");
  EXPECT_EQ(p->user_name, "");
  EXPECT_EQ(p->user_display_name, "");
  EXPECT_EQ(p->alg, -7);
  EXPECT_EQ(p->counter, 0u);
  // An absent flag reads as true, unlike the texts and counts, which fall back to empty and zero.
  EXPECT_TRUE(p->discoverable);
  EXPECT_EQ(p->created, 0);
  EXPECT_EQ(p->key, "a2V5");
}

TEST(PasskeyRead, CounterRange) {
  EXPECT_EQ(deserialize_passkey(value(with(R"("counter":4294967295)")))->counter, 4294967295u);
  // The accepted 4294967295 is the largest 32-bit value and the next one up is refused, not
  // wrapped to 0. A number in quotes is not converted.
  for (const char* bad : {R"("counter":-1)", R"("counter":4294967296)", R"("counter":1.5)", R"("counter":"1")"}) {
    EXPECT_FALSE(deserialize_passkey(value(with(bad)))) << bad;
  }
}

TEST(PasskeyRead, Rejections) {
  for (const char* missing : {"credentialId", "rpId", "userHandle", "key"}) {
    auto v = value(with(""));
    v.erase(missing);
    const auto r = deserialize_passkey(v);
    ASSERT_FALSE(r) << missing;
    EXPECT_EQ(r.error().message(), std::string("missing field `") + missing + "`");
  }
  // Absent and null differ: rpName may be left out but not be null. -7.0 is refused although it is
  // whole, and the created value is one above INT64_MAX.
  for (const char* bad : {R"("rpName":null)", R"("alg":-7.0)", R"("created":9223372036854775808)",
                          R"("discoverable":1)", R"("userName":5)"}) {
    EXPECT_FALSE(deserialize_passkey(value(with(bad)))) << bad;
  }
  const auto r = deserialize_passkey(value("[]"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("struct Passkey"), std::string::npos);
}

TEST(PasskeyWrite, AllMembersSortedWithExtras) {
  auto p = deserialize_passkey(value(with(R"("zzz":["a","b"],"Ab":null,"counter":5)")));
  ASSERT_TRUE(p);
  // Defaults are written out in full, and unknown members are sorted in among the known ones by
  // byte value, so "Ab" comes before "alg".
  EXPECT_EQ(json::write(serialize_passkey_to_value(*p)),
            R"({"Ab":null,"alg":-7,"counter":5,"created":0,"credentialId":"Y3JlZA","discoverable":true,"key":"a2V5",)"
            R"("rpId":"example.com","rpName":"","userDisplayName":"","userHandle":"dQ","userName":"","zzz":["a","b"]})");
}

TEST(PasskeyFieldFromName, ExactNamesOnly) {
  EXPECT_EQ(passkey_field_from_name("rpId").field, PasskeyField::RpId);
  EXPECT_EQ(passkey_field_from_name("created").field, PasskeyField::Created);
  for (const char* other : {"", "RpId", "rpid", "key "}) {
    const auto f = passkey_field_from_name(other);
    EXPECT_EQ(f.field, PasskeyField::Other) << other;
    // An unmatched name is handed back unchanged, including its case and trailing space.
    EXPECT_EQ(f.other, other);
  }
}

}  // namespace
}  // namespace zu::pass
