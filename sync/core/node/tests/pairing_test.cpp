// The pairing session as the node keeps it: starting, reusing and replacing
// it, its status words, the one-exchange rule with attempts counted up front,
// the link and its strict decoders, the joiner's reading of codes and links,
// and the TXT record of the LAN announcement.
#include <gtest/gtest.h>

#include "node_fixture.hpp"
#include "zu/blake3.hpp"
#include "zu/encoding.hpp"
#include "zu/json.hpp"
#include "zu/net/pairing_crypto.hpp"
#include "zu/sync/node/pairing.hpp"

namespace zu::sync {
namespace {

using namespace std::chrono_literals;
using testing::TestNode;
using SteadyClock = std::chrono::steady_clock;

// No test here may announce on the machine's own network.
void no_mdns(EngineConfig& c) { c.mdns = false; }

// Builds a session with a chosen time left and attempt count, leaving every other field at its
// default, the serial included. A negative `left` gives a session whose deadline has already
// passed, so no test has to sleep.
PairingSession waiting(SteadyClock::duration left, std::uint32_t attempts = 0) {
  PairingSession s;
  s.code = "01234567";
  s.deadline = SteadyClock::now() + left;
  s.attempts = attempts;
  return s;
}

// Reads the clock after the session was built, so a little of its time is already gone. The whole
// object is compared as JSON text, which also catches a missing or extra key.
std::string status_text(const std::optional<PairingSession>& s) {
  auto v = pair_status_value(s, SteadyClock::now());
  return json::write(v);
}

TEST(PairStatus, StatesReadOffTheSession) {
  EXPECT_EQ(status_text(std::nullopt), R"({"open":false,"state":"none"})");
  // Slightly under 100 s remain when the status is read, and the seconds are cut down, not
  // rounded: 99. This holds as long as less than a second passes between building the session and
  // reading it.
  EXPECT_EQ(status_text(waiting(100s)),
            R"({"attempts":0,"error":null,"expires_secs":99,"name":null,"open":true,"state":"waiting"})");
  // Less than a second left reads as expired, although the session is still open.
  EXPECT_EQ(status_text(waiting(400ms)),
            R"({"attempts":0,"error":null,"expires_secs":0,"name":null,"open":false,"state":"expired"})");
  // The same 400 ms that the status cuts to 0 whole seconds still count here, because the deadline
  // itself has not passed.
  EXPECT_TRUE(pairing_session_open(waiting(400ms), SteadyClock::now()));
  // With time left but five attempts counted, the attempts decide the state.
  EXPECT_EQ(status_text(waiting(100s, 5)),
            R"({"attempts":5,"error":null,"expires_secs":99,"name":null,"open":false,"state":"too_many_attempts"})");
  // Paired outranks expiry: the deadline is 5 s past, yet the state stays "paired", and the
  // seconds left stop at 0 instead of going to -5.
  PairingSession paired = waiting(-5s);
  paired.state = PairingSession::State::Paired;
  paired.name = "Laptop";
  EXPECT_EQ(status_text(paired),
            R"({"attempts":0,"error":null,"expires_secs":0,"name":"Laptop","open":false,"state":"paired"})");
  PairingSession failed = waiting(100s);
  failed.state = PairingSession::State::Failed;
  failed.error = "llave de sobre";
  EXPECT_EQ(json::write(pair_status_value(failed, SteadyClock::now())["error"]), R"("llave de sobre")");
}

TEST(PairingSlot, OneExchangeAtATimeCountedBeforeItRuns) {
  PairingSlot slot;
  // One instant serves the whole test, so only the busy mark and the count can change what
  // begin_exchange answers.
  const auto now = SteadyClock::now();
  EXPECT_FALSE(slot.begin_exchange(now));  // no session
  slot.set(waiting(100s));
  auto first = slot.begin_exchange(now);
  ASSERT_TRUE(first);
  EXPECT_EQ(slot.snapshot()->attempts, 1u);
  EXPECT_FALSE(slot.begin_exchange(now));  // busy
  slot.end_exchange();
  // Five begun exchanges close the session, whatever became of them.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(slot.begin_exchange(now)) << i;
    slot.end_exchange();
  }
  EXPECT_EQ(slot.snapshot()->attempts, 5u);
  // Nothing is running any more, so it is the count of five that refuses here, not the busy mark.
  EXPECT_FALSE(slot.begin_exchange(now));
  // The serial from the first exchange still names this session, since later exchanges do not
  // change it: 5 - 5 = 0 left.
  EXPECT_EQ(slot.attempts_left(first->serial), 0u);
}

// The fifth exchange is counted when it begins but used up only when it ends:
// while it runs the session still reads as waiting, and its right code pairs.
TEST(PairingSlot, TheFifthAttemptIsNotUsedUpWhileItRuns) {
  // Both rounds are identical up to the moment the code proves right or wrong, so they differ only
  // in whether finish_paired is called before end_exchange.
  for (const bool right : {true, false}) {
    PairingSlot slot;
    slot.set(waiting(100s));
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(slot.begin_exchange(SteadyClock::now())) << i;
      slot.end_exchange();
    }
    auto fifth = slot.begin_exchange(SteadyClock::now());
    ASSERT_TRUE(fifth);
    EXPECT_FALSE(slot.begin_exchange(SteadyClock::now()));  // still one at a time
    // The slot's own count already includes the running exchange: 5 - 5 = 0. The status below
    // leaves that one out and shows 4.
    EXPECT_EQ(slot.attempts_left(fifth->serial), 0u);
    const auto running = pair_status_value(slot.snapshot(), SteadyClock::now());
    EXPECT_EQ(running["state"], "waiting") << right;
    EXPECT_EQ(running["open"], true);
    EXPECT_EQ(running["attempts"], 4);
    EXPECT_TRUE(pairing_session_open(*slot.snapshot(), SteadyClock::now()));
    if (right) {
      EXPECT_TRUE(slot.finish_paired(fifth->serial, "Phone", SteadyClock::now()));
    }
    // Without a finish_paired before it, ending the exchange leaves the attempt spent, and the
    // fifth then closes the session.
    slot.end_exchange();
    const auto after = pair_status_value(slot.snapshot(), SteadyClock::now());
    EXPECT_EQ(after["state"], right ? "paired" : "too_many_attempts");
    // A right code takes the count from 5 back to 4; a wrong one leaves it at 5.
    EXPECT_EQ(after["attempts"], right ? 4 : 5);
    // Refused in both rounds, once because the session is paired and once because its attempts are
    // used up.
    EXPECT_FALSE(slot.begin_exchange(SteadyClock::now()));
  }
}

