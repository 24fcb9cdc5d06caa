// Signed group-log records, signed by libsodium as an independent signer.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cctype>

#include "zu/encoding.hpp"
#include "zu/sync/group_records.hpp"
#include "zu/sync/msg.hpp"
#include "zu/sync/pair_payload.hpp"

namespace zu::sync {
namespace {

// Checks the exact JSON text of group record bodies, the signature made over that text, the record
// id, and the readers that turn JSON back into records. Signer makes a key pair and signs the
// prefix plus body_text with libsodium, and verify_group_record must agree with it. Because the
// signed text is rebuilt from the parsed body, body_text must give one fixed text for each body;
// the tests pin that text first, then alter the body, by or sig of a good record to see what still
// verifies. Reading and verifying are separate steps: the readers accept by and sig texts that are
// no hex at all.
const std::string G(32, 'a');
const std::string K(64, 'b');

std::string upper(std::string s) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Each instance has a new random key pair, so a temporary Signer() gives a well-formed key that
// did not sign the record.
class Signer {
 public:
  Signer() {
    // Must run before the other libsodium calls. It returns 1 when the library is already set up,
    // as it is for a second Signer, so only a negative result is a failure.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk_.data(), sk_.data());
  }
  std::string pub_hex() const { return hex_encode(pk_); }
  Record sign(const Body& b) const {
    // Must be the same bytes that verify_group_record rebuilds; a change to the prefix or to the
    // body text breaks every signature already made.
    const std::string msg = std::string(kGroupSignPrefix) + body_text(b);
    std::array<std::uint8_t, 64> sig;
    // The length output may be null because a detached signature is always 64 bytes.
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size(),
                         sk_.data());
    return Record{b, pub_hex(), hex_encode(sig)};
  }

 private:
  std::array<std::uint8_t, 32> pk_;
  std::array<std::uint8_t, 64> sk_;
};

DeviceInfo awkward_device(const std::string& key) {
  // The name holds a quote, a backslash, a tab, the control character 0x1f and a two-byte UTF-8
  // letter, so each way of escaping a character is needed at least once.
  return DeviceInfo{key, std::string(64, 'c'), "a\"b\\c\td\x1f\xC3\xB1", "linux", true};
}

TEST(GroupRecords, BodyTextsAreExact) {
  EXPECT_EQ(body_text(Body{Body::Propose{G, K, 123}}), "{\"t\":\"propose\",\"group\":\"" + G + "\",\"target\":\"" + K + "\",\"at\":123}");
  EXPECT_EQ(body_text(Body{Body::Revoke{G, K, "p", {}, -1}}),
            "{\"t\":\"revoke\",\"group\":\"" + G + "\",\"target\":\"" + K + "\",\"proposal\":\"p\",\"keep\":[],\"at\":-1}");
  // The shares go in as b, a, ab and come out as a, ab, b. Without a fixed key order, equal bodies
  // could give different signed texts. The counter is the largest 32-bit value, so it must not
  // turn negative.
  Body::Keys keys{G, 4294967295u, "0011223344556677", {{"b", "2"}, {"a", "1"}, {"ab", "3"}}, 5};
  EXPECT_EQ(body_text(Body{keys}), "{\"t\":\"keys\",\"group\":\"" + G +
                                       "\",\"counter\":4294967295,\"fp\":\"0011223344556677\",\"shares\":{\"a\":\"1\",\"ab\":\"3\",\"b\":\"2\"},\"at\":5}");
  EXPECT_EQ(body_text(Body{Body::Keys{G, 1, "f", {}, 0}}),
            "{\"t\":\"keys\",\"group\":\"" + G + "\",\"counter\":1,\"fp\":\"f\",\"shares\":{},\"at\":0}");
  EXPECT_EQ(body_text(Body{Body::Genesis{G, awkward_device(K), 1}}),
            "{\"t\":\"genesis\",\"group\":\"" + G + "\",\"dev\":{\"key\":\"" + K + "\",\"boxk\":\"" + std::string(64, 'c') +
                "\",\"name\":\"a\\\"b\\\\c\\td\\u001f\xC3\xB1\",\"platform\":\"linux\",\"trusted\":true},\"at\":1}");
  // The prefix is 16 characters, so the 17th is the brace that opens the body text.
  EXPECT_EQ(group_signed_message(Body{Body::Propose{G, K, 123}}).substr(0, 17), "zusync group v1|{");
}

TEST(GroupRecords, ReceivedTextDoesNotEnterSignatureOrId) {
  Signer s;
  const Record r = s.sign(Body{Body::Add{G, awkward_device(K), 42}});
  ASSERT_TRUE(verify_group_record(r));
  std::string stored;
  record_to_json_bytes(r, stored);

  // The same record written by another hand: members reordered, white space,
  // escapes that need none, an extra member.
  const std::string other = "{ \"sig\" : \"" + r.sig + "\", \"by\":\"" + r.by +
                            "\",\n\"body\": {\"at\":42, \"x\":[1], \"dev\":{\"trusted\":true,\"platform\":\"linux\",\"name\":\"a\\\"b\\\\c\\td\\u001F\\u00f1\","
                            "\"boxk\":\"" + std::string(64, 'c') + "\",\"key\":\"" + K + "\",\"extra\":0},\"group\":\"\\u0061" + G.substr(1) +
                            "\",\"t\":\"add\"}}";
  auto read = record_from_json_str(other);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, r);
  EXPECT_TRUE(verify_group_record(*read));
  EXPECT_EQ(group_record_id(*read), group_record_id(r));
  std::string rewritten;
  record_to_json_bytes(*read, rewritten);
  // Extra members are dropped on reading, so writing the record again gives the stored bytes
  // exactly.
  EXPECT_EQ(rewritten, stored);
  EXPECT_EQ(group_record_id(r).size(), 32u);
}

