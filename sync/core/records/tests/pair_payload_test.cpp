/*
 * Fixes the text form of PairPayload and the rules for reading it. A filled sample is written,
 * compared with a literal and read back; a table then covers member order, the array form and the
 * error for each refused text.
 */
#include <gtest/gtest.h>

#include "read_case.hpp"
#include "zu/sync/pair_payload.hpp"

namespace zu::sync {
namespace {

// The quotes in the name force escaping, and the retired members are left unset so that the
// expected text shows them as {} and [].
PairPayload sample() {
  PairPayload p;
  p.keys.group_id = "g";
  p.keys.id_key = SecretString(std::string_view("i"));
  p.keys.epochs["fp"] = EpochKey{1, SecretString(std::string_view("k"))};
  p.records.push_back(Record{Body{Body::Propose{"g", "t", 1}}, "B", "S"});
  p.addrs = {"192.168.1.2:47830", "[::1]:47830"};
  p.name = "Host \"1\"";
  return p;
}

TEST(PairPayload, WrittenInDeclaredOrderAndReadBack) {
  const std::string expected =
      R"({"keys":{"group_id":"g","id_key":"i","epochs":{"fp":{"counter":1,"key":"k"}},"retired":{},"retired_ids":[]},)"
      R"("records":[{"body":{"t":"propose","group":"g","target":"t","at":1},"by":"B","sig":"S"}],)"
      R"("addrs":["192.168.1.2:47830","[::1]:47830"],"name":"Host \"1\""})";
  const SecretString text = pair_payload_to_json(sample());
  EXPECT_EQ(text.view(), expected);
  auto back = pair_payload_from_str(text.view());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, sample());
}

TEST(PairPayload, ReaderRules) {
  // The retired members are left out here, and the rows that must read show that they may be
  // absent.
  const std::string keys = R"({"group_id":"g","id_key":"i","epochs":{}})";
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"reverse order, extra member", R"({"name":"n","v":1,"addrs":[],"records":[],"keys":)" + keys + "}", ""},
      {"positional", "[" + keys + ",[],[],\"n\"]", ""},
      {"positional of three", "[" + keys + ",[],[]]", "expected struct PairPayload with 4 elements"},
      {"without name", R"({"keys":)" + keys + R"(,"records":[],"addrs":[]})", "missing field `name`"},
      {"without all", "{}", "missing field `keys`"},
      {"text after", R"({"keys":)" + keys + R"(,"records":[],"addrs":[],"name":"n"} 1)", "trailing characters"},
      {"a string", "\"p\"", "expected struct PairPayload"},
      {"bad record", R"({"keys":)" + keys + R"(,"records":[{"by":"b"}],"addrs":[],"name":"n"})", "missing field `body`"},
  };
  // The error is matched as a part of the full text, so a row need not give the line and column.
  for (const auto& c : cases) {
    testing::expect_read(pair_payload_from_str(c.text), c.error, c.name);
  }
}

}  // namespace
}  // namespace zu::sync