TEST(PairingSlot, ARightCodeGivesItsAttemptBackUnlessTheSessionMoved) {
  PairingSlot slot;
  // Starts at 2, so beginning makes it 3 with 5 - 3 = 2 left, and the right code brings it back to
  // 2.
  slot.set(waiting(100s, 2));
  auto s = slot.begin_exchange(SteadyClock::now());
  ASSERT_TRUE(s);
  EXPECT_EQ(slot.attempts_left(s->serial), 2u);
  EXPECT_TRUE(slot.finish_paired(s->serial, "Phone", SteadyClock::now()));
  slot.end_exchange();
  EXPECT_EQ(slot.snapshot()->state, PairingSession::State::Paired);
  EXPECT_EQ(slot.snapshot()->attempts, 2u);
  EXPECT_FALSE(slot.finish_paired(s->serial, "Other", SteadyClock::now()));  // paired already

  // A session replaced meanwhile is not the one the exchange began on.
  slot.set(waiting(100s));
  auto t = slot.begin_exchange(SteadyClock::now());
  ASSERT_TRUE(t);
  // Both sessions come from the same helper with equal fields apart from the deadline, so the slot
  // has to tell them apart by a serial it gives out itself. Without that, a late result would mark
  // the new session as paired or failed.
  slot.set(waiting(100s));
  EXPECT_FALSE(slot.finish_paired(t->serial, "Late", SteadyClock::now()));
  slot.finish_failed(t->serial, "x");
  EXPECT_EQ(slot.snapshot()->state, PairingSession::State::Waiting);
  // The exchange is ended even though the session it began on is gone, before the next one begins
  // on the replacement.
  slot.end_exchange();
  // The deadline is checked again when the code proves right.
  auto u = slot.begin_exchange(SteadyClock::now());
  ASSERT_TRUE(u);
  // Passing a time 200 s ahead, beyond the 100 s deadline, stands for an exchange that outlasted
  // its session.
  EXPECT_FALSE(slot.finish_paired(u->serial, "Late", SteadyClock::now() + 200s));
}

