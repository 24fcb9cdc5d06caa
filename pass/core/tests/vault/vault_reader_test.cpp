// The streaming envelope reader against the value-tree reader it replaced
// (tree_envelope_reader.hpp): on real files and on every truncation, byte
// change and byte loss of them, both accept the same files with the same
// records, and refuse the others with the same kind and message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tree_envelope_reader.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/pass/vault/file.hpp"
#include "zu/pass/vault/unlock.hpp"

namespace zu::pass {
namespace {

constexpr std::int64_t kNow = 1700000000000;

// The two readers agree on one text; the text is named in the failure.
void expect_same(const std::string& text, const std::string& what) {
  const auto streamed = parse_vault_file(text);
  const auto tree = tree_reader::parse_vault_file(text);
  ASSERT_EQ(streamed.has_value(), tree.has_value()) << what;
  if (streamed) {
    EXPECT_EQ(*streamed, *tree) << what;
  } else {
    EXPECT_EQ(streamed.error().kind(), tree.error().kind()) << what;
    EXPECT_EQ(streamed.error().message(), tree.error().message()) << what;
  }
}

// A real file with a recovery slot, three items and two unknown members.
std::string real_file() {
  const std::uint8_t secret[19] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  auto v = create_vault_file("pw", new_kdf_params(8192, 1, 1), ByteSpan(secret), "dev-a", "A", kNow);
  EXPECT_TRUE(v);
  for (int i = 0; i < 3; ++i) {
    VaultItem it;
    it.id = new_uuid_v4_string();
    it.type = ItemType::Note;
    it.name = SecretString(std::string("n").append(std::to_string(i)));
    put_vault_item(*v, std::move(it), kNow + i);
  }
  VaultFile f = seal_vault_index(*v, kNow + 10);
  f.extra.emplace("zExtra", json::Value::parse(R"({"a":[1,2.5,"x\u00e9"],"b":null})"));
  f.extra.emplace("aExtra", json::Value(7));
  return serialize_vault_file(f);
}

// Small files in every shape the readers accept: array forms, escapes,
// repeated unknown members, odd numbers.
const std::vector<std::string>& shapes() {
  static const std::vector<std::string> texts = {
      R"({"format":"zupass-vault","version":2,"vaultId":"v-1","kdf":["argon2id",19,65536,3,1,"AAECAwQFBgcICQoLDA0ODw=="],)"
      R"("slots":[["bm9uY2U=","Y3Q="],["hkdf-sha256","AAECAwQFBgcICQoLDA0ODw==","bg==","Yw=="]],)"
      R"("index":["aW4=","aWM="],"items":[["a",1,"bg==","Yw=="],{"id":"b","rev":-0,"nonce":"bg==","ct":"Yw=="}]})",
      R"({"vault\u0049d":"v\"1","kdf":{"m":8192,"t":1,"p":1,"salt":"AAECAwQFBgcICQoLDA0ODw==","zz":{"m":1,"m":2}},)"
      R"("slots":{"password":{"nonce":"","ct":"","x":[]},"recovery":null},"index":{"ct":"","nonce":""},)"
      R"("zz":1,"zz":{"k":[true,false,null]},"items":[]})",
      R"({"version":1,"vaultId":"","kdf":{"m":8192,"t":1,"p":1,"salt":"AAECAwQFBgcICQoLDA0ODw=="},)"
      R"("slots":{"recovery":{"salt":"s","nonce":"n","ct":"c"},"password":{"nonce":"n","ct":"c"}},)"
      R"("index":{"nonce":"n","ct":"c"},"items":[{"ct":"c","nonce":"n","rev":9223372036854775807,"id":"\u00e9"}]})",
  };
  return texts;
}

TEST(StreamingEnvelopeReader, AcceptsWhatTheTreeReaderAccepts) {
  expect_same(real_file(), "real file");
  for (const std::string& s : shapes()) expect_same(s, s);
}

TEST(StreamingEnvelopeReader, EveryTruncationAndLostByte) {
  std::vector<std::string> bases = shapes();
  bases.push_back(real_file());
  for (const std::string& base : bases) {
    for (std::size_t n = 0; n < base.size(); ++n) {
      expect_same(base.substr(0, n), "first " + std::to_string(n) + " bytes of " + base);
      std::string lost = base;
      lost.erase(n, 1);
      expect_same(lost, "byte " + std::to_string(n) + " lost from " + base);
    }
  }
}

TEST(StreamingEnvelopeReader, EveryByteChanged) {
  const char replacements[] = {'"', '{', '}', '[', ']', ',', ':', '1', '-', '.', '\\', '\x80'};
  std::vector<std::string> bases = shapes();
  bases.push_back(real_file());
  for (const std::string& base : bases) {
    for (std::size_t n = 0; n < base.size(); ++n) {
      for (char c : replacements) {
        if (base[n] == c) continue;
        std::string changed = base;
        changed[n] = c;
        expect_same(changed, "byte " + std::to_string(n) + " changed in " + base);
      }
    }
  }
}

// Members moved, repeated, retyped and nested where records are known, and
// the checks after the syntax (format, versions, KDF bounds) with their texts.
TEST(StreamingEnvelopeReader, TamperedMembers) {
  const std::string head = R"({"format":"zupass-vault","version":2,"vaultId":"v-1",)";
  const std::string kdf = R"("kdf":{"alg":"argon2id","v":19,"m":65536,"t":3,"p":1,"salt":"AAECAwQFBgcICQoLDA0ODw=="},)";
  const std::string slots = R"("slots":{"password":{"nonce":"bm9uY2U=","ct":"Y3Q="}},)";
  const std::string index = R"("index":{"nonce":"aW4=","ct":"aWM="},)";
  const std::string items = R"("items":[{"id":"a","rev":1,"nonce":"bg==","ct":"Yw=="}])";
  const std::string cases[] = {
      head + kdf + slots + index + items + "}",
      head + kdf + slots + index + items + R"(,"format":"x"})",
      head + kdf + slots + index + items + R"(,"items":[]})",
      head + kdf + slots + slots + index + items + "}",
      head + kdf + kdf + slots + index + items + "}",
      head + kdf + slots + index + index + items + "}",
      head + kdf + R"("slots":{"password":{"nonce":"bm9uY2U=","ct":"Y3Q="},"password":{"nonce":"","ct":""}},)" + index + items + "}",
      head + kdf + R"("slots":{"recovery":null,"recovery":null,"password":{"nonce":"","ct":""}},)" + index + items + "}",
      head + kdf + R"("slots":[{"nonce":"","nonce":"","ct":""}],)" + index + items + "}",
      head + kdf + R"("slots":[["",""],{"salt":"","nonce":"","ct":"","ct":""}],)" + index + items + "}",
      head + kdf + R"("slots":[["",""],{"salt":"","nonce":"","ct":"","zz":1,"zz":2}],)" + index + items + "}",
      head + kdf + R"("slots":[["",""],null],)" + index + items + "}",
      head + kdf + R"("slots":[],)" + index + items + "}",
      head + kdf + R"("slots":{"password":["",""],"recovery":["","","",""]},)" + index + items + "}",
      head + kdf + slots + R"("index":{"nonce":"","ct":"","nonce":""},)" + items + "}",
      head + kdf + slots + R"("index":{"nonce":"","ct":1},)" + items + "}",
      head + kdf + slots + R"("index":["",""],)" + items + "}",
      head + kdf + slots + R"("index":["","",""],)" + items + "}",
      head + kdf + slots + index + R"("items":[{"id":"a","rev":1,"nonce":"","ct":"","id":"b"}]})",
      head + kdf + slots + index + R"("items":[{"id":"a","rev":1.5,"nonce":"","ct":""}]})",
      head + kdf + slots + index + R"("items":[{"id":"a","rev":18446744073709551615,"nonce":"","ct":""}]})",
      head + kdf + slots + index + R"("items":[{"id":"a","rev":-9223372036854775808,"nonce":"","ct":""}]})",
      head + kdf + slots + index + R"("items":[{"id":"a","rev":1,"nonce":"","ct":"","x":{"id":1,"id":2}}]})",
      head + kdf + slots + index + R"("items":[["a",1,"",""],[]]})",
      head + kdf + slots + index + R"("items":{"id":"a"}})",
      head + kdf + slots + index + R"("items":[null]})",
      head + R"("kdf":{"alg":"argon2id","v":2147483648,"m":65536,"t":3,"p":1,"salt":"AAECAwQFBgcICQoLDA0ODw=="},)" + slots + index + items + "}",
      head + R"("kdf":{"alg":"argon2id","v":-2147483648,"m":65536,"t":3,"p":1,"salt":"AAECAwQFBgcICQoLDA0ODw=="},)" + slots + index + items + "}",
      head + R"("kdf":{"alg":"argon2id","v":19,"m":65536,"t":3,"p":-1,"salt":"AAECAwQFBgcICQoLDA0ODw=="},)" + slots + index + items + "}",
      head + R"("kdf":{"alg":"argon2id","v":19,"m":65536,"t":4294967295,"p":1,"salt":"AAECAwQFBgcICQoLDA0ODw=="},)" + slots + index + items + "}",
      head + R"("kdf":{"alg":"argon2id","v":19,"m":65536,"t":3,"p":17,"salt":"AAECAwQFBgcICQoLDA0ODw=="},)" + slots + index + items + "}",
      head + R"("kdf":["argon2id",19,65536,3,1,"AAECAwQFBgcICQoLDA0ODw==",1],)" + slots + index + items + "}",
      head + R"("kdf":["argon2id",19,65536,3,1],)" + slots + index + items + "}",
      head + R"("kdf":"argon2id",)" + slots + index + items + "}",
      R"({"format":"zupass-vault","version":3,"vaultId":1,)" + kdf + slots + index + items + "}",
      R"({"format":"zupass-vault","version":3,)" + kdf + slots + index + items + "}",
      R"({"format":"zupass-vault","version":3,"vaultId":"v",)" + kdf + slots + index + items + "}",
      R"({"format":"ZUPASS-VAULT","version":0,"vaultId":"v",)" + kdf + slots + index + items + "}",
      R"({"format":null,"vaultId":"v",)" + kdf + slots + index + items + "}",
      R"({"version":2,"version":2,"vaultId":"v",)" + kdf + slots + index + items + "}",
      R"({"x":)" + std::string(126, '[') + std::string(126, ']') + ",\"vaultId\":\"v\"," + kdf + slots + index + items + "}",
      R"({"x":)" + std::string(127, '[') + std::string(127, ']') + ",\"vaultId\":\"v\"," + kdf + slots + index + items + "}",
      R"({"x":{"y":1,"y":2},"vaultId":"v",)" + kdf + slots + index + items + "}",
      "  " + head + kdf + slots + index + items + "}\n\t\r ",
      head + kdf + slots + index + items + "}}",
      head + kdf + slots + index + items + ",}",
  };
  for (const std::string& c : cases) expect_same(c, c);
}

}  // namespace
}  // namespace zu::pass
