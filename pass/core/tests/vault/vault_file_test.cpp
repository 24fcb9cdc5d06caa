// The envelope reader's checks in their order, the exact writer, and the texts
// that bind payloads to the vault.
#include "zu/pass/vault/file.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "zu/json.hpp"

namespace zu::pass {
namespace {

// Tests how the vault file's outer JSON is read, written and bound to its sealed parts. Most
// reading tests take the valid text from envelope(), change one piece with replace() or a
// parameter, and compare the record or the error message. Writing tests compare with fixed text or
// with reference_text(), a slow second writer. The last tests spell out in full the text that goes
// into associated data and digests. A change to the file format has to be made in envelope(),
// kCompact and reference_text() together.
constexpr std::string_view kSalt = "AAECAwQFBgcICQoLDA0ODw==";

// Both parameters are raw pieces of JSON. The version argument is a whole member with its trailing
// comma, so an empty one removes the member; the tail goes after items and must begin with a
// comma. With the default arguments the result equals kCompact.
std::string envelope(std::string_view version = R"("version":2,)", std::string_view tail = "") {
  std::string s = R"({"format":"zupass-vault",)";
  s += version;
  s += R"("vaultId":"v-1","kdf":{"alg":"argon2id","v":19,"m":65536,"t":3,"p":1,"salt":"AAECAwQFBgcICQoLDA0ODw=="},)"
       R"("slots":{"password":{"nonce":"bm9uY2U=","ct":"Y3Q="}},"index":{"nonce":"aW4=","ct":"aWM="},)"
       R"("items":[{"id":"a","rev":1,"nonce":"bg==","ct":"Yw=="}])";
  s += tail;
  s += "}";
  return s;
}

// The smallest file with every field the writer produces.
const std::string kCompact =
    R"({"format":"zupass-vault","version":2,"vaultId":"v-1","kdf":{"alg":"argon2id","v":19,"m":65536,"t":3,)"
    R"("p":1,"salt":"AAECAwQFBgcICQoLDA0ODw=="},"slots":{"password":{"nonce":"bm9uY2U=","ct":"Y3Q="}},)"
    R"("index":{"nonce":"aW4=","ct":"aWM="},"items":[{"id":"a","rev":1,"nonce":"bg==","ct":"Yw=="}]})";

struct ParseCase {
  const char* name;
  std::string text;
  // Holds the bare message. The prefix "unsupported vault: " appears only in text(), which this
  // table does not compare.
  const char* error;  // nullptr: a vault
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }


class ParseVaultFile : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseVaultFile, Table) {
  const ParseCase& c = GetParam();
  auto r = parse_vault_file(c.text);
  if (c.error == nullptr) {
    // The streamed part is evaluated only when the check fails, so error() is not called on a
    // result that holds a vault.
    EXPECT_TRUE(r) << r.error().text();
  } else {
    ASSERT_FALSE(r);
    // Every refusal in the table is of this kind, whether the JSON is malformed or a version or
    // KDF is not supported.
    EXPECT_EQ(r.error().kind(), VaultError::Kind::Unsupported);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// Changes only the first match. A missing pattern is reported as a failure, because the unchanged
// envelope is valid and a row that expects success would otherwise pass without testing anything.
std::string replace(std::string s, std::string_view from, std::string_view to) {
  auto at = s.find(from);
  if (at == std::string::npos) ADD_FAILURE() << "no " << from;
  else s.replace(at, from.size(), to);
  return s;
}

// The version must be a plain integer within range: 2.0 and 2e0 are refused, and so is 4294967298,
// which is 2^32 + 2 and would become 2 if cut to 32 bits. A repeated known member is refused even
// when one spelling uses an escape, while repeated unknown members are accepted. Records may also
// be arrays in field order, but not with a required field missing or one too many. A newer version
// is reported before the KDF is checked, so version 3 with a bad algorithm still says newer
// version 3.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseVaultFile,
    testing::Values(
        ParseCase{"valid", envelope(), nullptr},
        ParseCase{"trailing_white_space", envelope() + " \n\r\t", nullptr},
        ParseCase{"leading_white_space", "\n " + envelope(), nullptr},
        ParseCase{"empty", "", "not a Zu Pass vault"},
        ParseCase{"bom", "\xEF\xBB\xBF" + envelope(), "not a Zu Pass vault"},
        ParseCase{"trailing_character", envelope() + "x", "not a Zu Pass vault"},
        ParseCase{"two_objects", envelope() + envelope(), "not a Zu Pass vault"},
        ParseCase{"array_top", "[" + envelope() + "]", "not a Zu Pass vault"},
        ParseCase{"version_float", envelope(R"("version":2.0,)"), "not a Zu Pass vault"},
        ParseCase{"version_text", envelope(R"("version":"2",)"), "not a Zu Pass vault"},
        ParseCase{"version_exponent", envelope(R"("version":2e0,)"), "not a Zu Pass vault"},
        ParseCase{"version_huge", envelope(R"("version":4294967298,)"), "not a Zu Pass vault"},
        ParseCase{"repeated_vault_id", envelope("", R"(,"vaultId":"v-2")"), "not a Zu Pass vault"},
        ParseCase{"repeated_escaped_key", envelope("", R"(,"vault\u0049d":"v-2")"), "not a Zu Pass vault"},
        ParseCase{"repeated_kdf_member",
                  replace(envelope(), R"("p":1,)", R"("p":1,"m":65536,)"), "not a Zu Pass vault"},
        ParseCase{"repeated_item_member",
                  replace(envelope(), R"("rev":1,)", R"("rev":1,"rev":1,)"), "not a Zu Pass vault"},
        ParseCase{"repeated_recovery_member",
                  replace(envelope(), R"("ct":"Y3Q="}})",
                          R"("ct":"Y3Q="},"recovery":{"salt":"AAECAwQFBgcICQoLDA0ODw==","salt":"x","nonce":"","ct":""}})"),
                  "not a Zu Pass vault"},
        ParseCase{"repeated_unknown_inner_member",
                  replace(envelope(), R"("p":1,)", R"("p":1,"zz":1,"zz":2,)"), nullptr},
        ParseCase{"repeated_unknown_top_member", envelope("", R"(,"zz":1,"zz":2)"), nullptr},
        ParseCase{"missing_vault_id", replace(envelope(), R"("vaultId":"v-1",)", ""), "not a Zu Pass vault"},
        ParseCase{"missing_index",
                  replace(envelope(), R"("index":{"nonce":"aW4=","ct":"aWM="},)", ""), "not a Zu Pass vault"},
        ParseCase{"missing_salt", replace(envelope(), R"(,"salt":"AAECAwQFBgcICQoLDA0ODw==")", ""),
                  "not a Zu Pass vault"},
        ParseCase{"negative_m", replace(envelope(), R"("m":65536)", R"("m":-1)"), "not a Zu Pass vault"},
        ParseCase{"m_too_wide", replace(envelope(), R"("m":65536)", R"("m":4294967296)"),
                  "not a Zu Pass vault"},
        ParseCase{"rev_text", replace(envelope(), R"("rev":1)", R"("rev":"1")"), "not a Zu Pass vault"},
        ParseCase{"items_null", replace(envelope(), R"([{"id":"a","rev":1,"nonce":"bg==","ct":"Yw=="}])", "null"),
                  "not a Zu Pass vault"},
        ParseCase{"items_absent",
                  replace(envelope(), R"(,"items":[{"id":"a","rev":1,"nonce":"bg==","ct":"Yw=="}])", ""), nullptr},
        ParseCase{"format_case", replace(envelope(), "zupass-vault", "Zupass-vault"), "format Zupass-vault"},
        ParseCase{"format_absent", replace(envelope(), R"("format":"zupass-vault",)", ""), nullptr},
        ParseCase{"version_absent", envelope(""), nullptr},
        ParseCase{"version_3", envelope(R"("version":3,)"), "newer version 3"},
        ParseCase{"version_3_bad_kdf", replace(envelope(R"("version":3,)"), R"("alg":"argon2id")", R"("alg":"x")"),
                  "newer version 3"},
        ParseCase{"version_0", envelope(R"("version":0,)"), "version 0"},
        ParseCase{"version_negative", envelope(R"("version":-4,)"), "version -4"},
        ParseCase{"kdf_alg", replace(envelope(), R"("alg":"argon2id")", R"("alg":"Argon2id")"), "kdf Argon2id v19"},
        ParseCase{"kdf_m", replace(envelope(), R"("m":65536)", R"("m":8191)"), "kdf params"},
        ParseCase{"kdf_salt", replace(envelope(), R"(AAECAwQFBgcICQoLDA0ODw==)", "AAECAw=="), "salt"},
        ParseCase{"kdf_without_alg_v", replace(envelope(), R"("alg":"argon2id","v":19,)", ""), nullptr},
        ParseCase{"kdf_array",
                  replace(envelope(), R"({"alg":"argon2id","v":19,"m":65536,"t":3,"p":1,"salt":"AAECAwQFBgcICQoLDA0ODw=="})",
                          R"(["argon2id",19,65536,3,1,"AAECAwQFBgcICQoLDA0ODw=="])"),
                  nullptr},
        ParseCase{"kdf_array_short",
                  replace(envelope(), R"({"alg":"argon2id","v":19,"m":65536,"t":3,"p":1,"salt":"AAECAwQFBgcICQoLDA0ODw=="})",
                          R"(["argon2id",19,65536,3,1])"),
                  "not a Zu Pass vault"},
        ParseCase{"slots_array", replace(envelope(), R"({"password":{"nonce":"bm9uY2U=","ct":"Y3Q="}})",
                                         R"([["bm9uY2U=","Y3Q="]])"),
                  nullptr},
        ParseCase{"slots_array_with_recovery",
                  replace(envelope(), R"({"password":{"nonce":"bm9uY2U=","ct":"Y3Q="}})",
                          R"([["bm9uY2U=","Y3Q="],["hkdf-sha256","AAECAwQFBgcICQoLDA0ODw==","bg==","Yw=="]])"),
                  nullptr},
        ParseCase{"slots_array_long",
                  replace(envelope(), R"({"password":{"nonce":"bm9uY2U=","ct":"Y3Q="}})",
                          R"([["bm9uY2U=","Y3Q="],null,null])"),
                  "not a Zu Pass vault"},
        ParseCase{"item_array", replace(envelope(), R"({"id":"a","rev":1,"nonce":"bg==","ct":"Yw=="})",
                                        R"(["a",1,"bg==","Yw=="])"),
                  nullptr},
        ParseCase{"item_array_long", replace(envelope(), R"({"id":"a","rev":1,"nonce":"bg==","ct":"Yw=="})",
                                             R"(["a",1,"bg==","Yw==",5])"),
                  "not a Zu Pass vault"},
        ParseCase{"recovery_null",
                  replace(envelope(), R"("ct":"Y3Q="}})", R"("ct":"Y3Q="},"recovery":null})"), nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseVaultFileSize, SixtyFourMebibytesInclusive) {
  std::string text = envelope();
  // Pads the valid envelope with spaces to exactly the limit, so that size is the only thing under
  // test. One more space below crosses it.
  text.resize(kMaxVaultFileBytes, ' ');  // trailing white space is allowed
  auto at_limit = parse_vault_file(text);
  EXPECT_TRUE(at_limit) << at_limit.error().text();
  text.push_back(' ');
  auto over = parse_vault_file(text);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "file too large");
  // Not parsed at all: garbage of that size gives the size message too.
  EXPECT_EQ(parse_vault_file(std::string(kMaxVaultFileBytes + 1, 'x')).error().message(), "file too large");
}

TEST(ParseVaultFileDepth, NestingInExtraLimitedTo127Levels) {
  auto nested = [](int levels) {  // the top-level object is one level
    // For 127 levels this writes 126 pairs of brackets, as the enclosing object is the first
    // level. The value is in an unknown member, so the limit also holds for data the reader merely
    // carries along.
    return envelope("", ",\"deep\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']'));
  };
  EXPECT_TRUE(parse_vault_file(nested(127)));
  EXPECT_EQ(parse_vault_file(nested(128)).error().message(), "not a Zu Pass vault");
}

TEST(VaultFileRecords, DefaultsAndValues) {
  // Removes format, version, alg and v, the four members with defaults. A missing version reads as
  // 1, not as the 2 that envelope() normally writes.
  auto f = parse_vault_file(replace(replace(envelope(""), R"("format":"zupass-vault",)", ""),
                                    R"("alg":"argon2id","v":19,)", ""));
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->format, "zupass-vault");
  EXPECT_EQ(f->version, 1);
  EXPECT_EQ(f->vault_id, "v-1");
  EXPECT_EQ(f->kdf, (KdfParams{"argon2id", 19, 65536, 3, 1, std::string(kSalt)}));
  EXPECT_EQ(f->slots.password, (Sealed{"bm9uY2U=", "Y3Q="}));
  EXPECT_FALSE(f->slots.recovery);
  EXPECT_EQ(f->index, (Sealed{"aW4=", "aWM="}));
  ASSERT_EQ(f->items.size(), 1u);
  EXPECT_EQ(f->items[0], (SealedItem{"a", 1, "bg==", "Yw=="}));
  // Members the reader knows go into their own fields and are not copied into extra as well;
  // otherwise the writer would put them out twice.
  EXPECT_TRUE(f->extra.empty());
}

TEST(VaultFileRecords, RecoveryKdfDefaultsAndNullEqualsAbsent) {
  // The slot given here has no kdf member, and the reader fills in hkdf-sha256.
  auto with = parse_vault_file(replace(
      envelope(), R"("ct":"Y3Q="}})", R"("ct":"Y3Q="},"recovery":{"salt":"c2FsdA==","nonce":"bg==","ct":"Yw=="}})"));
  ASSERT_TRUE(with);
  ASSERT_TRUE(with->slots.recovery);
  EXPECT_EQ(*with->slots.recovery, (RecoverySlot{"hkdf-sha256", "c2FsdA==", "bg==", "Yw=="}));

  auto null = parse_vault_file(replace(envelope(), R"("ct":"Y3Q="}})", R"("ct":"Y3Q="},"recovery":null})"));
  auto absent = parse_vault_file(envelope());
  ASSERT_TRUE(null && absent);
  EXPECT_EQ(*null, *absent);
  // A null recovery slot is not written back, so the text shrinks to the form without the member.
  EXPECT_EQ(serialize_vault_file(*null), kCompact);
}

TEST(SerializeVaultFile, CompactAndInFixedOrder) {
  // Same members, other order and white space: the writer restores the order.
  const std::string shuffled =
      R"({ "items" : [ {"ct":"Yw==","nonce":"bg==","rev":1,"id":"a"} ], "index":{"ct":"aWM=","nonce":"aW4="},)"
      R"( "slots":{"password":["bm9uY2U=","Y3Q="]}, "kdf":{"salt":"AAECAwQFBgcICQoLDA0ODw==","p":1,"t":3,"m":65536},)"
      R"( "vaultId":"v-1", "version":2 })";
  auto f = parse_vault_file(shuffled);
  ASSERT_TRUE(f) << f.error().text();
  // The input also lacks format, alg and v and gives the password slot as an array. The writer
  // puts out the defaults and always uses the object form, so the result still equals kCompact.
  EXPECT_EQ(serialize_vault_file(*f), kCompact);
}

// A version-2 file with both slots and no items.
VaultFile file_with_recovery() {
  VaultFile f;
  f.version = 2;
  f.vault_id = "id";
  f.kdf = KdfParams{"argon2id", 19, 8192, 1, 1, std::string(kSalt)};
  // Single letters are not valid base64. The writer treats these fields as plain text and does not
  // decode them, so short values are enough here.
  f.slots.password = {"n", "c"};
  f.slots.recovery = RecoverySlot{"hkdf-sha256", "s", "rn", "rc"};
  f.index = {"in", "ic"};
  return f;
}

TEST(SerializeVaultFile, EmptyItemsAndRecoverySlot) {
  const VaultFile f = file_with_recovery();
  // The items member is written even when there are none, and recovery stands between the password
  // slot and the index. The format was never set, so it comes from the record's default.
  EXPECT_EQ(serialize_vault_file(f),
            R"({"format":"zupass-vault","version":2,"vaultId":"id","kdf":{"alg":"argon2id","v":19,"m":8192,"t":1,)"
            R"("p":1,"salt":"AAECAwQFBgcICQoLDA0ODw=="},"slots":{"password":{"nonce":"n","ct":"c"},)"
            R"("recovery":{"kdf":"hkdf-sha256","salt":"s","nonce":"rn","ct":"rc"}},"index":{"nonce":"in","ct":"ic"},)"
            R"("items":[]})");
}

TEST(SerializeVaultFile, ExtraSortedAfterItemsAndEscaping) {
  auto f = parse_vault_file(
      envelope("", R"(,"zeta":{"b":1.0,"a":[true,null]},"Alpha":"x/\u00e9\u0001","zeta":[1],"é":2)"));
  ASSERT_TRUE(f) << f.error().text();
  // Four members were given but zeta appears twice, so three remain.
  EXPECT_EQ(f->extra.size(), 3u);
  const std::string out = serialize_vault_file(*f);
  // Upper case sorts before lower case, non-ASCII last; the later "zeta" won.
  EXPECT_TRUE(out.ends_with(R"("items":[{"id":"a","rev":1,"nonce":"bg==","ct":"Yw=="}],"Alpha":"x/é\u0001",)"
                            R"("zeta":[1],"é":2})"))
      << out;
  // Read again and written again: the same bytes.
  auto again = parse_vault_file(out);
  ASSERT_TRUE(again);
  EXPECT_EQ(serialize_vault_file(*again), out);
  // Unknown members of inner records are not kept.
  auto inner = parse_vault_file(replace(envelope(), R"("p":1,)", R"("p":1,"zz":1,)"));
  // The contrast matters for round trips: an unknown member at the top level survives in extra,
  // but one inside kdf is dropped when the file is read.
  ASSERT_TRUE(inner);
  EXPECT_EQ(serialize_vault_file(*inner).find("zz"), std::string::npos);
}

// The file's text built member by member with the JSON writer's own
// literals: the reference the one-pass writer must match byte for byte.
std::string literal(std::string_view s) {
  std::string out;
  json::write_string_to(out, s);
  return out;
}

// The order of members is fixed in this function and has to follow the file format. Values pass
// through literal(), so escaping is the same as in the JSON writer.
std::string reference_text(const VaultFile& f) {
  const auto sealed = [](const Sealed& s) {
    return "{\"nonce\":" + literal(s.nonce) + ",\"ct\":" + literal(s.ct) + "}";
  };
  std::string out = "{\"format\":" + literal(f.format) + ",\"version\":" + std::to_string(f.version) +
                    ",\"vaultId\":" + literal(f.vault_id) + ",\"kdf\":{\"alg\":" + literal(f.kdf.alg) +
                    ",\"v\":" + std::to_string(f.kdf.v) + ",\"m\":" + std::to_string(f.kdf.m) +
                    ",\"t\":" + std::to_string(f.kdf.t) + ",\"p\":" + std::to_string(f.kdf.p) +
                    ",\"salt\":" + literal(f.kdf.salt) + "},\"slots\":{\"password\":" + sealed(f.slots.password);
  // An absent recovery slot leaves out the whole member; it is not written as null.
  if (f.slots.recovery) {
    const RecoverySlot& r = *f.slots.recovery;
    out += ",\"recovery\":{\"kdf\":" + literal(r.kdf) + ",\"salt\":" + literal(r.salt) + ",\"nonce\":" +
           literal(r.nonce) + ",\"ct\":" + literal(r.ct) + "}";
  }
  out += "},\"index\":" + sealed(f.index) + ",\"items\":[";
  for (std::size_t i = 0; i < f.items.size(); ++i) {
    const SealedItem& it = f.items[i];
    if (i > 0) out += ",";
    out += "{\"id\":" + literal(it.id) + ",\"rev\":" + std::to_string(it.rev) + ",\"nonce\":" + literal(it.nonce) +
           ",\"ct\":" + literal(it.ct) + "}";
  }
  out += "]";
  // Takes the members in the container's own order without sorting, so the writer under test must
  // produce that same order.
  for (const auto& [key, value] : f.extra) out += "," + literal(key) + ":" + json::write(value);
  return out + "}";
}

// Every text of a file given in turn each kind of byte the writer escapes or
// checks, before, inside and after a whole block of plain bytes: the one-pass
// writer (both forms) gives the reference text.
TEST(SerializeVaultFile, EveryTextWithEveryKindOfByteMatchesTheReference) {
  // The text with a zero byte needs its length, 8, since a plain literal would end at that byte.
  // Runs of 15, 16 and 20 plain bytes put a special byte at offsets 15, 16 and 20, and the run of
  // 300 ends in the first two bytes of a three-byte UTF-8 character. The byte 0xff can never occur
  // in valid UTF-8.
  const std::string kTexts[] = {"plain",
                                "quote\"",
                                "back\\slash",
                                "line\nfeed",
                                std::string("nul\0byte", 8),
                                "\x01\x1f",
                                "del\x7f",
                                "caf\xc3\xa9",
                                "bad\xff",
                                std::string(20, 'A') + "\"",
                                std::string(16, 'B') + "\\" + std::string(16, 'C'),
                                std::string(15, 'D') + "\x1f",
                                std::string(300, 'E') + "\xe2\x82"};
  VaultFile base = file_with_recovery();
  // The ids ascend from item-0 to item-2, so the vector and the map used below list the items in
  // the same order.
  for (int i = 0; i < 3; ++i) base.items.push_back({"item-" + std::to_string(i), i + 1, "nonce", "ct"});
  base.extra.emplace("zz", json::Value("x"));
  // Each entry puts the text into one place in the file. The item id keeps its prefix item-1, so
  // it sorts between item-0 and item-2 whatever follows, and the two forms of the writer still
  // agree on the order. The last entry uses the text both as key and as value, which tests
  // escaping in member names. A new text field in the file needs an entry here.
  const std::vector<std::function<void(VaultFile&, const std::string&)>> kPlaces = {
      [](VaultFile& f, const std::string& t) { f.format = t; },
      [](VaultFile& f, const std::string& t) { f.vault_id = t; },
      [](VaultFile& f, const std::string& t) { f.kdf.alg = t; },
      [](VaultFile& f, const std::string& t) { f.kdf.salt = t; },
      [](VaultFile& f, const std::string& t) { f.slots.password.nonce = t; },
      [](VaultFile& f, const std::string& t) { f.slots.password.ct = t; },
      [](VaultFile& f, const std::string& t) { f.slots.recovery->kdf = t; },
      [](VaultFile& f, const std::string& t) { f.slots.recovery->salt = t; },
      [](VaultFile& f, const std::string& t) { f.slots.recovery->nonce = t; },
      [](VaultFile& f, const std::string& t) { f.slots.recovery->ct = t; },
      [](VaultFile& f, const std::string& t) { f.index.nonce = t; },
      [](VaultFile& f, const std::string& t) { f.index.ct = t; },
      [](VaultFile& f, const std::string& t) { f.items[1].id = "item-1" + t; },
      [](VaultFile& f, const std::string& t) { f.items[1].nonce = t; },
      [](VaultFile& f, const std::string& t) { f.items[1].ct = t; },
      [](VaultFile& f, const std::string& t) { f.items[2].ct = t; },
      [](VaultFile& f, const std::string& t) { f.extra.emplace(t, json::Value(t)); },
  };
  for (std::size_t place = 0; place < kPlaces.size(); ++place) {
    for (const std::string& text : kTexts) {
      // Starts from a new copy each time, so only one place differs from the base. With 17 places
      // and 13 texts this makes 221 files, each written in both forms.
      VaultFile f = base;
      kPlaces[place](f, text);
      const std::string want = reference_text(f);
      EXPECT_EQ(serialize_vault_file(f), want) << "place " << place << " text " << literal(text);
      SealedItemMap map;
      for (const SealedItem& it : f.items) map.emplace(it.id, it);
      VaultFile header = f;
      // In the second form the items come from the map, so the header's own list is emptied. Both
      // forms must give the same bytes.
      header.items.clear();
      EXPECT_EQ(serialize_vault_file(header, map), want) << "place " << place << " text " << literal(text);
    }
  }
}

TEST(AssociatedData, Texts) {
  // Passes and lanes have different values, 3 and 4, so swapping the two fields would change the
  // text.
  const KdfParams k{"argon2id", 19, 65536, 3, 4, std::string(kSalt)};
  EXPECT_EQ(kdf_text(k), "argon2id|19|65536|3|4|AAECAwQFBgcICQoLDA0ODw==");
  // These texts are associated data for GCM, which checks them without storing them. A change to
  // the vault id, a KDF parameter or the salt therefore makes the slot fail to open. The v1 is a
  // fixed part of the text; the function receives no file version.
  EXPECT_EQ(password_slot_aad("vid", k), "ZUPASS|v1|slot|password|vid|argon2id|19|65536|3|4|AAECAwQFBgcICQoLDA0ODw==");
  EXPECT_EQ(recovery_slot_aad("vid", "c2FsdA=="), "ZUPASS|v1|slot|recovery|vid|c2FsdA==");
  // The id and revision are part of the text, so a sealed item cannot be opened under another id
  // or with another revision number.
  EXPECT_EQ(item_aad("vid", "item-1", 42), "ZUPASS|v1|item|vid|item-1|42");
  std::array<std::uint8_t, 32> d{};
  d[0] = 0xAB;
  d[31] = 0x0F;
  // The 32 digest bytes become 64 lower-case hex digits: ab, then 60 zeros for the 30 zero bytes,
  // then 0f with its leading zero kept.
  EXPECT_EQ(index_aad("vid", d), "ZUPASS|v1|index|vid|ab" + std::string(60, '0') + "0f");
}

TEST(HeaderDigest, TenTextsJoinedByZeroBytes) {
  auto f = parse_vault_file(envelope());
  ASSERT_TRUE(f);
  // Without a recovery slot the input ends in four zero bytes after the password ct.
  const std::string input = std::string("zupass-vault") + '\0' + "2" + '\0' + "v-1" + '\0' +
                            "argon2id|19|65536|3|1|AAECAwQFBgcICQoLDA0ODw==" + '\0' + "bm9uY2U=" + '\0' +
                            "Y3Q=" + '\0' + '\0' + '\0' + '\0';
  // The input has six filled texts, then four empty ones for the missing recovery slot, joined by
  // nine zero bytes. The nonce and ciphertext go in as their base64 text, not decoded. Each zero
  // byte is added as a single character, because one inside a literal would cut the string short.
  EXPECT_EQ(vault_header_digest(*f), crypto::sha256(input));

  const auto base = vault_header_digest(*f);
  VaultFile g = *f;
  g.slots.recovery = RecoverySlot{"hkdf-sha256", "s", "n", "c"};
  const auto with_recovery = vault_header_digest(g);
  EXPECT_NE(with_recovery, base);
  g.slots.recovery->kdf = "other";  // no reader checks it, the digest covers it
  EXPECT_NE(vault_header_digest(g), with_recovery);
  // Goes back to the parsed file before each change, so that every comparison tests one field
  // alone.
  g = *f;
  g.version = 1;
  EXPECT_NE(vault_header_digest(g), base);
  g = *f;
  g.kdf.t = 4;
  EXPECT_NE(vault_header_digest(g), base);
  g = *f;
  g.items.clear();
  g.extra["x"] = 1;
  EXPECT_EQ(vault_header_digest(g), base);  // items and extra are not header
}

TEST(SealedItemHash, DigestOfNonceAndCiphertext) {
  const std::string nonce = base64_encode(std::string_view("0123456789ab"));
  const std::string ct = base64_encode(std::string_view("ciphertext+tag..."));
  // The hash covers the decoded bytes, nonce first and ciphertext straight after it with no
  // separator, and is itself stored as base64.
  EXPECT_EQ(sealed_item_hash(nonce, ct), base64_encode(crypto::sha256(std::string_view("0123456789abciphertext+tag..."))));
  // 32 digest bytes in padded base64 take 11 groups of 4 characters, 44 in all.
  EXPECT_EQ(sealed_item_hash(nonce, ct).size(), 44u);
  // An undecodable text counts as empty.
  EXPECT_EQ(sealed_item_hash("not base64!", ct), base64_encode(crypto::sha256(std::string_view("ciphertext+tag..."))));
  // Three characters without padding do not decode, so only the 12 nonce bytes are hashed. The
  // function has no error result, and a damaged text simply gives a different hash.
  EXPECT_EQ(sealed_item_hash(nonce, "bad"), base64_encode(crypto::sha256(std::string_view("0123456789ab"))));
}

}  // namespace
}  // namespace zu::pass