TEST(GroupRecords, VerificationRules) {
  Signer s;
  const Record good = s.sign(Body{Body::Propose{G, K, 7}});
  ASSERT_TRUE(verify_group_record(good));

  // Upper-case texts verify but name another record; white space around by too.
  Record up = good;
  up.by = upper(good.by);
  up.sig = upper(good.sig);
  EXPECT_TRUE(verify_group_record(up));
  // The id covers the by and sig texts as they stand, not the bytes they decode to, so one valid
  // signature can appear under several ids.
  EXPECT_NE(group_record_id(up), group_record_id(good));
  // Any Unicode white space at the ends of by, as the keyring trims it; only there.
  const std::pair<const char*, const char*> pads[] = {
      {"  ", "\n"}, {"\t\v\f\r", ""}, {"\xC2\xA0", ""}, {"", "\xC2\xA0"}, {"\xC2\x85", "\xE2\x80\x83"},
      {"\xE3\x80\x80", "\xE2\x80\xA8\xE2\x80\xA9"}, {"\xE1\x9A\x80", "\xE2\x80\xAF\xE2\x81\x9F"},
  };
  for (const auto& [front, back] : pads) {
    Record spaced = good;
    // Most of these pads are multi-byte characters, such as U+00A0 written C2 A0, which a trim
    // that looks at single ASCII bytes would leave in place.
    spaced.by = front + good.by + back;
    EXPECT_TRUE(verify_group_record(spaced)) << spaced.by;
    EXPECT_NE(group_record_id(spaced), group_record_id(good));
  }

  struct Bad {
    const char* name;
    std::string by, sig;
  };
  // The rows that replace the first digit of sig keep its 128 characters, so only the digit check
  // can refuse them. The zero-width space and the byte-order mark are not Unicode white space, so
  // they are not trimmed from by.
  const Bad bad[] = {
      {"sig of 127 digits", good.by, good.sig.substr(0, 127)},
      {"sig of 130 digits", good.by, good.sig + "00"},
      {"sig with a non-hex digit", good.by, "g" + good.sig.substr(1)},
      {"sig with white space", good.by, " " + good.sig.substr(1)},
      {"by of 62 digits", good.by.substr(0, 62), good.sig},
      {"by of 66 digits", good.by + "00", good.sig},
      {"by of another key", Signer().pub_hex(), good.sig},
      {"by with white space inside", good.by.substr(0, 32) + "\xC2\xA0" + good.by.substr(32), good.sig},
      {"by after a zero-width space", "\xE2\x80\x8B" + good.by, good.sig},
      {"by after a byte-order mark", "\xEF\xBB\xBF" + good.by, good.sig},
  };
  for (const auto& b : bad) EXPECT_FALSE(verify_group_record(Record{good.body, b.by, b.sig})) << b.name;

  Record changed = good;
  // Only the time changes, from 7 to 8, while the signature stays, so the rebuilt text no longer
  // matches it.
  std::get<Body::Propose>(changed.body.v).at = 8;
  EXPECT_FALSE(verify_group_record(changed));

  // S + L: a lax verifier accepts it; the rule wants S reduced.
  static constexpr std::array<std::uint8_t, 32> L = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                                     0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Bytes 0 to 31 of the signature are R and bytes 32 to 63 are S, lowest byte first.
  auto sig = *hex_decode(good.sig);
  unsigned carry = 0;
  // Adds L byte by byte. A sum of 0xff + 0xed = 0x1ec stores 0xec and carries 1. S is below L and
  // the top byte of L is 0x10, so the total fits in 32 bytes and the last carry is 0. L times B is
  // the identity, so the curve equation still holds and only the range check on S can refuse it.
  for (std::size_t k = 0; k < 32; ++k) {
    const unsigned sum = sig[32 + k] + L[k] + carry;
    sig[32 + k] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  EXPECT_FALSE(verify_group_record(Record{good.body, good.by, hex_encode(sig)}));
}

TEST(GroupRecords, SmallOrderKeyIsNotRefused) {
  // A = identity, R = B, S = 1: [S]B = R + [k]A holds for every body.
  std::string by(64, '0');
  by[1] = '1';
  // The first 64 digits are R and the last 64 are S = 1, lowest byte first. The body enters the
  // equation only through k, and k times the identity is the identity, so the same signature fits
  // at = 1 and at = 2.
  const std::string sig = "58" + std::string(62, '6') + "01" + std::string(62, '0');
  EXPECT_TRUE(verify_group_record(Record{Body{Body::Propose{G, K, 1}}, by, sig}));
  EXPECT_TRUE(verify_group_record(Record{Body{Body::Propose{G, K, 2}}, by, sig}));
  // A key that decodes to no point is refused.
  std::string bad_key(64, '0');
  bad_key[1] = '2';
  EXPECT_FALSE(verify_group_record(Record{Body{Body::Propose{G, K, 1}}, bad_key, sig}));
}

TEST(GroupRecords, ReaderForms) {
  // The positional form puts the tag first and then the fields in their fixed order; the record
  // around it is body, by, sig.
  const std::string body = "[\"propose\",\"" + G + "\",\"" + K + "\",123]";
  auto r = record_from_json_str("[" + body + ",\"B\",\"S\"]");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, (Body{Body::Propose{G, K, 123}}));
  EXPECT_EQ(r->by, "B");

  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // When several fields are missing, the first in declared order is named: body before by, and by
  // before sig. Positional forms must have their full length, and a boolean is not taken from an
  // integer.
  const Case cases[] = {
      {"record of two values", "[" + body + ",\"B\"]", "invalid length 2, expected struct Record with 3 elements"},
      {"record as text", "\"x\"", "expected struct Record"},
      {"body as number", "{\"body\":1,\"by\":\"\",\"sig\":\"\"}", "expected internally tagged enum Body"},
      {"short genesis", "{\"body\":[\"genesis\",\"g\",1],\"by\":\"\",\"sig\":\"\"}",
       "expected struct variant Body::Genesis with 3 elements"},
      {"short revoke", "{\"body\":[\"revoke\",\"g\"],\"by\":\"\",\"sig\":\"\"}",
       "expected struct variant Body::Revoke with 5 elements"},
      {"unknown tag", "{\"body\":{\"t\":\"join\"},\"by\":\"\",\"sig\":\"\"}",
       "unknown variant of `t`, expected one of `genesis`, `add`, `propose`, `revoke`, `keys`"},
      {"integer tag outside records messages", "{\"body\":[2,\"g\",\"k\",1],\"by\":\"\",\"sig\":\"\"}",
       "expected variant identifier"},
      {"missing by and sig", "{\"body\":" + body + "}", "missing field `by`"},
      {"missing body first", "{}", "missing field `body`"},
      {"trusted as 1", "{\"body\":{\"t\":\"add\",\"group\":\"g\",\"at\":1,\"dev\":{\"key\":\"\",\"boxk\":\"\",\"name\":\"\",\"platform\":\"\",\"trusted\":1}},\"by\":\"\",\"sig\":\"\"}",
       "invalid type for `trusted`: an integer, expected a boolean"},
      {"dev without trusted", "{\"body\":{\"t\":\"add\",\"group\":\"g\",\"at\":1,\"dev\":{\"key\":\"\",\"boxk\":\"\",\"name\":\"\",\"platform\":\"\"}},\"by\":\"\",\"sig\":\"\"}",
       "missing field `trusted`"},
      {"dev with four values", "{\"body\":{\"t\":\"add\",\"group\":\"g\",\"at\":1,\"dev\":[\"\",\"\",\"\",\"\"]},\"by\":\"\",\"sig\":\"\"}",
       "expected struct DeviceInfo with 5 elements"},
  };
  for (const auto& c : cases) {
    auto x = record_from_json_str(c.text);
    ASSERT_FALSE(x) << c.name;
    // Looks for the text anywhere in the message, so words around it do not matter.
    EXPECT_NE(x.error().text().find(c.error), std::string::npos) << c.name << ": " << x.error().text();
  }
}

