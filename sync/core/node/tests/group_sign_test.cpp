// Signing and naming group records: golden bodies, signatures and ids worked
// out independently (PyNaCl and hashlib) for names with non-ASCII and
// control characters, a record signed by libsodium directly, and the
// canonical-hex rule of intake.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>

#include "zu/encoding.hpp"
#include "zu/net/identity.hpp"
#include "group_fixture.hpp"
#include "zu/sync/node/group_sign.hpp"

namespace zu::sync {
namespace {

using testing::identity_from_seed;

constexpr std::string_view kGroup = "0123456789abcdef0123456789abcdef";
// The public key of identity_from_seed(0), as the golden test confirms before it uses any
// signature.
constexpr std::string_view kKeyA = "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8";
// Quote, tab, U+0001, U+001F, "/", DEL, two- to four-byte UTF-8.
const std::string kOddName = "\xc3\x91" "and\xc3\xba \"caf\xc3\xa9\"\t\x01\x1f/\xe2\x82\xac\x7f\xf0\x9f\x98\x80";

// One body with what must come out of it: the hex of its serialized text, the signature by the
// seed 0 identity, and the id of the signed record.
struct Golden {
  const char* what;
  Body body;
  const char* body_hex;
  const char* sig;
  const char* id;
};

// The order matters: OtherSpellingsVerifyButAreNotCanonical takes entry 1 and reads it as a
// Propose, so a new entry belongs at the end.
std::vector<Golden> goldens() {
  return {
      {"genesis with an odd name",
       Body{Body::Genesis{std::string(kGroup), DeviceInfo{std::string(kKeyA), std::string(64, '1'), kOddName, "linux", true},
                          1767225600000}},
       "7b2274223a2267656e65736973222c2267726f7570223a2230313233343536373839616263646566303132333435363738396162636465"
       "66222c22646576223a7b226b6579223a223033613130376266663363653130626531643730646431386537346263303939363765346436"
       "3330396261353064356631646463383636343132353533316238222c22626f786b223a2231313131313131313131313131313131313131"
       "313131313131313131313131313131313131313131313131313131313131313131313131313131313131313131222c226e616d65223a22"
       "c391616e64c3ba205c22636166c3a95c225c745c75303030315c75303031662fe282ac7ff09f9880222c22706c6174666f726d223a226c"
       "696e7578222c2274727573746564223a747275657d2c226174223a313736373232353630303030307d",
       "7356e71f20a4b2a6478bf807b030fcc4f8ef6fb4d11eacbf740d8cca9dd314c1e18f18ddcd9ef7a3ee84ca773ec53c95acd13c4a2536f1bd"
       "093010bbbe211608",
       "b57229309752778d18346a8e4f7b1666"},
      {"propose with a negative time",
       Body{Body::Propose{std::string(kGroup), std::string(64, '2'), -5}},
       "7b2274223a2270726f706f7365222c2267726f7570223a2230313233343536373839616263646566303132333435363738396162636465"
       "66222c22746172676574223a22323232323232323232323232323232323232323232323232323232323232323232323232323232323232"
       "32323232323232323232323232323232323232323232222c226174223a2d357d",
       "5a9a5a0e4081ac87058f3f043cdff81a1a0a5018059443bd651565b19b6e9242d0280076be6c3f31508a1af5eebdf020c720203d16c7190c3e"
       "188a2cf27cee0f",
       "ae1a29765e9a343d768191ad413b5360"},
  };
}

TEST(GroupSign, GoldenBodiesSignaturesAndIds) {
  const auto id = identity_from_seed(0);
  // Stops here if the identity is not the expected one, since every signature and id below would
  // then differ for a reason that has nothing to do with the records.
  ASSERT_EQ(hex_encode(id.public_key), kKeyA);
  for (const auto& g : goldens()) {
    SCOPED_TRACE(g.what);
    // Compared as hex so that a mismatch in control characters or multi-byte text is readable in
    // the failure.
    EXPECT_EQ(hex_encode(body_text(g.body)), g.body_hex);
    auto rec = sign_group_record(id, g.body);
    ASSERT_TRUE(rec) << rec.error().text();
    EXPECT_EQ(rec->by, kKeyA);
    // Ed25519 signing is deterministic, so the same key and message give the same signature and it
    // can be compared with a fixed text.
    EXPECT_EQ(rec->sig, g.sig);
    EXPECT_EQ(group_record_id(*rec), g.id);
    EXPECT_TRUE(verify_group_record(*rec));
    EXPECT_TRUE(is_canonical_record_hex(*rec));
  }
}

// Signs without sign_group_record, which shows that a plain detached Ed25519 signature over
// group_signed_message is all that verification asks for. The key pair is random in each run, so
// there are no golden values here.
TEST(GroupSign, RecordSignedByLibsodiumVerifies) {
  ASSERT_GE(sodium_init(), 0);
  std::array<std::uint8_t, 32> pub{};
  std::array<std::uint8_t, 64> sk{};
  crypto_sign_keypair(pub.data(), sk.data());
  const Body body{Body::Add{std::string(kGroup), DeviceInfo{std::string(64, 'c'), std::string(64, 'd'), kOddName, "android", false}, 42}};
  const std::string msg = group_signed_message(body);
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk.data());
  const Record rec{body, hex_encode(pub), hex_encode(sig)};
  EXPECT_TRUE(verify_group_record(rec));
  Record other_signer = rec;
  // A well-formed key of another device, so the check fails on the signature and not on the
  // parsing of `by`.
  other_signer.by = hex_encode(identity_from_seed(7).public_key);
  EXPECT_FALSE(verify_group_record(other_signer));
}

// Verification accepts several spellings of one key or signature, but the record id is taken from
// the spelling too. Without the stricter canonical check, one signed body could therefore appear
// under several ids.
TEST(GroupSign, OtherSpellingsVerifyButAreNotCanonical) {
  const auto id = identity_from_seed(0);
  const auto rec = *sign_group_record(id, goldens()[1].body);
  auto upper = [](std::string s) {
    // The inner cast is needed because std::toupper is undefined for negative values other than
    // EOF, which a plain char can hold.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  struct Case {
    const char* what;
    Record r;
    bool verifies;
  };
  // A signature is 128 hex digits. Dropping one leaves 127, which is no whole number of bytes;
  // dropping two leaves 126, or 63 bytes; appending "00" makes 130, or 65 bytes. The last four
  // cases thus fail on length, while the first three decode to the original bytes and still
  // verify.
  const Case cases[] = {
      {"upper-case by", Record{rec.body, upper(rec.by), rec.sig}, true},
      {"upper-case sig", Record{rec.body, rec.by, upper(rec.sig)}, true},
      {"blanks around by", Record{rec.body, " " + rec.by + "\n", rec.sig}, true},
      {"63-digit by", Record{rec.body, rec.by.substr(1), rec.sig}, false},
      {"odd sig", Record{rec.body, rec.by, rec.sig.substr(1)}, false},
      {"63-byte sig", Record{rec.body, rec.by, rec.sig.substr(2)}, false},
      {"65-byte sig", Record{rec.body, rec.by, rec.sig + "00"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(verify_group_record(c.r), c.verifies);
    EXPECT_FALSE(is_canonical_record_hex(c.r));
    // Holds even for the spellings that verify, because by and sig enter the id as text.
    EXPECT_NE(group_record_id(c.r), group_record_id(rec));
  }
  Record changed = rec;
  // Changes the time from -5 to -6 and leaves the old signature in place: the body is covered both
  // by the signature and by the id.
  std::get<Body::Propose>(changed.body.v).at = -6;
  EXPECT_FALSE(verify_group_record(changed));
  EXPECT_NE(group_record_id(changed), group_record_id(rec));
}

}  // namespace
}  // namespace zu::sync
