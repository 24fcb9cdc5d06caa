// The engine's reading and writing rules, seen through Msg (the record every
// frame carries) and the bare reader.
#include <gtest/gtest.h>

#include <string>

#include "zu/sync/msg.hpp"
#include "zu/sync/relay.hpp"
#include "zu/sync/config_record.hpp"
#include "zu/sync/wire_json.hpp"

namespace zu::sync {
namespace {

std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

struct ReadCase {
  const char* name;
  std::string text;
  bool ok;
  std::string error_part;  // text the error must contain
};

TEST(WireReader, TableOfMessages) {
  const ReadCase cases[] = {
      {"tag after fields", R"({"since":7,"t":"want"})", true, ""},
      {"extra member holding an array", R"({"t":"want","since":1,"x":[1,[2,{"a":null}]]})", true, ""},
      {"repeated tag", R"({"t":"want","since":1,"t":"want"})", false, "duplicate field `t`"},
      {"tag case", R"({"t":"Want","since":1})", false,
       "unknown variant `Want`, expected one of `hello`, `records`, `want`, `index`, `bye`, `summary`, "
       "`pair_start`, `pair_spake`, `pair_confirm`, `pair_accept`, `pair_reject`"},
      {"tag missing", R"({"since":1})", false, "missing field `t`"},
      {"tag not a string", R"({"t":2,"since":1})", false, "expected variant identifier"},
      {"empty array", "[]", false, "missing field `t`"},
      {"not an object", "\"want\"", false, "expected internally tagged enum Msg"},
      {"i64 max", R"({"t":"want","since":9223372036854775807})", true, ""},
      {"i64 min", R"({"t":"want","since":-9223372036854775808})", true, ""},
      {"i64 above max", R"({"t":"want","since":9223372036854775808})", false,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64 as float", R"({"t":"want","since":1.0})", false, "invalid type: floating point `1.0`, expected i64"},
      {"i64 exponent", R"({"t":"want","since":1e2})", false, "expected i64"},
      {"i64 as string", R"({"t":"want","since":"1"})", false, "invalid type: string \"1\", expected i64"},
      {"u32 max", R"({"t":"hello","proto":4294967295,"device":"","name":"","platform":"","db_id":"","group":"","folders":[],"addrs":[],"anchor":false})", true, ""},
      {"u32 above max", R"({"t":"hello","proto":4294967296,"device":"","name":"","platform":"","db_id":"","group":"","folders":[],"addrs":[],"anchor":false})", false, "invalid value: integer `4294967296`, expected u32"},
      {"u32 negative", R"({"t":"hello","proto":-1,"device":"","name":"","platform":"","db_id":"","group":"","folders":[],"addrs":[],"anchor":false})", false, "invalid value: integer `-1`, expected u32"},
      {"u32 float", R"({"t":"hello","proto":1.0,"device":"","name":"","platform":"","db_id":"","group":"","folders":[],"addrs":[],"anchor":false})", false, "invalid type: floating point `1.0`, expected u32"},
      {"u32 string", R"({"t":"hello","proto":"1","device":"","name":"","platform":"","db_id":"","group":"","folders":[],"addrs":[],"anchor":false})", false, "invalid type: string \"1\", expected u32"},
      {"text null", R"({"t":"bye","reason":null})", false, "invalid type: null, expected a string"},
      {"trailing white space", "{\"t\":\"bye\",\"reason\":\"\"} \t\r\n", true, ""},
      {"second object", R"({"t":"bye","reason":""}{})", false, "trailing characters at line 1 column 24"},
      {"trailing comma", R"({"t":"bye","reason":"",})", false, "trailing comma"},
      {"comment", R"({"t":"bye","reason":""}//)", false, "trailing characters"},
      {"empty body", "", false, "EOF while parsing a value"},
      {"lone surrogate", R"({"t":"bye","reason":"\ud800"})", false, "lone leading surrogate"},
      {"raw control character", "{\"t\":\"bye\",\"reason\":\"a\tb\"}", false, "control character"},
      {"invalid UTF-8", "{\"t\":\"bye\",\"reason\":\"\xC3\x28\"}", false, "invalid UTF-8"},
      {"non-finite number", R"({"t":"bye","reason":"","x":1e999})", false, "number out of range"},
      {"depth 127", "{\"t\":\"bye\",\"reason\":\"\",\"x\":" + nested_arrays(126) + "}", true, ""},
      {"depth 128", "{\"t\":\"bye\",\"reason\":\"\",\"x\":" + nested_arrays(127) + "}", false, "recursion limit exceeded"},
      {"missing field", R"({"t":"pair_accept","mac":"m"})", false, "missing field `sealed`"},
      {"repeated field", R"({"t":"pair_confirm","mac":"a","mac":"b"})", false, "duplicate field `mac`"},
  };
  for (const auto& c : cases) {
    auto m = msg_deserialize(c.text);
    EXPECT_EQ(m.has_value(), c.ok) << c.name << (m ? "" : ": " + m.error().text());
    if (!m && !c.error_part.empty()) {
      EXPECT_NE(m.error().text().find(c.error_part), std::string::npos) << c.name << ": " << m.error().text();
    }
  }
}

TEST(WireReader, ErrorsCarryLineAndColumn) {
  auto m = msg_deserialize("{\n  \"t\": \"want\",\n  \"since\": true\n}");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "invalid type: boolean `true`, expected i64 at line 3 column 12");
}

TEST(WireReader, FromRelayAndSavedShareTheRules) {
  // cands null names the record; port 70000 refuses the whole config record.
  auto r = from_relay_deserialize(R"({"t":"peer","req":1,"ip":"","cands":null,"chan":1,"nonce":2})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("invalid type: null, expected struct Cands"), std::string::npos);
  auto s = saved_config_from_json(R"({"name":"x","port":70000})");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("invalid value: integer `70000`, expected u16"), std::string::npos);
}

TEST(WireReader, DecodedStringsAndEscapes) {
  // Escapes are decoded (solidus, \u0041, a surrogate pair) and written back minimally.
  auto m = msg_deserialize(R"({"t":"bye","reason":"a\/b\u0041\ud83d\ude00\u00f1"})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(std::get<Msg::Bye>(m->v).reason, "a/bA\xF0\x9F\x98\x80\xC3\xB1");
}

TEST(WireWriter, StringEscapes) {
  std::string out;
  msg_serialize(Msg{Msg::Bye{"\t\"\x1f\xC3\xB1/\x7f\\\b\f\n\r\x01"}}, out);
  EXPECT_EQ(out, "{\"t\":\"bye\",\"reason\":\"\\t\\\"\\u001f\xC3\xB1/\x7f\\\\\\b\\f\\n\\r\\u0001\"}");
}

}  // namespace
}  // namespace zu::sync