TEST(GroupRecords, IntegerTagsOnlyInRecordsMessages) {
  // The integer is the variant's index from 0: genesis 0, add 1, propose 2, revoke 3, keys 4. So 2
  // reads as a propose and 5 is just past the end.
  const std::string rec2 = "{\"body\":{\"t\":2,\"group\":\"g\",\"target\":\"k\",\"at\":1},\"by\":\"\",\"sig\":\"\"}";
  const std::string rec5 = "{\"body\":{\"t\":5,\"group\":\"g\",\"target\":\"k\",\"at\":1},\"by\":\"\",\"sig\":\"\"}";
  auto m = msg_deserialize("{\"t\":\"records\",\"records\":[" + rec2 + "]}");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_TRUE(std::holds_alternative<Body::Propose>(std::get<Msg::Records>(m->v).records.at(0).body.v));
  auto m5 = msg_deserialize("{\"t\":\"records\",\"records\":[" + rec5 + "]}");
  ASSERT_FALSE(m5);
  EXPECT_NE(m5.error().text().find("invalid value for `t`: an integer, expected variant index 0 <= i < 5"), std::string::npos)
      << m5.error().text();
  EXPECT_FALSE(record_from_json_str(rec2));

  const std::string rec1 =
      "{\"body\":[1,\"g\",{\"key\":\"\",\"boxk\":\"\",\"name\":\"\",\"platform\":\"\",\"trusted\":false},1],\"by\":\"\",\"sig\":\"\"}";
  // Shows that the record itself is well formed, so the pairing payload below refuses it for its
  // integer tag alone.
  EXPECT_TRUE(msg_deserialize("{\"t\":\"records\",\"records\":[" + rec1 + "]}"));
  auto p = pair_payload_from_str("{\"keys\":{\"group_id\":\"g\",\"id_key\":\"k\",\"epochs\":{}},\"records\":[" + rec1 +
                                 "],\"addrs\":[],\"name\":\"n\"}");
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().text().find("expected variant identifier"), std::string::npos);
}

}  // namespace
}  // namespace zu::sync
