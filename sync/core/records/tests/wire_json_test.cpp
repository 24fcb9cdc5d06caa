// The engine's reading and writing rules, seen through Msg (the record every
// frame carries) and the bare reader.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "read_case.hpp"
#include "zu/sync/config_record.hpp"
#include "zu/sync/file_records.hpp"
#include "zu/sync/keys.hpp"
#include "zu/sync/msg.hpp"
#include "zu/sync/pair_payload.hpp"
#include "zu/sync/relay.hpp"
#include "zu/sync/wire_json.hpp"
#include "zu/testing/locale.hpp"

namespace zu::sync {
namespace {

// Drops the value and keeps the outcome, so that readers with different result types can share one
// function signature in a table.
template <class T>
Status status_of(Result<T> r) {
  // The result was taken by value, so its error can be moved out without touching anything the
  // caller holds.
  if (!r) return fail(std::move(r).error());
  return {};
}

// Gives properly closed arrays, one inside the other: 2 levels make [[]]. The count must not be
// negative, because it is converted to the unsigned length of a string.
std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// One row of a message table: the text to read, whether it must be accepted, and what the refusal
// has to say.
struct ReadCase {
  const char* name;
  std::string text;
  bool ok;
  // Not looked at when the text reads. Left empty on a row that must fail, it leaves the wording
  // of the error unchecked.
  std::string error_part;  // text the error must contain
};

// Runs each row through msg_deserialize. The checks are EXPECT and not ASSERT, so a failing row
// does not hide the ones after it.
void expect_messages(std::span<const ReadCase> cases) {
  for (const auto& c : cases) {
    auto m = msg_deserialize(c.text);
    EXPECT_EQ(m.has_value(), c.ok) << c.name << (m ? "" : ": " + m.error().text());
    // The error is asked for only when there is one; a row that reads against expectation has
    // already been reported by the check above.
    if (!m && !c.error_part.empty()) {
      EXPECT_NE(m.error().text().find(c.error_part), std::string::npos) << c.name << ": " << m.error().text();
    }
  }
}

TEST(WireReader, TableOfMessages) {
  // Holds every hello member after proto and also the closing brace, so a row supplies the opening
  // up to and including the comma after proto.
  const std::string hello_rest = R"("device":"","name":"","platform":"","db_id":"","group":"","folders":[],"addrs":[],"anchor":false})";
  // Integers fail in three ways. 9223372036854775808, one past the i64 maximum, and
  // 18446744073709551616, one past 64 bits, are both still called an integer and refused by the
  // field; a 1 with 400 zeros is beyond a double too and is refused as a number. Columns count
  // from 1 and point at the start of the value: in {"t":"Want" the opening quote of Want is the
  // sixth character. For depth the outer object counts as one level, so 126 arrays inside it make
  // 127 and read, while 127 make 128 and do not.
  const ReadCase cases[] = {
      {"tag after fields", R"({"since":7,"t":"want"})", true, ""},
      {"extra member holding an array", R"({"t":"want","since":1,"x":[1,[2,{"a":null}]]})", true, ""},
      {"repeated tag", R"({"t":"want","since":1,"t":"want"})", false, "duplicate field `t`"},
      {"tag case", R"({"t":"Want","since":1})", false,
       "unknown variant of `t`, expected one of `hello`, `records`, `want`, `index`, `bye`, `summary`, "
       "`pair_start`, `pair_spake`, `pair_confirm`, `pair_accept`, `pair_reject` at line 1 column 6"},
      {"tag with escapes", R"({"t":"\u0077ant","since":1})", true, ""},
      {"tag missing", R"({"since":1})", false, "missing field `t`"},
      {"tag not a string", R"({"t":2,"since":1})", false, "expected variant identifier"},
      {"empty array", "[]", false, "missing field `t`"},
      {"not an object", "\"want\"", false, "expected internally tagged enum Msg"},
      {"i64 max", R"({"t":"want","since":9223372036854775807})", true, ""},
      {"i64 min", R"({"t":"want","since":-9223372036854775808})", true, ""},
      {"i64 above max", R"({"t":"want","since":9223372036854775808})", false,
       "invalid value for `since`: an integer, expected i64"},
      {"i64 beyond 64 bits", R"({"t":"want","since":18446744073709551616})", false,
       "invalid value for `since`: an integer, expected i64"},
      {"i64 beyond 64 bits negative", R"({"t":"want","since":-9223372036854775809})", false,
       "invalid value for `since`: an integer, expected i64"},
      {"i64 of 400 digits", R"({"t":"want","since":1)" + std::string(400, '0') + "}", false, "number out of range"},
      {"i64 -0", R"({"t":"want","since":-0})", true, ""},
      {"i64 -0.0", R"({"t":"want","since":-0.0})", false, "invalid type for `since`: a floating point number"},
      {"i64 as float", R"({"t":"want","since":1.0})", false, "invalid type for `since`: a floating point number, expected i64"},
      {"i64 exponent", R"({"t":"want","since":1e2})", false, "expected i64"},
      {"i64 as string", R"({"t":"want","since":"1"})", false, "invalid type for `since`: a string, expected i64"},
      {"u32 max", R"({"t":"hello","proto":4294967295,"device":"","name":"","platform":"","db_id":"","group":"","folders":[],"addrs":[],"anchor":false})", true, ""},
      {"u32 above max", R"({"t":"hello","proto":4294967296,"device":"","name":"","platform":"","db_id":"","group":"","folders":[],"addrs":[],"anchor":false})", false, "invalid value for `proto`: an integer, expected u32"},
      {"u32 negative", R"({"t":"hello","proto":-1,"device":"","name":"","platform":"","db_id":"","group":"","folders":[],"addrs":[],"anchor":false})", false, "invalid value for `proto`: an integer, expected u32"},
      {"u32 -0", R"({"t":"hello","proto":-0,)" + hello_rest, true, ""},
      {"u32 beyond 64 bits", R"({"t":"hello","proto":18446744073709551616,)" + hello_rest, false,
       "invalid value for `proto`: an integer, expected u32"},
      {"u32 float", R"({"t":"hello","proto":1.0,"device":"","name":"","platform":"","db_id":"","group":"","folders":[],"addrs":[],"anchor":false})", false, "invalid type for `proto`: a floating point number, expected u32"},
      {"u32 string", R"({"t":"hello","proto":"1","device":"","name":"","platform":"","db_id":"","group":"","folders":[],"addrs":[],"anchor":false})", false, "invalid type for `proto`: a string, expected u32"},
      {"text null", R"({"t":"bye","reason":null})", false, "invalid type for `reason`: null, expected a string"},
      {"trailing white space", "{\"t\":\"bye\",\"reason\":\"\"} \t\r\n", true, ""},
      {"second object", R"({"t":"bye","reason":""}{})", false, "trailing characters at line 1 column 24"},
      {"trailing comma", R"({"t":"bye","reason":"",})", false, "trailing comma"},
      {"comment", R"({"t":"bye","reason":""}//)", false, "trailing characters"},
      {"empty body", "", false, "EOF while parsing a value"},
      {"lone surrogate", R"({"t":"bye","reason":"\ud800"})", false, "lone leading surrogate"},
      {"raw control character", "{\"t\":\"bye\",\"reason\":\"a\tb\"}", false, "control character"},
      {"invalid UTF-8", "{\"t\":\"bye\",\"reason\":\"\xC3\x28\"}", false, "invalid UTF-8"},
      {"non-finite number", R"({"t":"bye","reason":"","x":1e999})", false, "number out of range"},
      {"largest double", R"({"t":"bye","reason":"","x":1.7976931348623157e308})", true, ""},
      {"just above the largest double", R"({"t":"bye","reason":"","x":1.7976931348623159e308})", false,
       "number out of range"},
      {"underflow", R"({"t":"bye","reason":"","x":1e-400})", true, ""},
      {"depth 127", "{\"t\":\"bye\",\"reason\":\"\",\"x\":" + nested_arrays(126) + "}", true, ""},
      {"depth 128", "{\"t\":\"bye\",\"reason\":\"\",\"x\":" + nested_arrays(127) + "}", false, "recursion limit exceeded"},
      {"missing field", R"({"t":"pair_accept","mac":"m"})", false, "missing field `sealed`"},
      {"repeated field", R"({"t":"pair_confirm","mac":"a","mac":"b"})", false, "duplicate field `mac`"},
  };
  // The rows with a member x show that skipped members are still checked as JSON: 1e999 is refused
  // although no field takes it, while 1e-400, too small for a double, is accepted.
  expect_messages(cases);
}

TEST(WireReader, ErrorsCarryLineAndColumn) {
  auto m = msg_deserialize("{\n  \"t\": \"want\",\n  \"since\": true\n}");
  ASSERT_FALSE(m);
  // On the third line two spaces, the seven characters of "since", a colon and a space fill
  // columns 1 to 11, so the value true starts at column 12. The whole text is compared here, which
  // also fixes the wording around the position.
  EXPECT_EQ(m.error().text(), "invalid type for `since`: a boolean, expected i64 at line 3 column 12");
}

TEST(WireReader, FromRelayAndSavedShareTheRules) {
  // cands null names the record; port 70000 refuses the whole config record.
  auto r = from_relay_deserialize(R"({"t":"peer","req":1,"ip":"","cands":null,"chan":1,"nonce":2})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("invalid type for `cands`: null, expected struct Cands"), std::string::npos);
  // 70000 is above 65535, the largest u16. It is refused rather than cut down to 16 bits, which
  // would give 4464.
  auto s = saved_config_from_json(R"({"name":"x","port":70000})");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("invalid value for `port`: an integer, expected u16"), std::string::npos);
}

TEST(WireReader, DecodedStringsAndEscapes) {
  // Escapes are decoded (solidus, \u0041, a surrogate pair) and written back minimally.
  auto m = msg_deserialize(R"({"t":"bye","reason":"a\/b\u0041\ud83d\ude00\u00f1"})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(std::get<Msg::Bye>(m->v).reason, "a/bA\xF0\x9F\x98\x80\xC3\xB1");
}

TEST(WireReader, MinusZeroIsTheIntegerZeroInEveryIntegerField) {
  // One Document serves both parses below, and root() is asked for again at each read, so the
  // later reads see the second text.
  wire::Document d;
  ASSERT_TRUE(d.parse("-0"));
  // The fallback is 1 so that a failed read cannot pass for the zero expected here; value_or(0)
  // would hide it.
  EXPECT_EQ(wire::read_u16(d, d.root()).value_or(1), 0u);
  EXPECT_EQ(wire::read_u32(d, d.root()).value_or(1), 0u);
  EXPECT_EQ(wire::read_u64(d, d.root()).value_or(1), 0u);
  EXPECT_EQ(wire::read_i64(d, d.root()).value_or(1), 0);
  // A fraction stays a fraction, whatever its value.
  ASSERT_TRUE(d.parse("-0.0"));
  EXPECT_FALSE(wire::read_u32(d, d.root()));
  EXPECT_FALSE(wire::read_i64(d, d.root()));
  // As a variant number in a records message, too.
  auto m = msg_deserialize(R"({"t":"records","records":[{"body":{"t":-0,"group":"g","dev":["k","b","n","p",true],"at":-0},"by":"","sig":""}]})");
  ASSERT_TRUE(m) << m.error().text();
  // The tag of the body is -0, which must count as variant number 0 and select Genesis. Its dev is
  // given in the array form, nested inside a body in the object form.
  EXPECT_TRUE(std::holds_alternative<Body::Genesis>(std::get<Msg::Records>(m->v).records.at(0).body.v));
}

TEST(WireReader, NumbersIgnoreTheLocale) {
  // The desktop program runs under the user's locale, which GTK sets.
  testing::CommaDecimalLocale comma;
  // A machine without the locale reports the test as skipped and not as passed, since under a
  // point-decimal locale the rows would prove nothing about commas.
  if (!comma.ok()) GTEST_SKIP() << "no comma-decimal locale here (de_DE.UTF-8)";
  // In 1,5 the comma has to end the number even where the locale uses it as the decimal sign; the
  // 5 then stands where the next key should be, hence the error about a key. The fraction 1.5 must
  // still be read whole, or the text after the point would be refused as bad syntax.
  const ReadCase cases[] = {
      {"fraction", R"({"t":"bye","reason":"","x":1.5})", true, ""},
      {"fraction beyond a double", R"({"t":"bye","reason":"","x":1.5e999})", false, "number out of range"},
      {"fraction just beyond a double", R"({"t":"bye","reason":"","x":1.7976931348623159e308})", false,
       "number out of range"},
      {"comma", R"({"t":"bye","reason":"","x":1,5})", false, "key must be a string"},
      {"fraction in an integer field", R"({"t":"want","since":1.5})", false, "expected i64"},
  };
  expect_messages(cases);
}

TEST(WireReader, ErrorsNameTheFieldButNeverTheValue) {
  // Values may be key material: a text of the wrong shape names where it
  // stands and what kind it is, and nothing of what it holds.
  const std::string key = "4b4559deadbeef00112233445566778899aabbccddeeff00112233445566778";
  // Above 18446744073709551615, the largest 64-bit value, so it fits no integer field and yet is
  // still described as an integer.
  const std::string number = "98765432109876543210";
  // The key with its JSON quotes, ready to stand wherever a row needs a value.
  const std::string q = "\"" + key + "\"";
  // Left open after "epochs": so that each row can supply that value, any further members and the
  // closing braces.
  const std::string group = R"({"group_id":"g","id_key":"i","epochs":)";
  // Starts with the comma after keys and closes the outer object, so a row must have closed keys
  // itself before adding it.
  const std::string payload_tail = R"(,"records":[],"addrs":[],"name":"n"})";
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas assigned to it must capture nothing.
    Status (*read)(std::string_view);
    std::string text;
    std::string error;  // what the error says instead
  };
  // Each of these wraps one public reader in status_of, which gives the rows a common type
  // whatever record is read.
  const auto secrets = [](std::string_view t) { return status_of(secrets_from_json(t)); };
  const auto payload = [](std::string_view t) { return status_of(pair_payload_from_str(t)); };
  const auto msg = [](std::string_view t) { return status_of(msg_deserialize(t)); };
  const auto relay = [](std::string_view t) { return status_of(from_relay_deserialize(t)); };
  const auto file = [](std::string_view t) { return status_of(file_rec_from_json_string(t)); };
  const auto record = [](std::string_view t) { return status_of(record_from_json_str(t)); };
  const auto saved = [](std::string_view t) { return status_of(saved_config_from_json(t)); };
  const Case cases[] = {
      {"epoch key given as a text", secrets, R"({"box_secret":"","group":)" + group + R"({"fp":)" + q + "}}}",
       "invalid type for `epochs`: a string, expected struct EpochKey"},
      {"epoch counter given as the key", secrets, R"({"box_secret":"","group":)" + group + R"({"fp":{"counter":)" + q + R"(,"key":"k"}}}})",
       "invalid type for `counter`: a string, expected u32"},
      {"epoch counter too large", secrets, R"({"box_secret":"","group":)" + group + R"({"fp":{"counter":)" + number + R"(,"key":"k"}}}})",
       "invalid value for `counter`: an integer, expected u32"},
      {"box secret given as a list", secrets, R"({"box_secret":[)" + q + "]}", "invalid type for `box_secret`: a sequence, expected a string"},
      {"group given as the key", secrets, R"({"box_secret":"","group":)" + q + "}", "invalid type for `group`: a string, expected struct GroupKeys"},
      {"retired key given as a number", secrets, R"({"box_secret":"","group":)" + group + R"({},"retired":{"fp":)" + number + "}}}",
       "invalid type for `retired`: an integer, expected a string"},
      {"retired ids given as the key", secrets, R"({"box_secret":"","group":)" + group + R"({},"retired_ids":)" + q + "}}",
       "invalid type for `retired_ids`: a string, expected a sequence"},
      {"whole file a text", secrets, q, "invalid type: a string, expected struct Secrets"},
      {"pairing: epoch key given as a text", payload, R"({"keys":)" + group + R"({"fp":)" + q + "}}" + payload_tail,
       "invalid type for `epochs`: a string, expected struct EpochKey"},
      {"pairing: id key given in an array", payload, R"({"keys":{"group_id":"g","id_key":[)" + q + R"(],"epochs":{}})" + payload_tail,
       "invalid type for `id_key`: a sequence, expected a string"},
      {"pairing: tag given as the key", payload, R"({"keys":)" + group + R"({}},"records":[{"body":{"t":)" + q + R"(},"by":"","sig":""}],"addrs":[],"name":"n"})",
       "unknown variant of `t`, expected one of"},
      {"message tag given as the key", msg, R"({"t":)" + q + "}", "unknown variant of `t`"},
      {"message tag as an escaped key", msg, R"({"t":"\u0034)" + key.substr(1) + "\"}", "unknown variant of `t`"},
      {"sealed share given as a number", msg, R"({"t":"pair_accept","mac":"m","sealed":)" + number + "}",
       "invalid type for `sealed`: an integer, expected a string"},
      {"since given as the key", msg, R"({"t":"want","since":)" + q + "}", "invalid type for `since`: a string, expected i64"},
      {"since too large", msg, R"({"t":"want","since":)" + number + "}", "invalid value for `since`: an integer, expected i64"},
      {"relay code given in a list", relay, R"({"t":"error","req":1,"code":[)" + q + "]}", "invalid type for `code`: a sequence"},
      {"relay tag given as the key", relay, R"([)" + q + "]", "unknown variant of `t`"},
      {"file size given as the key", file, R"({"folder":"f","path":"p","deleted":false,"size":)" + q + "}",
       "invalid type for `size`: a string, expected u64"},
      {"chunk length given as the key", file, R"({"folder":"f","path":"p","deleted":false,"size":1,"sha":"","chunks":[["c",)" + q + "]]}",
       "invalid type for `chunks`: a string, expected u32"},
      {"version counter given as the key", file, R"({"folder":"f","path":"p","deleted":false,"size":1,"sha":"","chunks":[],"vv":{"d":)" + q + "}}",
       "invalid type for `vv`: a string, expected u64"},
      {"record body given as the key", record, R"({"body":)" + q + "}", "invalid type for `body`: a string, expected internally tagged enum Body"},
      {"device trust given as the key", record, R"({"body":{"t":"add","group":"g","at":1,"dev":{"trusted":)" + q + "}}}",
       "invalid type for `trusted`: a string, expected a boolean"},
      {"port given as the key", saved, R"({"port":)" + q + "}", "invalid type for `port`: a string, expected u16"},
      {"port too large", saved, R"({"port":)" + number + "}", "invalid value for `port`: an integer, expected u16"},
  };
  for (const auto& c : cases) {
    const Status st = c.read(c.text);
    // ASSERT ends the test at the first text that reads, because the lines below need an error to
    // look at.
    ASSERT_FALSE(st) << c.name;
    const std::string text = st.error().text();
    // Both ends of the key are searched for, 16 characters each, so a message that quotes a
    // shortened value is caught as well as one that quotes it all.
    EXPECT_EQ(text.find(key.substr(0, 16)), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(text.find(key.substr(key.size() - 16)), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(text.find(number), std::string::npos) << c.name << ": " << text;
    // The absence checks would also hold for an empty message, so the field and the kind of the
    // value must be there too.
    EXPECT_NE(text.find(c.error), std::string::npos) << c.name << ": " << text;
  }
}

TEST(WireWriter, StringEscapes) {
  std::string out;
  msg_serialize(Msg{Msg::Bye{"\t\"\x1f\xC3\xB1/\x7f\\\b\f\n\r\x01"}}, out);
  EXPECT_EQ(out, "{\"t\":\"bye\",\"reason\":\"\\t\\\"\\u001f\xC3\xB1/\x7f\\\\\\b\\f\\n\\r\\u0001\"}");
}

// The table readers on a record of their own: every kind of field, the
// order faults are found in, the leading fields that must be given and the
// array form.
struct Sample {
  std::string name;
  std::uint32_t count = 0;
  // Null in the text leaves this without a value; a number that does not fit u16 is still an error
  // and does not count as unset.
  std::optional<std::uint16_t> port;
  std::vector<std::uint64_t> sizes;
  std::map<std::string, bool> flags;
  SecretString key;
  // A field added to Sample must be added here too, or the comparison with the expected record
  // will not see it.
  friend bool operator==(const Sample& a, const Sample& b) {
    return a.name == b.name && a.count == b.count && a.port == b.port && a.sizes == b.sizes && a.flags == b.flags &&
           a.key == b.key;
  }
};

// The order of the rows matters twice: it is the order of values in the array form, and the order
// in which faulty fields are reported. The list and the map name the reader of their elements; the
// other fields go without one.
constexpr wire::Field<Sample> kSample[] = {
    wire::field<&Sample::name>("name"),
    wire::field<&Sample::count>("count"),
    wire::field<&Sample::port>("port"),
    wire::field<&Sample::sizes, wire::read_list<wire::read_u64>>("sizes"),
    wire::field<&Sample::flags, wire::read_map<wire::read_bool>>("flags"),
    wire::field<&Sample::key>("key"),
};

// A parse error returns at once through ZU_TRY. The document ends with this function, so the
// record handed back must not refer to its text.
Result<Sample> read_sample(std::string_view text) {
  wire::Document d;
  ZU_TRY(d.parse(text));
  // The 2 is the number of leading table entries that must be given, here name and count; the
  // remaining four may be left out.
  return wire::read_record(d, d.root(), "struct Sample", kSample, 2);
}

TEST(WireTables, RecordFromItsTable) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: reads
  };
  // A fault in a value that is present comes before a missing field: {"count":-1} reports count,
  // although name is absent and declared earlier. Among faulty values the declared order decides,
  // so with sizes first in the text the error is still about count, at column 22 where its value
  // starts. A missing field is placed at the start of the record, column 1, and a repeated one at
  // its second value, column 30. The array form takes from 2 to 6 values: ["n",1] reads, one value
  // or seven do not.
  const Case cases[] = {
      {"leading fields only", R"({"count":1,"name":"n"})", ""},
      {"all, unknown members skipped", R"({"x":[{}],"name":"n","count":1,"port":8,"sizes":[1,2],"flags":{"a":true},"key":"k"})", ""},
      {"optional null", R"({"name":"n","count":1,"port":null})", ""},
      {"map repeat, last wins", R"({"name":"n","count":1,"flags":{"a":false,"a":true}})", ""},
      {"second leading field missing", R"({"name":"n"})", "missing field `count` at line 1 column 1"},
      {"both missing: the first named", R"({"port":1})", "missing field `name`"},
      {"fault in declared order, not text order", R"({"sizes":"s","count":"c","name":"n"})",
       "invalid type for `count`: a string, expected u32 at line 1 column 22"},
      {"fault before a missing field", R"({"count":-1})", "invalid value for `count`: an integer, expected u32"},
      {"optional of the wrong kind", R"({"name":"n","count":1,"port":70000})", "invalid value for `port`: an integer, expected u16"},
      {"list element", R"({"name":"n","count":1,"sizes":[1,-1]})", "invalid value for `sizes`: an integer, expected u64"},
      {"list not a list", R"({"name":"n","count":1,"sizes":{}})", "invalid type for `sizes`: a map, expected a sequence"},
      {"map value", R"({"name":"n","count":1,"flags":{"a":1}})", "invalid type for `flags`: an integer, expected a boolean"},
      {"map not a map", R"({"name":"n","count":1,"flags":[]})", "invalid type for `flags`: a sequence, expected a map"},
      {"repeated field", R"({"name":"n","count":1,"name":"m"})", "duplicate field `name` at line 1 column 30"},
      {"array form, leading only", R"(["n",1])", ""},
      {"array form, all", R"(["n",1,null,[],{},"k"])", ""},
      {"array form too short", R"(["n"])", "invalid length 1, expected struct Sample with 6 elements"},
      {"array form too long", R"(["n",1,null,[],{},"k",0])", "invalid length 7, expected struct Sample with 6 elements"},
      {"neither", "true", "invalid type: a boolean, expected struct Sample"},
  };
  for (const auto& c : cases) {
    testing::expect_read(read_sample(c.text), c.error, c.name);
  }
  auto all = read_sample(R"({"name":"n","count":4294967295,"port":8,"sizes":[1,18446744073709551615],)"
                         R"("flags":{"b":false,"a":true,"b":true},"key":"k\u0065y"})");
  ASSERT_TRUE(all) << all.error().text();
  Sample expected{"n", 4294967295u, 8, {1, UINT64_MAX}, {{"a", true}, {"b", true}}, SecretString(std::string("key"))};
  EXPECT_EQ(*all, expected);
  auto unset = read_sample(R"({"name":"n","count":1,"port":null})");
  ASSERT_TRUE(unset);
  // The field was given as null, and the read must leave the optional empty rather than holding 0.
  EXPECT_FALSE(unset->port.has_value());
}

struct Left {
  std::string a;
  friend bool operator==(const Left&, const Left&) = default;
};
struct Right {
  std::uint64_t b = 0;
  std::string c;
  friend bool operator==(const Right&, const Right&) = default;
};
struct Either {
  std::variant<Left, Right> v;
  friend bool operator==(const Either&, const Either&) = default;
};
constexpr wire::Field<Left> kLeft[] = {wire::field<&Left::a>("a")};
// Gives Right its array form, b and then c, so ["right",2,"x"] puts 2 in b.
constexpr wire::Field<Right> kRight[] = {wire::field<&Right::b>("b"), wire::field<&Right::c>("c")};
// The position in this table is the number that can stand for the tag: 0 is left, 1 is right.
// Reordering the rows would change what such numbers mean. The second column is the name used in
// errors about the array form, and all_fields makes every field of the alternative required,
// unlike the leading count given for Sample.
constexpr wire::Alternative<Either> kEither[] = {
    {"left", "struct variant Either::Left", wire::all_fields<Either, kLeft>},
    {"right", "struct variant Either::Right", wire::all_fields<Either, kRight>},
};

TEST(WireTables, TaggedFromItsAlternatives) {
  struct Case {
    const char* name;
    std::string text;
    // Whether a number may stand for the tag; without it a number is refused as the wrong type.
    bool allow_index;
    std::string error;  // empty: reads
  };
  // The same text with the tag 1 is refused when numbers are not allowed and read as right when
  // they are. The number 2 is out of range, as two alternatives allow 0 and 1. A left that carries
  // "b":"y" reads, although b in Right is a number, because members the chosen alternative lacks
  // are skipped. For ["right",2] the length reported is 1, since the tag is not counted.
  const Case cases[] = {
      {"by name", R"({"t":"right","c":"x","b":2})", false, ""},
      {"array form", R"(["right",2,"x"])", false, ""},
      {"array form short", R"(["right",2])", false, "invalid length 1, expected struct variant Either::Right with 2 elements"},
      {"every field required", R"({"t":"right","b":2})", false, "missing field `c`"},
      {"field of the other alternative", R"({"t":"left","a":"x","b":"y"})", false, ""},
      {"unknown tag", R"({"t":"up"})", false, "unknown variant of `t`, expected one of `left`, `right` at line 1 column 6"},
      {"number as tag", R"({"t":1,"b":2,"c":"x"})", false, "invalid type for `t`: an integer, expected variant identifier"},
      {"number as tag, allowed", R"({"t":1,"b":2,"c":"x"})", true, ""},
      {"number beyond the alternatives", R"({"t":2})", true, "invalid value for `t`: an integer, expected variant index 0 <= i < 2"},
      {"not a record", "7", false, "invalid type: an integer, expected internally tagged enum Either"},
  };
  for (const auto& c : cases) {
    wire::Document d;
    // The parse must succeed in every row, so an error expected below comes from read_tagged and
    // not from broken JSON.
    ASSERT_TRUE(d.parse(c.text)) << c.name;
    testing::expect_read(wire::read_tagged(d, d.root(), "internally tagged enum Either", kEither, c.allow_index), c.error,
                         c.name);
  }
  wire::Document d;
  ASSERT_TRUE(d.parse(R"(["right",18446744073709551615,"x"])"));
  // Called without the last argument, as the tag is given by name; this is where the value read is
  // compared, which the table does not do.
  auto r = wire::read_tagged(d, d.root(), "internally tagged enum Either", kEither);
  ASSERT_TRUE(r);
  // The parentheses keep the comma inside the braces from splitting the macro's arguments, since
  // the preprocessor does not group by braces.
  EXPECT_EQ(*r, (Either{Right{UINT64_MAX, "x"}}));
}

}  // namespace
}  // namespace zu::sync
