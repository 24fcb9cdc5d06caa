// The multiplexer on a real UDP socket: virtual addresses, relay routes keyed
// by relay connection, the receive order and the STUN diversion, pruning.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "zu/clock.hpp"
#include "zu/executor.hpp"
#include "zu/net/quic/mux.hpp"

namespace zu::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

UdpEndpoint ep(const char* ip, std::uint16_t port) { return UdpEndpoint(asio::ip::make_address(ip), port); }

class MuxTest : public ::testing::Test {
 protected:
  IoContext io{1};
  std::shared_ptr<Mux> mux = Mux::bind(io.executor(), ep("127.0.0.1", 0)).value();
  // A plain socket for traffic from outside.
  std::shared_ptr<Mux> peer = Mux::bind(io.executor(), ep("127.0.0.1", 0)).value();

  std::expected<std::size_t, std::error_code> receive(std::vector<Bytes>& bufs, std::vector<RecvMeta>& metas,
                                                      std::function<void()> waker = {}) {
    std::vector<std::span<std::uint8_t>> spans(bufs.begin(), bufs.end());
    return mux->receive(spans, metas, std::move(waker));
  }
  // Receives until something comes (the socket is non-blocking).
  std::size_t receive_some(std::vector<Bytes>& bufs, std::vector<RecvMeta>& metas) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      auto n = receive(bufs, metas);
      if (n) return *n;
      std::this_thread::sleep_for(1ms);
    }
    return 0;
  }
  void send_from_peer(const Bytes& b) {
    ASSERT_FALSE(peer->send(Transmit{mux->local_endpoint(), b, 0, 0}));
  }
};

TEST(VirtualAddress, Recognition) {
  EXPECT_TRUE(is_virtual_address(ep("240.0.0.1", 443)));
  EXPECT_TRUE(is_virtual_address(ep("254.3.2.1", 1)));
  EXPECT_TRUE(is_virtual_address(ep("::ffff:240.0.0.9", 443)));
  EXPECT_FALSE(is_virtual_address(ep("255.255.255.255", 443)));
  EXPECT_FALSE(is_virtual_address(ep("239.255.255.255", 443)));
  EXPECT_FALSE(is_virtual_address(ep("::1", 443)));
  EXPECT_EQ(virtual_address(1), ep("240.0.0.1", 443));
  EXPECT_EQ(virtual_address(0x10000000), ep("240.0.0.1", 443));  // n = 0 becomes 1
  EXPECT_EQ(virtual_address(0x0FFFFFFF), ep("255.255.255.255", 443));
}

TEST_F(MuxTest, ChannelsGetAddressesInOrderAndKeepTheirFirstSender) {
  auto [q1, s1] = make_datagram_queue(16);
  auto [q2, s2] = make_datagram_queue(16);
  EXPECT_EQ(mux->register_channel(5, s1), ep("240.0.0.1", 443));
  EXPECT_EQ(mux->register_channel(6, s1), ep("240.0.0.2", 443));
  EXPECT_EQ(mux->register_channel(5, s1), ep("240.0.0.1", 443));
  // The same channel id from another relay connection is another route.
  EXPECT_EQ(mux->register_channel(5, s2), ep("240.0.0.3", 443));
  const Bytes payload{0x40, 1, 2};
  EXPECT_FALSE(mux->send(Transmit{ep("240.0.0.3", 443), payload, 0, 0}));
  EXPECT_EQ(q1->size(), 0u);
  EXPECT_EQ(q2->size(), 1u);
}

TEST_F(MuxTest, ADeadSenderIsReplacedOnReRegistration) {
  auto [q1, s1] = make_datagram_queue(16);
  const auto a = mux->register_channel(5, s1);
  q1->close();  // the relay connection went away
  auto replacement = s1;
  auto [q2, s2] = make_datagram_queue(16);
  (void)q2;
  EXPECT_EQ(mux->register_channel(5, replacement), a);
  // A new relay connection gets a new address, never the old route.
  EXPECT_NE(mux->register_channel(5, s2), a);
}

