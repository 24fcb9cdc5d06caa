/*
 * Pins the JSON text of Msg in both directions, with msg_serialize held to literal strings and
 * msg_deserialize to inputs it must accept or refuse. The helpers write and sample_hello feed the
 * golden and round-trip tests, so a hello is compared with fixed text and with itself after being
 * read back. The reader table looks at acceptance alone; the value or the error that results is
 * checked after it for two of its rows.
 */
#include <gtest/gtest.h>

#include "zu/sync/msg.hpp"

namespace zu::sync {
namespace {

std::string write(const Msg& m) {
  std::string out;
  msg_serialize(m, out);
  return out;
}

// The accented name and the % in the second address show, in the golden text, that both are
// written as they stand, without escapes.
Msg::Hello sample_hello() {
  return Msg::Hello{2, "DEV1", "Portátil", "linux", "0123456789abcdef", "g", {"pass", "test"},
                    {"192.168.1.2:47830", "[fe80::1%eth0]:47830"}, true};
}

TEST(Msg, HelloGoldenAndRoundTrip) {
  const Msg m{sample_hello()};
  const std::string text = write(m);
  EXPECT_EQ(text,
            "{\"t\":\"hello\",\"proto\":2,\"device\":\"DEV1\",\"name\":\"Portátil\",\"platform\":\"linux\","
            "\"db_id\":\"0123456789abcdef\",\"group\":\"g\",\"folders\":[\"pass\",\"test\"],"
            "\"addrs\":[\"192.168.1.2:47830\",\"[fe80::1%eth0]:47830\"],\"anchor\":true}");
  auto back = msg_deserialize(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
}

// A new Msg variant has to be added to this list by hand; the test does not notice one that is
// absent.
TEST(Msg, EveryVariantRoundTrips) {
  const Msg all[] = {
      Msg{sample_hello()},
      Msg{Msg::Records{}},
      Msg{Msg::Want{-5}},
      Msg{Msg::Index{{WireRec{"pass", std::string(64, 'f'), 9, "AAAA"}}, 9}},
      Msg{Msg::Bye{""}},
      Msg{Msg::Summary{{"pass"}, {{"pass", std::string(32, '0')}}}},
      Msg{Msg::PairStart{"code", "c3Bha2U=", "n", "linux", std::string(64, 'b')}},
      Msg{Msg::PairSpake{"c3Bha2U="}},
      Msg{Msg::PairConfirm{"bWFj"}},
      Msg{Msg::PairAccept{"bWFj", "c2VhbGVk"}},
      Msg{Msg::PairReject{"bad_code"}},
  };
  for (const auto& m : all) {
    const std::string text = write(m);
    auto back = msg_deserialize(text);
    ASSERT_TRUE(back) << text << ": " << back.error().text();
    EXPECT_EQ(*back, m) << text;
    // Writing the value read back and comparing the texts also catches a difference that
    // operator== might not see.
    EXPECT_EQ(write(*back), text);
  }
  EXPECT_EQ(write(Msg{Msg::Bye{""}}), R"({"t":"bye","reason":""})");
}

// Sums come out in byte order, so "Zeta" (Z is 0x5A) precedes "alpha" (a is 0x61), while the
// folders list keeps its own order, b before a.
TEST(Msg, SummaryKeysAscendWhateverTheInsertOrder) {
  Msg::Summary s;
  s.folders = {"b", "a"};
  s.sums["zeta"] = "1";
  s.sums["Zeta"] = "2";
  s.sums["alpha"] = "3";
  EXPECT_EQ(write(Msg{s}), R"({"t":"summary","folders":["b","a"],"sums":{"Zeta":"2","alpha":"3","zeta":"1"}})");
}

struct Case {
  const char* name;
  const char* text;
  bool ok;
};

TEST(Msg, ReaderEdgeCases) {
  // In the array form the tag comes first and the fields follow in declared order, so a hello
  // needs exactly 10 elements: the tag and nine fields.
  const Case cases[] = {
      {"hello without anchor", R"({"t":"hello","proto":2,"device":"","name":"","platform":"","db_id":"","group":"","folders":[],"addrs":[]})", false},
      {"anchor as 0", R"({"t":"hello","proto":2,"device":"","name":"","platform":"","db_id":"","group":"","folders":[],"addrs":[],"anchor":0})", false},
      {"anchor as text", R"({"t":"hello","proto":2,"device":"","name":"","platform":"","db_id":"","group":"","folders":[],"addrs":[],"anchor":"true"})", false},
      {"proto 1", R"({"t":"hello","proto":1,"device":"","name":"","platform":"","db_id":"","group":"","folders":[],"addrs":[],"anchor":false})", true},
      {"folders holding a number", R"({"t":"hello","proto":1,"device":"","name":"","platform":"","db_id":"","group":"","folders":[1],"addrs":[],"anchor":false})", false},
      {"hello positional, 10 elements", R"(["hello",2,"d","n","linux","","g",[],[],false])", true},
      {"hello positional, 9 elements", R"(["hello",2,"d","n","linux","","g",[],[]])", false},
      {"hello positional, 11 elements", R"(["hello",2,"d","n","linux","","g",[],[],false,1])", false},
      {"want since -5", R"({"t":"want","since":-5})", true},
      {"index empty", R"({"t":"index","recs":[],"last":-1})", true},
      {"index with a bad record", R"({"t":"index","recs":[{"folder":"p","fid":"f","seq":1}],"last":1})", false},
      {"summary repeated folder", R"({"t":"summary","folders":[],"sums":{"a":"1","a":"2"}})", true},
      {"summary sums as array", R"({"t":"summary","folders":[],"sums":[]})", false},
      {"pair_accept with spake too", R"({"t":"pair_accept","mac":"m","sealed":"s","spake":"x"})", true},
      {"field of another variant is skipped", R"({"t":"bye","reason":"r","since":"x"})", true},
  };
  for (const auto& c : cases) {
    auto m = msg_deserialize(c.text);
    EXPECT_EQ(m.has_value(), c.ok) << c.name << (m ? "" : ": " + m.error().text());
  }
  auto s = msg_deserialize(R"({"t":"summary","folders":[],"sums":{"a":"1","a":"2"}})");
  ASSERT_TRUE(s);
  // A repeated key inside the sums map is no error: the later value replaces the earlier one.
  EXPECT_EQ(std::get<Msg::Summary>(s->v).sums.at("a"), "2");
  // The array holds 9 elements, but the error counts without the tag: 8 values found where the
  // variant has 9.
  auto short_hello = msg_deserialize(R"(["hello",2,"d","n","linux","","g",[],[]])");
  ASSERT_FALSE(short_hello);
  EXPECT_NE(short_hello.error().text().find("invalid length 8, expected struct variant Msg::Hello with 9 elements"),
            std::string::npos)
      << short_hello.error().text();
}

}  // namespace
}  // namespace zu::sync
