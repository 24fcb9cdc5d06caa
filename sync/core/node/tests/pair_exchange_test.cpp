// Pairing between two nodes over real QUIC endpoints on loopback: the code
// and the link pair them (both list each other as members), wrong codes are
// counted and five close the session, fifty parallel joiners get at most five
// guesses, an expired session and a revoked device refuse, a device the group
// revoked is refused and handed nothing, and a joiner finds an open pairing on
// the LAN by mDNS inside a network namespace of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "hand_joiner.hpp"
#include "zu/encoding.hpp"
#include "zu/executor.hpp"
#include "zu/net/pairing_crypto.hpp"
#include "zu/net/sealed.hpp"
#include "zu/sync/node/pairing.hpp"
#include "zu/sync/node/revoke.hpp"
#include "zu/testing/netns.hpp"

namespace zu::sync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::TestNode;
using zu::testing::eventually;
using zu::testing::kEventDeadline;

using testing::Device;
using testing::HandJoiner;
using testing::no_mdns;

// The accept loop as the host runs it for non-members: each connection on a
// thread of its own, handed to the host exchange only while pairing is open.
class HostLoop {
 public:
  explicit HostLoop(Device& host, bool always = false) : host_(host), always_(always) {
    thread_ = std::thread([this] { run(); });
  }
  ~HostLoop() {
    stop_ = true;
    thread_.join();
    for (auto& t : sessions_) t.join();
  }
  std::vector<std::string> results() {
    std::lock_guard lock(mu_);
    return results_;
  }
  std::size_t finished() {
    std::lock_guard lock(mu_);
    return results_.size();
  }

 private:
  void run() {
    while (!stop_) {
      auto conn = host_.ep->accept(Clock::now() + 100ms);
      if (!conn) continue;
      sessions_.emplace_back([this, c = std::move(*conn)]() mutable {
        auto keyed = net::connection_peer_key(std::move(c));
        if (!keyed) return;
        std::string outcome = "refused";
        if (always_ || node_pairing_open(*host_)) {
          auto r = pair_host_session(*host_, keyed->first, keyed->second);
          outcome = r ? "ok" : r.error().text();
        }
        keyed->first->close(0, "bye");
        std::lock_guard lock(mu_);
        results_.push_back(outcome);
      });
    }
  }
  Device& host_;
  bool always_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> sessions_;  // touched by the loop thread only, then joined
  std::mutex mu_;
  std::vector<std::string> results_;
};

std::set<std::string> member_names(NodeState& n) {
  std::set<std::string> out;
  for (const auto& [key, m] : node_group_snapshot(n).members) out.insert(m.name);
  return out;
}

std::string wrong_code(const std::string& code) { return code == "11111111" ? "22222222" : "11111111"; }

class PairExchange : public ::testing::Test {
 protected:
  IoContext io{2};
  void SetUp() override { io.start(); }
  void TearDown() override { io.join(); }
};

TEST_F(PairExchange, TheRightCodePairsBothWays) {
  Device a(io, "Casa"), b(io, "Portátil");
  HostLoop loop(a);
  auto started = node_pair_start(*a, true);
  ASSERT_TRUE(started) << started.error().text();
  auto joined = node_pair_join(*b, b.ep, started->code, a.address());
  ASSERT_TRUE(joined) << joined.error().text();
  EXPECT_EQ(*joined, "Casa");
  const std::set<std::string> both = {"Casa", "Portátil"};
  EXPECT_EQ(member_names(*a), both);
  EXPECT_EQ(member_names(*b), both);
  EXPECT_EQ(node_group_snapshot(*a).group, node_group_snapshot(*b).group);
  const auto status = node_pair_status(*a);
  EXPECT_EQ(status["state"], "paired");
  EXPECT_EQ(status["name"], "Portátil");
  EXPECT_EQ(status["attempts"], 0);
  ASSERT_TRUE(eventually([&] { return loop.finished() == 1; }));
  EXPECT_EQ(loop.results(), std::vector<std::string>{"ok"});
  // The joiner's device joined as a trusted linux member.
  const auto joiner = node_group_snapshot(*a).members.at(b.node->key_hex);
  EXPECT_TRUE(joiner.trusted);
  EXPECT_EQ(joiner.platform, "linux");
  // A device in a group of two joins no other.
  auto again = node_pair_join(*b, b.ep, "not even a code", a.address());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "already_in_group");
}