TEST(PairStart, MakesAGroupThenReusesOrReplacesTheSession) {
  TestNode a("Mi PC~é", no_mdns);
  EXPECT_EQ(json::write(node_pair_status(*a)), R"({"open":false,"state":"none"})");
  // Not asking for a fresh session still makes one when there is none, and a node without a group
  // gets its group on the way.
  auto first = node_pair_start(*a, false);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(node_has_group(*a));
  EXPECT_EQ(first->code.size(), 8u);
  EXPECT_TRUE(node_pairing_open(*a));
  EXPECT_LE(first->expires_secs, 600u);
  // The session lasts 600 s; the ten seconds of slack are for a slow machine.
  EXPECT_GE(first->expires_secs, 590u);

  auto reused = node_pair_start(*a, false);
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->code, first->code);
  EXPECT_EQ(reused->link, first->link);

  auto fresh = node_pair_start(*a, true);
  ASSERT_TRUE(fresh);
  // The links are compared, not the codes, because two random codes of eight digits could happen
  // to be equal.
  EXPECT_NE(fresh->link, first->link);  // a new token at least

  // Five counted attempts: the next start without fresh makes a new session.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(a->pairing.begin_exchange(SteadyClock::now()));
    a->pairing.end_exchange();
  }
  EXPECT_FALSE(node_pairing_open(*a));
  auto after = node_pair_start(*a, false);
  ASSERT_TRUE(after);
  EXPECT_NE(after->link, fresh->link);
  EXPECT_EQ(a->pairing.snapshot()->attempts, 0u);

  node_pair_cancel(*a);
  EXPECT_EQ(json::write(node_pair_status(*a)), R"({"open":false,"state":"none"})");
  EXPECT_FALSE(node_pairing_open(*a));
}

TEST(PairStart, TheLinkNamesEverythingTheJoinerNeeds) {
  TestNode a("Mi PC~é", no_mdns);
  // Set before the start, because the link takes its port from here.
  a->socket_port.store(50123);
  auto started = node_pair_start(*a, true);
  ASSERT_TRUE(started);
  const auto token = a->pairing.snapshot()->token;
  const std::string fp = net::key_fingerprint_hex(a->identity.public_key).substr(0, 16);
  // In the name, "~" is escaped too, and "é" becomes its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(started->link, std::string(kPairLinkBase) + "?h=127.0.0.1&p=50123&t=" +
                               base64url_encode(token) + "&d=" + a->device_id + "&f=" + fp +
                               "&n=Mi%20PC%7E%C3%A9");
  // The joiner reads the same back.
  auto in = parse_pair_input(started->link);
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(in->method, "link");
  // The link carries the token in base64url, but the joiner's password is the same bytes in hex.
  EXPECT_EQ(in->password, hex_encode(token));
  ASSERT_EQ(in->addrs.size(), 1u);
  EXPECT_EQ(in->addrs[0].to_string(), "127.0.0.1:50123");
  EXPECT_EQ(in->fingerprint, fp);
}

TEST(PairStart, RevokedOrUntrustedDevicesOfferNoPairing) {
  TestNode a("A", no_mdns);
  ASSERT_TRUE(node_create_group(*a));
  // The group exists by now, so the refusal can only come from the revoked mark.
  a->self_revoked.store(true);
  auto r = node_pair_start(*a, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "revoked");
  EXPECT_FALSE(node_pairing_open(*a));

  // An android member is admitted untrusted, and may not host.
  TestNode host("H", no_mdns), phone("P", no_mdns);
  ASSERT_TRUE(node_create_group(*host));
  auto info = node_own_device_info(*phone);
  ASSERT_TRUE(info);
  info->platform = "android";
  info->trusted = false;
  ASSERT_TRUE(node_admit_device(*host, *info));
  // Taken after the admission, so that the log it carries names the phone; a payload without the
  // joiner cannot be adopted.
  auto payload = node_pair_payload(*host);
  ASSERT_TRUE(payload);
  ASSERT_TRUE(node_adopt_group(*phone, std::move(*payload), host->key_hex));
  auto untrusted = node_pair_start(*phone, true);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().text(), "not_trusted");
}

TEST(PairLink, PercentEncodingAndHosts) {
  const std::vector<std::uint8_t> token(16, 0xFB);
  // Each host loses its port and brackets, as p gives one port for all, and "junk" is dropped.
  // Three 0xFB bytes encode as "-_v7", so this token shows both characters special to base64url;
  // the sixteenth byte gives the final "-w", without padding.
  EXPECT_EQ(pair_link("B", {"10.0.0.2:9", "[fe80::1]:9", "junk", "192.168.1.4:9"}, 7, token, "DEV", "0123", "Home's PC"),
            "B?h=10.0.0.2,fe80::1,192.168.1.4&p=7&t=-_v7-_v7-_v7-_v7-_v7-w&d=DEV&f=0123&n=Home%27s%20PC");
}

TEST(PairLink, StrictDecoders) {
  const std::vector<std::uint8_t> token = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xFF};
  const std::string t = base64url_encode(token);
  EXPECT_EQ(t.size(), 22u);
  // Padding may be absent, complete or partial, and surrounding whitespace is ignored.
  for (const std::string& text : {t, t + "==", " " + t + "\n", t + "="}) {
    auto d = decode_link_field(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(*d, token);
  }
  // Sixteen bytes are 128 bits: 21 characters carry 126 and the last one the other 2, so its low
  // four bits must be zero. "B" has the value 1 and breaks that. A lone "a" holds too few bits for
  // a byte.
  for (const std::string& bad : {t.substr(0, 21) + "+", t.substr(0, 21) + "/", std::string("a"), t + "=a",
                                 t.substr(0, 21) + "B"}) {  // leftover bits not zero
    auto d = decode_link_field(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().text(), "bad_link");
  }
  EXPECT_TRUE(decode_base64_field("AAEC"));
  EXPECT_TRUE(decode_base64_field("AA=="));
  // Stricter than the link field: padding must be exact, the URL alphabet is refused and
  // whitespace is not trimmed. "AB==" fails on its leftover bits.
  for (const char* bad : {"AA", "AA=", "AB==", "-_8=", "AA==AA==", " AAEC"}) {
    auto d = decode_base64_field(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().text(), "base64");
  }
}

