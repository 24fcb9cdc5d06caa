/*
 * Holds the two directions of the relay protocol to fixed forms: ToRelay is checked as written
 * bytes, FromRelay as read from JSON and as printed by from_relay_debug. The reader table goes
 * through expect_read, which looks at success or at a part of the error text and not at the values
 * read. Values are therefore checked apart, with the largest 64-bit numbers.
 */
#include <gtest/gtest.h>

#include "read_case.hpp"
#include "zu/sync/relay.hpp"

namespace zu::sync {
namespace {

// Empty members are written out too: cands appears with its two empty lists and an empty nat, and
// allow as [], so a change that drops empty values fails here.
TEST(ToRelay, GoldenBytes) {
  const std::string hello = to_relay_to_json_bytes(ToRelay{ToRelay::Hello{RelayRole::Host, 2, {}, {}, "zusync-anchor/0.2.0"}});
  EXPECT_EQ(hello, R"({"t":"hello","role":"host","ver":2,"cands":{"local":[],"srflx":[],"nat":""},"allow":[],"app":"zusync-anchor/0.2.0"})");
  // The length is a second hold on the same bytes: an edit to the literal that changes its length
  // also needs a new number here.
  EXPECT_EQ(hello.size(), 115u);
  const std::string connect = to_relay_to_json_bytes(ToRelay{ToRelay::Connect{1, "", {}}});
  EXPECT_EQ(connect, R"({"t":"connect","req":1,"host":"","cands":{"local":[],"srflx":[],"nat":""}})");
  EXPECT_EQ(connect.size(), 74u);
  // 4294967295 is the largest 32-bit unsigned value; it must come out in full and without a sign.
  EXPECT_EQ(to_relay_to_json_bytes(ToRelay{ToRelay::Hello{RelayRole::Viewer, 4294967295u, {}, {}, "zusync/0.2.0"}}),
            R"({"t":"hello","role":"viewer","ver":4294967295,"cands":{"local":[],"srflx":[],"nat":""},"allow":[],"app":"zusync/0.2.0"})");
  EXPECT_EQ(to_relay_to_json_bytes(ToRelay{ToRelay::Allow{{"a", "b"}}}), R"({"t":"allow","allow":["a","b"]})");
  EXPECT_EQ(to_relay_to_json_bytes(ToRelay{ToRelay::Update{Cands{{"10.0.0.2:1"}, {"1.2.3.4:5"}, "cone"}}}),
            R"({"t":"update","cands":{"local":["10.0.0.2:1"],"srflx":["1.2.3.4:5"],"nat":"cone"}})");
}

TEST(FromRelay, ReaderTable) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: reads
  };
  const std::string cands = R"({"local":[],"srflx":[],"nat":""})";
  // Missing members are treated in two ways. Those inside cands may be absent, so {}, [] and a
  // lone nat all read, whereas those of the message itself must be given, and the first one absent
  // in declared order is named: without viewer and nonce the error says `viewer`. Being optional
  // does not loosen the rest, since null, a repeated nat or a fourth array value is still refused.
  // Array lengths leave out the tag, so a peer with four values after it falls short of 5.
  const Case cases[] = {
      {"tag last", R"({"ip":"1.2.3.4","max_kbps":10,"t":"welcome"})", ""},
      {"unknown keys here and in cands", R"({"t":"peer","x":1,"req":1,"ip":"","cands":{"y":[],"nat":"cone"},"chan":1,"nonce":2})", ""},
      {"cands empty object", R"({"t":"peer","req":1,"ip":"","cands":{},"chan":1,"nonce":2})", ""},
      {"cands empty array", R"({"t":"peer","req":1,"ip":"","cands":[],"chan":1,"nonce":2})", ""},
      {"cands of four values", R"({"t":"peer","req":1,"ip":"","cands":[[],[],"",1],"chan":1,"nonce":2})", "expected struct Cands with 3 elements"},
      {"cands list with a number", R"({"t":"peer","req":1,"ip":"","cands":{"local":[1]},"chan":1,"nonce":2})", "expected a string"},
      {"cands nat null", R"({"t":"peer","req":1,"ip":"","cands":{"nat":null},"chan":1,"nonce":2})", "invalid type for `nat`: null, expected a string"},
      {"cands repeated", R"({"t":"peer","req":1,"ip":"","cands":{"nat":"","nat":""},"chan":1,"nonce":2})", "duplicate field `nat`"},
      {"incoming without nonce", R"({"t":"incoming","viewer":"v","ip":"","cands":{},"chan":1})", "missing field `nonce`"},
      {"incoming without viewer and nonce", R"({"t":"incoming","ip":"","cands":{},"chan":1})", "missing field `viewer`"},
      {"capital tag", R"({"t":"Welcome","ip":"","max_kbps":1})", "unknown variant of `t`, expected one of `welcome`, `incoming`, `peer`, `error`"},
      {"max_kbps above u32", R"({"t":"welcome","ip":"","max_kbps":4294967296})", "expected u32"},
      {"chan -1", R"({"t":"peer","req":1,"ip":"","cands":{},"chan":-1,"nonce":2})", "expected u64"},
      {"chan -0", R"({"t":"peer","req":1,"ip":"","cands":{},"chan":-0,"nonce":2})", ""},
      {"chan beyond 64 bits", R"({"t":"peer","req":1,"ip":"","cands":{},"chan":18446744073709551616,"nonce":2})",
       "invalid value for `chan`: an integer, expected u64"},
      {"nonce 1.0", R"({"t":"peer","req":1,"ip":"","cands":{},"chan":1,"nonce":1.0})", "expected u64"},
      {"nonce u64 max", R"({"t":"peer","req":1,"ip":"","cands":{},"chan":1,"nonce":18446744073709551615})", ""},
      {"two ip", R"({"t":"peer","req":1,"ip":"","ip":"","cands":{},"chan":1,"nonce":2})", "duplicate field `ip`"},
      {"trailing", R"({"t":"error","req":1,"code":"offline"} x)", "trailing characters"},
      {"cands null", R"({"t":"peer","req":1,"ip":"","cands":null,"chan":1,"nonce":2})", "invalid type for `cands`: null, expected struct Cands"},
      {"a number", "5", "expected internally tagged enum FromRelay"},
      {"tag number", R"({"t":1})", "expected variant identifier"},
      {"positional welcome", R"(["welcome","ip",5])", ""},
      {"positional welcome short", R"(["welcome","ip"])", "expected struct variant FromRelay::Welcome with 2 elements"},
      {"positional peer short", R"(["peer",1,"",{},1])", "expected struct variant FromRelay::Peer with 5 elements"},
      {"empty array", "[]", "missing field `t`"},
  };
  for (const auto& c : cases) {
    testing::expect_read(from_relay_deserialize(c.text), c.error, c.name);
  }
  // The two numbers are 2^64-1 and 2^64-2. Reading them through a double would round both to 2^64,
  // and since they differ, swapping chan and nonce would fail as well.
  auto big = from_relay_deserialize(R"({"t":"incoming","viewer":"v","ip":"","cands":{},"chan":18446744073709551615,"nonce":18446744073709551614})");
  ASSERT_TRUE(big);
  EXPECT_EQ(std::get<FromRelay::Incoming>(big->v).chan, 18446744073709551615u);
  EXPECT_EQ(std::get<FromRelay::Incoming>(big->v).nonce, 18446744073709551614u);
}