TEST_F(PairExchange, TheLinkPairsAndItsFingerprintIsChecked) {
  Device a(io, "A"), b(io, "B"), c(io, "C");
  HostLoop loop(a);
  auto started = node_pair_start(*a, true);
  ASSERT_TRUE(started);
  // A wrong f: the host is not the one the link names.
  std::string forged = started->link;
  const auto f = forged.find("&f=");
  forged.replace(f + 3, 16, "0000000000000000");
  auto wrong = node_pair_join(*c, c.ep, forged, std::nullopt);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "wrong_device");
  // Without f no check is made; in upper case it still matches.
  std::string upper = started->link;
  for (std::size_t i = f + 3; i < f + 19; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  auto joined = node_pair_join(*b, b.ep, upper, std::nullopt);
  ASSERT_TRUE(joined) << joined.error().text();
  EXPECT_EQ(*joined, "A");
  EXPECT_EQ(member_names(*a), (std::set<std::string>{"A", "B"}));
}

TEST_F(PairExchange, TheLinkWithoutFingerprintPairs) {
  Device a(io, "A"), b(io, "B");
  HostLoop loop(a);
  auto started = node_pair_start(*a, true);
  ASSERT_TRUE(started);
  std::string link = started->link;
  const auto f = link.find("&f=");
  link.erase(f, 19);
  auto joined = node_pair_join(*b, b.ep, link, std::nullopt);
  ASSERT_TRUE(joined) << joined.error().text();
}

TEST_F(PairExchange, WrongCodesAreCountedAndFiveCloseTheSession) {
  Device a(io, "A"), b(io, "B");
  HostLoop loop(a);
  auto started = node_pair_start(*a, true);
  ASSERT_TRUE(started);
  const std::string wrong = wrong_code(started->code);
  for (int i = 1; i <= 5; ++i) {
    auto r = node_pair_join(*b, b.ep, wrong, a.address());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "bad_code") << i;
    EXPECT_EQ(node_pair_status(*a)["attempts"], i);
  }
  EXPECT_EQ(node_pair_status(*a)["state"], "too_many_attempts");
  EXPECT_FALSE(node_pairing_open(*a));
  // The sixth, even with the right code, finds no pairing.
  auto late = node_pair_join(*b, b.ep, started->code, a.address());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "not_pairing");
  ASSERT_TRUE(eventually([&] { return loop.finished() == 6; }));
  auto results = loop.results();
  std::sort(results.begin(), results.end());
  const std::vector<std::string> want = {"código equivocado (quedan 0 intentos)", "código equivocado (quedan 1 intentos)",
                                         "código equivocado (quedan 2 intentos)", "código equivocado (quedan 3 intentos)",
                                         "código equivocado (quedan 4 intentos)", "refused"};
  EXPECT_EQ(results, want);
  EXPECT_EQ(member_names(*a), std::set<std::string>{"A"});
}

// A joiner that speaks the exchange by hand, with whatever code and box key
// it likes: "refused:<code>" when the host answered its start with a reject,
// "no_spake" when the host dropped it before the key exchange, else the kind
// of the host's last answer ("accept", "reject", "end").
std::string raw_join(Device& from, const Device& host, const std::string& code, const std::string& boxk) {
  HandJoiner joiner;
  const std::string started = joiner.start(from, host.address().port, code, boxk);
  return started == "spake" ? joiner.confirm() : started;
}

TEST_F(PairExchange, FiftyParallelJoinersGetAtMostFiveGuesses) {
  Device a(io, "A"), guesser(io, "G");
  HostLoop loop(a);
  auto started = node_pair_start(*a, true);
  ASSERT_TRUE(started);
  const std::string wrong = wrong_code(started->code);
  std::mutex mu;
  std::map<std::string, int> outcomes;
  std::vector<std::thread> joiners;
  for (int i = 0; i < 50; ++i)
    joiners.emplace_back([&] {
      const std::string outcome = raw_join(guesser, a, wrong, std::string(64, 'a'));
      std::lock_guard lock(mu);
      ++outcomes[outcome];
    });
  for (auto& t : joiners) t.join();
  const int guesses = outcomes["reject"];
  EXPECT_GE(guesses, 1);
  EXPECT_LE(guesses, 5);
  EXPECT_EQ(outcomes["no_spake"] + guesses, 50);
  ASSERT_TRUE(eventually([&] { return loop.finished() == 50; }));
  EXPECT_EQ(node_pair_status(*a)["attempts"], guesses);
  // While attempts are left the session stays open for the right code.
  if (guesses < 5) {
    EXPECT_TRUE(node_pairing_open(*a));
  }
}

