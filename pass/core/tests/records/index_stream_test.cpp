// The streaming index reader against the tree reader it hands refusals to:
// on a table of malformed and odd indexes, on every truncation and on every
// byte changed in a full index, both give the same index or the same message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/index_tree.hpp"
#include "zu/pass/records/index.hpp"

namespace zu::pass {
namespace {

std::string outcome(const Result<IndexV2>& r) {
  if (!r) return "error: " + r.error().text();
  return "ok: " + std::string(serialize_index_v2(*r).view());
}

// Returns whether the streaming reader took the text itself.
bool expect_agree(std::string_view text) {
  const auto streamed = deserialize_index_v2(text);
  const auto tree = detail::deserialize_index_v2_tree(text);
  EXPECT_EQ(outcome(streamed), outcome(tree)) << "text: " << text;
  if (streamed && tree) {
    EXPECT_TRUE(*streamed == *tree) << "text: " << text;
  }
  const auto alone = detail::stream_index_v2(text);
  if (alone && tree) {
    EXPECT_TRUE(*alone == *tree) << "text: " << text;
  }
  // It takes only what the tree reader accepts.
  if (alone) {
    EXPECT_TRUE(tree.has_value()) << "text: " << text;
  }
  return alone.has_value();
}

IndexV2 full_index() {
  IndexV2 index;
  index.counter = 41;
  index.created = 1700000000000;
  index.modified = -3;
  const VersionVector v{{"dev-a", 3}, {"dev\"b", 9223372036854775807}};
  index.items["0b0e4b7c-1"] = ItemEntry{2, "qUe1+/h==", 5, "dev-a", v, {}};
  index.items["\xC3\xA9t\xC3\xA9"] = ItemEntry{1, "", 0, "", {}, {}};
  index.items["z"].extra["x"] = json::SecretValue::array({1, json::SecretValue::object({{"n", nullptr}})});
  index.tombstones["gone"] = Tombstone{7, "dev-a", v, {}};
  index.folders["f1"] = FolderEntry{"Work\nstuff", 1, 5, "dev-a", {{"dev-a", 1}}, {}};
  index.folder_tombstones["f0"] = Tombstone{6, "e", {}, {}};
  index.keys = KeysEntry{7, "dev-a", {}};
  index.keys.extra["k"] = true;
  index.devices["dev-a"] = Device{2, "Laptop \\ 1", 8, {}};
  index.extra["future"] = 1.5;
  return index;
}

TEST(IndexStreamReader, AgreesOnTable) {
  const std::vector<std::string> table = {
      // Accepted, also with escaped and odd keys.
      "{}", " {} ", R"({"schema":7})", R"({"\u0073chema":3,"items":{"a\u0000b":{"\u0072":4}}})",
      R"({"items":{"b":{},"a":{},"B":{}}})", R"({"items":{"a":{"m":-5,"v":{"d":0}}}})",
      R"({"items":{"a":{"x":{"m":1,"m":2}}},"y":{"schema":1,"schema":2}})",
      R"({"keys":{"m":-0,"d":"\ud83d\ude00"},"devices":{"d":{"c":0,"name":"","at":0,"q":[[]]}}})",
      // Repeats: known members refused, ids, unknown members and vector entries last-wins.
      R"({"schema":2,"schema":2})", R"({"items":{},"items":{}})", R"({"items":{"a":{"r":1},"a":{"r":2}}})",
      R"({"x":1,"x":2})", R"({"keys":{"q":1,"q":2}})", R"({"items":{"a":{"v":{"d":1,"d":5}}}})",
      R"({"devices":{"d":{"\u0063":1,"c":2}}})", R"({"items":{"a":{"r":1,"h":"","r":1}}})",
      R"({"items":{"a":{"r":"x"},"a":{"r":1}}})", R"({"items":{"a":{"r":1},"a":{"r":"x"}}})",
      R"({"items":[{"r":1,"r":1}]})", R"({"x":{"a":1,"a":2},"schema":"no"})",
      // Wrong kinds at each level, several at once (the tree reader's order wins).
      R"({"items":{"a":{"r":1.0}}})", R"({"items":{"a":{"r":"1"}}})", R"({"items":{"a":{"r":1e3}}})",
      R"({"devices":{"d":{"c":9223372036854775808}}})", R"({"counter":-9223372036854775809})",
      R"({"counter":99999999999999999999999})", R"({"keys":[]})", R"({"keys":null})", R"({"items":[]})",
      R"({"items":{"a":[]}})", R"({"items":{"a":{"v":{"d":1.5}}}})", R"({"items":{"a":{"v":[]}}})",
      R"({"items":{"a":{"h":null}}})", R"({"folders":{"f":{"name":5}}})", R"({"schema":true})",
      R"({"tombstones":{"t":{"d":1}},"folders":{"f":{"pos":"x"}}})", R"({"schema":"a","counter":"b"})",
      R"({"items":{"b":{"r":"x"},"a":{"h":1}}})", R"({"devices":{"d":{"at":null,"c":"x"}}})",
      R"({"folderTombstones":{"f":{"v":{"a":"x"}}}})", R"({"folderTombstones":3})",
      // Not one object, or not JSON.
      "", " ", "[]", "null", "1", R"("x")", R"({} {})", R"({}x)", "\xEF\xBB\xBF{}", R"({"a":})",
      R"({"items":{"a":{"h":"\xFF"}}})", R"({"items":{"a":{"h":"\ud800"}}})", "{\"a\":\"\x01\"}",
      R"({"a":1,})", R"({"items":{"a":{"r":01}}})", R"({"x":1e400})",
      std::string(127, '[') + std::string(127, ']'), "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}",
      "{\"x\":" + std::string(126, '[') + std::string(126, ']') + "}",
  };
  std::size_t taken = 0;
  for (const auto& text : table) taken += expect_agree(text) ? 1 : 0;
  EXPECT_GE(taken, 8u);  // the accepted rows without repeats
}

TEST(IndexStreamReader, ReadsAFullIndexBackExactly) {
  const IndexV2 index = full_index();
  const SecretString text = serialize_index_v2(index);
  EXPECT_TRUE(detail::stream_index_v2(text.view()).has_value());
  const auto back = deserialize_index_v2(text.view());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(*back == index);
  EXPECT_EQ(serialize_index_v2(*back).view(), text.view());
}

TEST(IndexStreamReader, EveryTruncationAgrees) {
  const SecretString text = serialize_index_v2(full_index());
  const std::string_view whole = text.view();
  for (std::size_t n = 0; n < whole.size(); ++n) expect_agree(whole.substr(0, n));
}

TEST(IndexStreamReader, EveryByteChangedAgrees) {
  const SecretString text = serialize_index_v2(full_index());
  const std::string whole(text.view());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    for (char c : {'"', '}', '{', '[', ',', ':', '1', '-', 'x', ' ', '\\'}) {
      std::string changed = whole;
      if (changed[i] == c) continue;
      changed[i] = c;
      expect_agree(changed);
    }
    std::string lost = whole;
    lost.erase(i, 1);
    expect_agree(lost);
  }
}

}  // namespace
}  // namespace zu::pass