// The debug form is the variant name with its fields as name: value pairs; strings are quoted and
// escaped, numbers are bare.
TEST(FromRelay, DebugForm) {
  EXPECT_EQ(from_relay_debug(FromRelay{FromRelay::Error{1, "offline"}}), R"(Error { req: 1, code: "offline" })");
  EXPECT_EQ(from_relay_debug(FromRelay{FromRelay::Welcome{"a\"b\\c\n", 5}}), R"(Welcome { ip: "a\"b\\c\n", max_kbps: 5 })");
  // Controls are escaped, C1 (U+0080..U+009F) as well as C0 and DEL; other
  // non-ASCII stays as it is.
  const std::pair<std::string, std::string> texts[] = {
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"a\xC2\x85" "b", R"("a\u{85}b")"},
      {"\xC2\x80\xC2\x9f", R"("\u{80}\u{9f}")"},
      {"\xC2\xA0\xC3\xB1\xE2\x80\xA8", "\"\xC2\xA0\xC3\xB1\xE2\x80\xA8\""},
      {std::string("\0", 1), R"("\0")"},
  };
  for (const auto& [code, shown] : texts) {
    EXPECT_EQ(from_relay_debug(FromRelay{FromRelay::Error{1, code}}), "Error { req: 1, code: " + shown + " }") << shown;
  }
  // A nested Cands prints with its own type name, and the items of a list are separated by a comma
  // and a space.
  EXPECT_EQ(from_relay_debug(FromRelay{FromRelay::Peer{2, "1.2.3.4", Cands{{}, {"5.6.7.8:9", "x"}, "cone"}, 3, 4}}),
            R"(Peer { req: 2, ip: "1.2.3.4", cands: Cands { local: [], srflx: ["5.6.7.8:9", "x"], nat: "cone" }, chan: 3, nonce: 4 })");
  EXPECT_EQ(from_relay_debug(FromRelay{FromRelay::Incoming{"v\n", "", Cands{{"a"}, {}, ""}, 18446744073709551615u, 0}}),
            R"(Incoming { viewer: "v\n", ip: "", cands: Cands { local: ["a"], srflx: [], nat: "" }, chan: 18446744073709551615, nonce: 0 })");
}

}  // namespace
}  // namespace zu::sync
