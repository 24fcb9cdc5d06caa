// Candidate choice, key-checked dials (direct and through a relay channel)
// and punching probes, on loopback with real endpoints.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "zu/clock.hpp"
#include "zu/executor.hpp"
#include "zu/net/identity.hpp"
#include "zu/net/quic/dial.hpp"
#include "zu/testing/executor.hpp"

namespace zu::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zu::testing::kEventDeadline;

UdpEndpoint ep(const char* ip, std::uint16_t port) { return UdpEndpoint(asio::ip::make_address(ip), port); }

TEST(ParseDirectCandidates, FirstEightOfEachListFiltered) {
  sync::Cands c;
  // Ten entries in each list against a limit of eight: the result holds 16, with srflx first, so
  // index 7 is the last of one list and index 8 the first of the other.
  for (int i = 0; i < 10; ++i) c.srflx.push_back("198.51.100." + std::to_string(i + 1) + ":4000");
  for (int i = 0; i < 10; ++i) c.local.push_back("192.168.1." + std::to_string(i + 1) + ":5000");
  auto got = parse_direct_candidates(c);
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got[0], ep("198.51.100.1", 4000));
  EXPECT_EQ(got[7], ep("198.51.100.8", 4000));
  EXPECT_EQ(got[8], ep("192.168.1.1", 5000));
  EXPECT_EQ(got[15], ep("192.168.1.8", 5000));

  sync::Cands bad;
  bad.srflx = {"127.0.0.1:9", "0.0.0.0:9", "[2001:db8::1]:9", "10.0.0.1:0", "240.0.0.1:443", "not an address",
               "10.0.0.1:70000", "255.255.255.255:9", "10.0.0.2:9", "10.0.0.2:9"};
  bad.local = {"10.0.0.2:9", "10.0.0.3:9"};
  auto kept = parse_direct_candidates(bad);
  // Only the first 8 of srflx are looked at: the repeated 10.0.0.2 is the 9th and 10th.
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0], ep("255.255.255.255", 9));
  EXPECT_EQ(kept[1], ep("10.0.0.2", 9));
  EXPECT_EQ(kept[2], ep("10.0.0.3", 9));
}

TEST(PunchProbe, NineBytes) {
  // The first byte, 0x22, lacks the 0x40 bit, so Mux::receive does not take a probe for QUIC, and
  // at nine bytes it is too short to match a STUN claim. The number follows with its highest byte
  // first.
  const auto p = punch_probe(0x0102030405060708ull);
  const std::array<std::uint8_t, 9> want{0x22, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(p, want);
}

// A device that can both dial and accept under one identity. Port 0 lets the kernel choose, so
// several nodes can live in one test.
struct Node {
  DeviceIdentity id = generate_device_identity().value();
  std::shared_ptr<Mux> mux;
  std::shared_ptr<QuicEndpoint> ep;
  explicit Node(IoContext& io) {
    mux = Mux::bind(io.executor(), UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0)).value();
    ep = QuicEndpoint::start(io.executor(), mux, quic_server_config(id, kPeerAlpn, 2s, 10s, {}).value()).value();
    ep->set_default_client_config(quic_client_config(id, kPeerAlpn, 2s, 10s).value());
  }
};

// Coroutines run on the two threads of io while the test thread blocks on a future, so waiting in
// the test does not stop the dial.
class Dials : public ::testing::Test {
 protected:
  IoContext io{2};
  void SetUp() override { io.start(); }
  void TearDown() override { io.join(); }
  template <class T>
  T run(Awaitable<T> a) {
    auto f = asio::co_spawn(io.executor(), std::move(a), asio::use_future);
    EXPECT_EQ(f.wait_for(kEventDeadline), std::future_status::ready);
    return f.get();
  }
};

TEST_F(Dials, TheExpectedKeyPasses) {
  Node a(io), b(io);
  auto r = run(relay_session_direct(0ms, a.ep, b.mux->local_endpoint(), b.id.public_key));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->via_relay);
}

TEST_F(Dials, AnotherDeviceIsClosedWithWrongPeer) {
  Node a(io), b(io);
  PublicKey32 expected = b.id.public_key;
  // One flipped bit in the last byte is enough: the handshake with b succeeds, and the comparison
  // with the expected key is what fails. b then sees the close with code 1.
  expected[31] ^= 0x80;
  const auto where = b.mux->local_endpoint();
  auto r = run(relay_dial_peer(a.ep, where, expected, 6s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "en 127.0.0.1:" + std::to_string(where.port()) + " hay otro aparato");
  auto accepted = b.ep->accept(sync::Clock::now() + kEventDeadline).value();
  auto info = accepted->wait_closed(sync::Clock::now() + kEventDeadline);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->code, 1u);
  EXPECT_EQ(info->reason, "wrong peer");
}