TEST_F(PairExchange, AnAdmissionThatFailsLeavesTheSessionFailedNotPaired) {
  Device a(io, "A"), joiner(io, "J");
  HostLoop loop(a);
  auto started = node_pair_start(*a, true);
  ASSERT_TRUE(started);
  // A box key no share could be sealed to: the host refuses to admit it.
  EXPECT_EQ(raw_join(joiner, a, started->code, "zz"), "end");
  ASSERT_TRUE(eventually([&] { return loop.finished() == 1; }));
  EXPECT_EQ(loop.results()[0], "llave de sobre");
  const auto status = node_pair_status(*a);
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(status["error"], "llave de sobre");
  EXPECT_EQ(member_names(*a), std::set<std::string>{"A"});
}

// A host that accepts the code and hands over `payload` whatever it holds.
std::thread fake_host(Device& fake, std::string code, PairPayload payload) {
  return std::thread([&fake, code = std::move(code), payload = std::move(payload)] {
    auto conn = fake.ep->accept(Clock::now() + kEventDeadline);
    ASSERT_TRUE(conn);
    auto keyed = net::connection_peer_key(std::move(*conn)).value();
    auto stream = keyed.first->accept_stream(Clock::now() + kEventDeadline).value();
    auto first = read_msg_frame(*stream, Clock::now() + kEventDeadline).value();
    ASSERT_TRUE(first);
    const auto& start = std::get<MsgPairStart>(first->v);
    auto spake = net::start_pair_spake(code, net::PairSide::Host).value();
    ASSERT_TRUE(write_msg_frame(*stream, Msg{MsgPairSpake{base64_encode(spake.message())}}));
    const auto key = net::finish_pair_spake(std::move(spake), base64_decode(start.spake).value()).value();
    const auto ctx = net::pair_transcript_context(*keyed.first, hex_encode(keyed.second), fake.node->key_hex).value();
    ASSERT_TRUE(read_msg_frame(*stream, Clock::now() + kEventDeadline));
    const auto pkey = net::pair_payload_key(key, ctx);
    const auto plain = pair_payload_to_json(payload);
    const auto sealed = net::seal_xchacha_blob(std::span<const std::uint8_t, 32>(pkey.data(), 32),
                                               net::bytes_of(plain.view()), net::bytes_of(net::kPairPayloadAad))
                            .value();
    const auto mac = net::pair_confirm_mac(key, net::PairSide::Host, ctx);
    ASSERT_TRUE(write_msg_frame(*stream, Msg{MsgPairAccept{base64_encode(mac), base64_encode(sealed)}}));
    (void)keyed.first->wait_closed(Clock::now() + kEventDeadline);
  });
}

// A host that hands over another group's payload: the joiner's adoption
// fails, and the joiner says why instead of "not_pairing".
TEST_F(PairExchange, TheJoinerReportsAFailedAdoptionAsItIs) {
  Device fake(io, "Falso"), b(io, "B");
  TestNode other("Otro", no_mdns);
  ASSERT_TRUE(node_create_group(*other));
  const std::string code = "24681357";
  std::thread host = fake_host(fake, code, node_pair_payload(*other).value());  // a group without B
  auto r = node_pair_join(*b, b.ep, code, fake.address());
  host.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not_added");
}

// A admitted C and then revoked it: C comes back with a fresh store but its
// old key.
struct RevokedJoiner {
  Device a, c;
  RevokedJoiner(IoContext& io) : a(io, "A"), c(io, "C") {
    EXPECT_TRUE(node_create_group(*a));
    EXPECT_TRUE(node_admit_device(*a, node_own_device_info(*c).value()));
    EXPECT_TRUE(node_remove_device(*a, c->device_id));
    EXPECT_TRUE(node_group_snapshot(*a).removed.contains(c->key_hex));
  }
};

// The host refuses a revoked key before its key exchange: no attempt counted,
// no record signed, nothing of the group's keys sent, the session still open.
TEST_F(PairExchange, ARevokedDeviceIsRefusedBeforeAnythingIsSent) {
  RevokedJoiner g(io);
  HostLoop loop(g.a);
  auto started = node_pair_start(*g.a, true);
  ASSERT_TRUE(started);
  const std::size_t records = node_pair_payload(*g.a).value().records.size();
  const auto boxk = node_own_device_info(*g.c).value().boxk;
  EXPECT_EQ(raw_join(g.c, g.a, started->code, boxk), "refused:revoked");
  auto r = node_pair_join(*g.c, g.c.ep, started->code, g.a.address());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "revoked");
  ASSERT_TRUE(eventually([&] { return loop.finished() == 2; }));
  auto results = loop.results();
  std::sort(results.begin(), results.end());
  // The hand-made joiner calls itself G.
  EXPECT_EQ(results, (std::vector<std::string>{"«C» fue revocado del grupo: no se le vuelve a admitir",
                                               "«G» fue revocado del grupo: no se le vuelve a admitir"}));
  const auto status = node_pair_status(*g.a);
  EXPECT_EQ(status["state"], "waiting");
  EXPECT_EQ(status["attempts"], 0);
  EXPECT_EQ(node_pair_payload(*g.a).value().records.size(), records);
  EXPECT_FALSE(node_has_group(*g.c));
  EXPECT_FALSE(node_keyring_copy(*g.c));
  EXPECT_FALSE(g.c->secrets.group);
}