TEST_F(MuxTest, SegmentedTransmitBecomesOneEntryPerSegment) {
  auto [q, s] = make_datagram_queue(16);
  const auto a = mux->register_channel(9, s);
  Bytes three(2'500, 0x41);
  EXPECT_FALSE(mux->send(Transmit{a, three, 1'000, 0}));
  ASSERT_EQ(q->size(), 3u);
  for (std::size_t want : {1'000u, 1'000u, 500u}) {
    auto e = q->try_pop().value();
    EXPECT_EQ(e.first, 9u);
    EXPECT_EQ(e.second.size(), want);
  }
}

TEST_F(MuxTest, VirtualDestinationsWithoutRoutesAreDroppedSilently) {
  EXPECT_FALSE(mux->send(Transmit{ep("240.0.0.9", 443), Bytes{0x40}, 0, 0}));
  auto [q, s] = make_datagram_queue(16);
  mux->register_channel(1, s);
  EXPECT_FALSE(mux->send(Transmit{ep("::ffff:240.0.0.1", 443), Bytes{0x40}, 0, 0}));
  EXPECT_EQ(q->size(), 0u);
  // The broadcast address is no relay route: it goes to the socket.
  EXPECT_TRUE(mux->send(Transmit{ep("255.255.255.255", 443), Bytes{0x40}, 0, 0}));  // no SO_BROADCAST
}

TEST_F(MuxTest, RelayDatagramsComeFirstAndAreCutToTheBuffer) {
  auto [q, s] = make_datagram_queue(16);
  (void)q;
  const auto a = mux->register_channel(3, s);
  send_from_peer(Bytes(100, 0x40));  // waiting on the socket
  mux->deliver_datagram(s.link(), 3, Bytes(1'500, 0x41));
  std::vector<Bytes> bufs(4, Bytes(1'200));
  std::vector<RecvMeta> metas(4);
  auto n = receive(bufs, metas);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(metas[0].source, a);
  EXPECT_EQ(metas[0].len, 1'200u);
  EXPECT_EQ(metas[0].stride, 1'200u);
  // Then the socket.
  EXPECT_EQ(receive_some(bufs, metas), 1u);
  EXPECT_EQ(metas[0].source, peer->local_endpoint());
}

TEST_F(MuxTest, DeliveryLimitsAndWakeUps) {
  auto [q, s] = make_datagram_queue(16);
  (void)q;
  mux->register_channel(3, s);
  int woken = 0;
  std::vector<Bytes> bufs(1, Bytes(64));
  std::vector<RecvMeta> metas(1);
  ASSERT_FALSE(receive(bufs, metas, [&] { ++woken; }));  // nothing there: the waker is kept
  mux->deliver_datagram(s.link(), 99, Bytes{1});          // unknown channel: dropped, nobody woken
  EXPECT_EQ(woken, 0);
  EXPECT_EQ(mux->relay_queued(), 0u);
  for (std::size_t i = 0; i < kRelayQueueLimit; ++i) mux->deliver_datagram(s.link(), 3, Bytes{0x40});
  EXPECT_EQ(woken, 1);  // taken out by the first delivery
  mux->deliver_datagram(s.link(), 3, Bytes{0x40});
  EXPECT_EQ(mux->relay_queued(), kRelayQueueLimit);
}

// Large datagrams from a relay fill the queue's bytes long before its count:
// what waits for the driver stays bounded in memory.
TEST_F(MuxTest, DatagramsFromRelaysAreBoundedInBytes) {
  auto [q, s] = make_datagram_queue(16);
  (void)q;
  mux->register_channel(3, s);
  constexpr std::size_t kLarge = 65'536;
  for (std::size_t i = 0; i < 1'000; ++i) mux->deliver_datagram(s.link(), 3, Bytes(kLarge, 0x40));
  EXPECT_EQ(mux->relay_queued(), kRelayQueueBytes / kLarge);
  // Reading one makes room for one more.
  std::vector<Bytes> bufs(1, Bytes(kLarge));
  std::vector<RecvMeta> metas(1);
  ASSERT_TRUE(receive(bufs, metas, [] {}));
  mux->deliver_datagram(s.link(), 3, Bytes(kLarge, 0x40));
  EXPECT_EQ(mux->relay_queued(), kRelayQueueBytes / kLarge);
}

// A relay connection's queue is bounded in bytes as well as in entries:
// oversize datagrams stop it long before its count does, taking one makes
// room for one more, and small ones are bounded by the count.
TEST(DatagramQueueBounds, InBytesAndInEntries) {
  struct Case {
    const char* name;
    std::size_t entries, bytes, datagram, fit;
  };
  const Case cases[] = {
      {"default bytes, 64 KiB datagrams", 512, kDatagramQueueBytes, 65'536, kDatagramQueueBytes / 65'536},
      {"default bytes, full-size packets", 512, kDatagramQueueBytes, 1'452, 512},
      {"a byte bound that is not a multiple", 100, 1'000, 300, 3},
  };
  for (const auto& c : cases) {
    auto [q, s] = make_datagram_queue(c.entries, c.bytes);
    std::size_t taken = 0;
    while (taken <= c.entries && s.try_send(1, Bytes(c.datagram, 0x17))) ++taken;
    EXPECT_EQ(taken, c.fit) << c.name;
    EXPECT_EQ(q->size(), c.fit) << c.name;
    ASSERT_TRUE(q->try_pop()) << c.name;
    EXPECT_TRUE(s.try_send(1, Bytes(c.datagram, 0x17))) << c.name;
    EXPECT_FALSE(s.try_send(1, Bytes(c.datagram, 0x17))) << c.name;
  }
}

TEST_F(MuxTest, StunRepliesAreDivertedAndQuicPacketsMovedDown) {
  Bytes stun(20, 0);
  stun[0] = 0x01;
  stun[1] = 0x01;
  for (int i = 0; i < 12; ++i) stun[8 + i] = static_cast<std::uint8_t>(i + 1);
  StunTransactionId id{};
  std::copy(stun.begin() + 8, stun.end(), id.begin());
  int claimed = 0;
  mux->stun_insert(id, [&](std::span<const std::uint8_t> seg) {
    ++claimed;
    return seg.size() == 20;
  });
  send_from_peer(stun);
  send_from_peer(Bytes(30, 0x41));
  send_from_peer(Bytes(40, 0x42));
  std::vector<Bytes> bufs(8, Bytes(1'500));
  std::vector<RecvMeta> metas(8);
  std::size_t got = 0;
  while (got < 2) got += receive_some(bufs, metas) ? 2 : 0;
  EXPECT_EQ(metas[0].len, 30u);
  EXPECT_EQ(metas[1].len, 40u);
  EXPECT_EQ(bufs[0][0], 0x41);
  EXPECT_EQ(bufs[1][0], 0x42);
  EXPECT_EQ(claimed, 1);
  EXPECT_EQ(mux->stun_pending(), 0u);
}

TEST_F(MuxTest, PruningKeepsRoutesUsedWithinTheLimit) {
  std::int64_t now = 1'000'000;
  ScopedClock clock({}, [&] { return now; });
  auto [q, s] = make_datagram_queue(16);
  const auto old_route = mux->register_channel(1, s);
  now += 21;
  const auto fresh = mux->register_channel(2, s);
  now += 20;
  // Used 41 ms and exactly 20 ms ago: only the first goes.
  EXPECT_EQ(mux->prune_idle_channels(20ms), 1u);
  EXPECT_FALSE(mux->send(Transmit{old_route, Bytes{0x40}, 0, 0}));
  EXPECT_FALSE(mux->send(Transmit{fresh, Bytes{0x40}, 0, 0}));
  EXPECT_EQ(q->size(), 1u);
  mux->remove_channel(fresh);
  EXPECT_EQ(mux->prune_idle_channels(0ms), 0u);
}

}  // namespace
}  // namespace zu::net