TEST_F(Dials, ATimeOutSaysNoContesta) {
  Node a(io);
  // Bound, but no endpoint reads from it: the packets arrive and get no answer. The key passed to
  // the dial therefore plays no part.
  auto silent = Mux::bind(io.executor(), ep("127.0.0.1", 0)).value();
  ManualAsyncClock clock;
  auto f = asio::co_spawn(io.executor(), relay_dial_peer(a.ep, silent->local_endpoint(), a.id.public_key, 6s, clock),
                          asio::use_future);
  // Wait until the dial sleeps on the clock, then let the six seconds pass.
  const auto end = std::chrono::steady_clock::now() + kEventDeadline;
  while (clock.sleepers() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  clock.advance(6s);
  ASSERT_EQ(f.wait_for(kEventDeadline), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "127.0.0.1:" + std::to_string(silent->local_endpoint().port()) + " no contesta");
}

TEST_F(Dials, AFailedChannelDialRemovesItsRoute) {
  Node a(io);
  // Nothing takes from this queue or delivers back to the Mux, so the handshake cannot advance and
  // the dial ends by its time-out.
  auto [queue, sender] = make_datagram_queue(64);
  ManualAsyncClock clock;
  auto f = asio::co_spawn(io.executor(), relay_session_channel(0ms, a.mux, sender, 77, a.ep, a.id.public_key, clock),
                          asio::use_future);
  const auto end = std::chrono::steady_clock::now() + kEventDeadline;
  while (clock.sleepers() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  // The dial's packets went into the relay connection's queue.
  EXPECT_GT(queue->size(), 0u);
  clock.advance(10s);
  ASSERT_EQ(f.wait_for(kEventDeadline), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "240.0.0.1:443 no contesta");
  // The route is gone: the same channel gets a new address.
  EXPECT_EQ(a.mux->register_channel(77, sender), ep("240.0.0.2", 443));
}

TEST_F(Dials, PunchingSendsProbesEvery100msForTheWindow) {
  auto mux = Mux::bind(io.executor(), ep("127.0.0.1", 0)).value();
  auto target = Mux::bind(io.executor(), ep("127.0.0.1", 0)).value();
  ManualAsyncClock clock;
  std::vector<UdpEndpoint> cands{target->local_endpoint()};
  auto f = asio::co_spawn(io.executor(), punch_task(cands, 500ms, mux, 7, clock), asio::use_future);
  const auto end = std::chrono::steady_clock::now() + kEventDeadline;
  while (f.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < end) {
    // Jumps straight to the next sleep's end, so the task sees exact times and the 4.5 s pass
    // without real waiting.
    if (auto wake = clock.next_wake()) clock.advance_to(*wake);
    std::this_thread::yield();
  }
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(f.get(), 40u);  // 4 s of passes 100 ms apart
  // The 500 ms delay plus 40 passes of 100 ms. With one candidate, 40 passes also make 40 probes.
  EXPECT_EQ(clock.now_ms(), 4'500);
  // The probes arrived: 9 bytes each, not QUIC (no 0x40 bit).
  std::uint8_t buf[64];
  // Read from the raw socket because Mux::receive would drop a probe. The last byte is 7, the low
  // end of the number given to punch_task.
  const ssize_t n = ::recv(target->inner().native_handle(), buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_EQ(n, 9);
  EXPECT_EQ(buf[0], 0x22);
  EXPECT_EQ(buf[8], 7);
  // An empty list ends right after the delay.
  auto none = asio::co_spawn(io.executor(), punch_task({}, 0ms, mux, 7, clock), asio::use_future);
  ASSERT_EQ(none.wait_for(kEventDeadline), std::future_status::ready);
  EXPECT_EQ(none.get(), 0u);
}

// Two clocks are at work: mono feeds the idle times of the routes, while the manual clock paces
// the task. Moving them apart shows that a route past its limit stays until the next pass is due.
TEST(RelayChannelPruneTask, EveryThirtySecondsDropsRoutesIdleForMoreThan120) {
  asio::io_context ctx;
  auto mux = Mux::bind(ctx.get_executor(), ep("127.0.0.1", 0)).value();
  std::int64_t mono = 1'000'000;
  ScopedClock pinned({}, [&] { return mono; });
  ManualAsyncClock clock;
  auto [queue, sender] = make_datagram_queue(4);
  const auto stale = mux->register_channel(1, sender);
  mono += 100'000;
  const auto recent = mux->register_channel(2, sender);
  asio::co_spawn(ctx, relay_channel_prune_task(mux, clock), asio::detached);
  ctx.poll();
  mono += 21'000;  // stale: 121 s idle; recent: 21 s
  clock.advance(29s);
  // poll() returns at once on a context that has stopped, so it is restarted before each further
  // step.
  ctx.restart();
  ctx.poll();
  // This check does not disturb the case: finding a live route leaves its last_used alone, so it
  // is still 121 s idle when the pass at 30 s comes.
  EXPECT_EQ(mux->register_channel(1, sender), stale);  // not yet: no prune before 30 s
  clock.advance(1s);
  ctx.restart();
  ctx.poll();
  // The first route went; registering its channel again gives a new address.
  EXPECT_NE(mux->register_channel(1, sender), stale);
  // Idle for 21 s, below the limit, so the same pass left it and its address stands.
  EXPECT_EQ(mux->register_channel(2, sender), recent);
}

}  // namespace
}  // namespace zu::net