// Handed a log in which it was revoked, the joiner says so and adopts nothing.
TEST_F(PairExchange, TheJoinerRefusesALogThatRevokedIt) {
  RevokedJoiner g(io);
  const std::string code = "13572468";
  std::thread host = fake_host(g.a, code, node_pair_payload(*g.a).value());
  auto r = node_pair_join(*g.c, g.c.ep, code, g.a.address());
  host.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "revoked");
  EXPECT_FALSE(node_has_group(*g.c));
  EXPECT_FALSE(g.c->secrets.group);
}

TEST_F(PairExchange, AnExpiredSessionRefusesEvenTheRightCode) {
  Device a(io, "A"), b(io, "B");
  HostLoop loop(a, /*always=*/true);  // as if the deadline passed after the check
  auto started = node_pair_start(*a, true);
  ASSERT_TRUE(started);
  auto session = *a->pairing.snapshot();
  session.deadline = std::chrono::steady_clock::now() - 1s;
  a->pairing.set(session);
  auto r = node_pair_join(*b, b.ep, started->code, a.address());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not_pairing");
  ASSERT_TRUE(eventually([&] { return loop.finished() == 1; }));
  EXPECT_EQ(loop.results()[0], "closed");
  EXPECT_EQ(node_pair_status(*a)["state"], "expired");
  EXPECT_EQ(member_names(*a), std::set<std::string>{"A"});
}

TEST_F(PairExchange, ARevokedDeviceNeitherHostsNorJoins) {
  Device a(io, "A"), b(io, "B");
  HostLoop loop(a, /*always=*/true);
  auto started = node_pair_start(*a, true);
  ASSERT_TRUE(started);
  a->self_revoked.store(true);
  EXPECT_FALSE(node_pairing_open(*a));
  auto r = node_pair_join(*b, b.ep, started->code, a.address());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not_pairing");
  ASSERT_TRUE(eventually([&] { return loop.finished() == 1; }));
  EXPECT_EQ(loop.results()[0], "revoked");
  EXPECT_EQ(member_names(*a), std::set<std::string>{"A"});

  b->self_revoked.store(true);
  auto j = node_pair_join(*b, b.ep, started->code, a.address());
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().text(), "revoked");
}

TEST_F(PairExchange, NoHostNoEndpoint) {
  Device b(io, "B");
  auto none = node_pair_join(*b, b.ep, "12345678", std::nullopt);  // mDNS off: the LAN search finds nobody
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no_host");
  auto stopped = node_pair_join(*b, nullptr, "12345678", *parse_socket_address("127.0.0.1:9"));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "not_running");
  auto bad = node_pair_join(*b, b.ep, "1234", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "bad_code_format");
}

TEST(PairOnTheLan, TheJoinerFindsTheOpenPairingByMdns) {
  auto ns = zu::testing::NetNamespace::create("pair");
  if (!ns) GTEST_SKIP() << zu::testing::NetNamespace::unavailable_reason();
  // Everything that opens a socket does so inside the namespace.
  ns->run_in([] {
    IoContext io(2);
    io.start();
    {
      Device a(io, "Anfitrión", [](EngineConfig&) {}), b(io, "Invitado", [](EngineConfig&) {});
      HostLoop loop(a);
      auto started = node_pair_start(*a, true);
      ASSERT_TRUE(started) << started.error().text();
      PairJoinOptions options;
      options.lan_search = kEventDeadline;  // found within the first cycle; generous for slow builds
      auto joined = node_pair_join(*b, b.ep, started->code, std::nullopt, options);
      ASSERT_TRUE(joined) << joined.error().text();
      EXPECT_EQ(*joined, "Anfitrión");
      EXPECT_EQ(member_names(*b), (std::set<std::string>{"Anfitrión", "Invitado"}));
    }
    io.join();
  });
}

}  // namespace
}  // namespace zu::sync