TEST(PairInput, CodesAndLinks) {
  // Among the accepted links, a port that is out of range or not a number falls back to 47830,
  // hosts that do not parse are skipped, and the last of two t fields wins: "BAUG" gives 040506,
  // not the 010203 of "AQID".
  struct Case {
    const char* input;
    const char* error;  // null: accepted
    const char* method;
    const char* password;
    std::vector<std::string> addrs;
  } cases[] = {
      {"12-34-56-78", nullptr, "code", "12345678", {}},
      {"  1234 5678 \n", nullptr, "code", "12345678", {}},
      {"1234567", "bad_code_format", nullptr, nullptr, {}},
      {"123456789", "bad_code_format", nullptr, nullptr, {}},
      {"", "bad_code_format", nullptr, nullptr, {}},
      {"https://x/sync/pair/#1?h=1.2.3.4&p=%2B1", "bad_link", nullptr, nullptr, {}},
      {"https://x/sync/pair/#1?t=!!", "bad_link", nullptr, nullptr, {}},
      {"https://x/sync/pair/#1?", "bad_link", nullptr, nullptr, {}},
      {"zusync:whatever", "bad_link", nullptr, nullptr, {}},
      {"zusync:?t=AQID==", nullptr, "link", "010203", {}},
      {"https://x/#1?h=1.2.3.4,junk,::1&p=+8000&t=AQID", nullptr, "link", "010203", {"1.2.3.4:8000", "[::1]:8000"}},
      {"https://x/#1?h=1.2.3.4&p=70000&t=AQID", nullptr, "link", "010203", {"1.2.3.4:47830"}},
      {"https://x/#1?h=1.2.3.4&p=x&t=AQID&t=BAUG", nullptr, "link", "040506", {"1.2.3.4:47830"}},
  };
  for (const auto& c : cases) {
    auto in = parse_pair_input(c.input);
    if (c.error) {
      ASSERT_FALSE(in) << c.input;
      EXPECT_EQ(in.error().text(), c.error) << c.input;
      // Refused rows have null method and password, so the comparisons below must not be reached.
      continue;
    }
    ASSERT_TRUE(in) << c.input << ": " << in.error().text();
    EXPECT_EQ(in->method, c.method);
    EXPECT_EQ(in->password, c.password);
    std::vector<std::string> addrs;
    for (const auto& a : in->addrs) addrs.push_back(a.to_string());
    EXPECT_EQ(addrs, c.addrs) << c.input;
  }
  auto upper = parse_pair_input("https://x/#1?t=AQID&f=ABCDEF");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->fingerprint, "abcdef");
  EXPECT_FALSE(parse_pair_input("https://x/#1?t=AQID")->fingerprint);
}

TEST(PairAnnouncement, TxtRecord) {
  TestNode a("Mi PC", no_mdns);
  // Compared as an ordered list; the checks below rely on g being entry 0 and pair entry 1.
  EXPECT_EQ(node_mdns_txt(*a), (net::TxtPairs{{"g", "-"}, {"pair", "0"}, {"n", "Mi PC"}, {"v", "1"}}));
  ASSERT_TRUE(node_pair_start(*a, true));
  const auto txt = node_mdns_txt(*a);
  const std::string group = node_group_snapshot(*a).group;
  const auto digest = crypto::blake3(group);
  // Only the first 4 bytes of the group's digest are announced, as eight hex digits, not the group
  // id itself.
  EXPECT_EQ(txt[0].second, hex_encode(std::span<const std::uint8_t>(digest.data(), 4)));
  EXPECT_EQ(txt[1].second, "1");
  // Used-up attempts withdraw pair=1, as an expired session does.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(a->pairing.begin_exchange(SteadyClock::now()));
    a->pairing.end_exchange();
  }
  EXPECT_EQ(node_mdns_txt(*a)[1].second, "0");
  // This session has no attempts counted, so its past deadline alone keeps pair at 0.
  a->pairing.set(waiting(-1s));
  EXPECT_EQ(node_mdns_txt(*a)[1].second, "0");
}

}  // namespace
}  // namespace zu::sync
