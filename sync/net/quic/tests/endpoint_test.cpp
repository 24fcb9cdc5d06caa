// Two real endpoints on loopback (and over relay channels between two Muxes):
// keys, closes, the exporter, limits and tuning, and a lossy datagram path.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "tls.hpp"
#include "zu/crypto.hpp"
#include "zu/executor.hpp"
#include "zu/fd.hpp"
#include "zu/net/peer_verify.hpp"
#include "zu/net/identity.hpp"
#include "zu/net/quic/endpoint.hpp"
#include "zu/testing/executor.hpp"
#include "zu/testing/netns.hpp"
#include "zu/testing/process.hpp"

namespace zu::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zu::testing::eventually;
using zu::testing::kEventDeadline;

sync::Deadline soon() { return sync::Clock::now() + kEventDeadline; }

struct Node {
  DeviceIdentity id = generate_device_identity().value();
  std::shared_ptr<Mux> mux;
  std::shared_ptr<QuicEndpoint> ep;

  Node(IoContext& io, IncomingLimits limits = {}, std::chrono::milliseconds server_idle = 10s) {
    start(io, 0, limits, server_idle, 10s);
  }
  // On an address of this host's (in a namespace of the test's).
  Node(IoContext& io, std::string_view address) { start(io, 0, {}, 10s, 10s, address); }
  // This device again (same identity) on a given port, idle time-outs both
  // ways; without an endpoint (ep empty) while that port is still taken.
  Node(IoContext& io, DeviceIdentity identity, std::uint16_t port, std::chrono::milliseconds idle)
      : id(std::move(identity)) {
    start(io, port, {}, idle, idle);
  }
  void start(IoContext& io, std::uint16_t port, IncomingLimits limits, std::chrono::milliseconds server_idle,
             std::chrono::milliseconds client_idle, std::string_view address = "127.0.0.1") {
    auto bound = bind_udp_socket(io.executor(), UdpEndpoint(asio::ip::make_address(address), port));
    if (!bound && port != 0) return;
    mux = bound.value();
    ep = start_quic_endpoint(io.executor(), mux, quic_server_config(id, kPeerAlpn, 2s, server_idle, limits).value())
             .value();
    ep->set_default_client_config(quic_client_config(id, kPeerAlpn, 2s, client_idle).value());
  }
  UdpEndpoint address() const { return mux->local_endpoint(); }
};

Result<std::pair<std::shared_ptr<QuicConnection>, PublicKey32>> dial(IoContext& io, Node& from, UdpEndpoint to) {
  auto f = asio::co_spawn(io.executor(), transport_connect_peer(from.ep, to), asio::use_future);
  if (f.wait_for(kEventDeadline) != std::future_status::ready) return fail("dial hung");
  return f.get();
}

class Endpoints : public ::testing::Test {
 protected:
  IoContext io{2};
  void SetUp() override { io.start(); }
  void TearDown() override { io.join(); }
};

TEST_F(Endpoints, EachSideLearnsThePeersKeyAndTheExporterAgrees) {
  Node a(io), b(io);
  auto dialled = dial(io, a, b.address());
  ASSERT_TRUE(dialled) << dialled.error().text();
  EXPECT_EQ(dialled->second, b.id.public_key);

  auto accepted = b.ep->accept(soon());
  ASSERT_TRUE(accepted) << accepted.error().text();
  auto peer = connection_peer_key(*accepted);
  ASSERT_TRUE(peer) << peer.error().text();
  EXPECT_EQ(peer->second, a.id.public_key);

  const std::string jk(64, 'a'), hk(64, 'b');
  auto ca = pair_transcript_context(*dialled->first, jk, hk);
  auto cb = pair_transcript_context(*peer->first, jk, hk);
  ASSERT_TRUE(ca && cb);
  EXPECT_EQ(*ca, *cb);
  // The joiner-first order is part of the context.
  EXPECT_NE(*ca, pair_transcript_context(*peer->first, hk, jk).value());
  // Another connection between the same devices exports other bytes.
  auto again = dial(io, a, b.address());
  ASSERT_TRUE(again);
  EXPECT_NE(*ca, pair_transcript_context(*again->first, jk, hk).value());
}

TEST_F(Endpoints, AnUnexpectedKeyIsClosedWithWrongPeer) {
  Node a(io), b(io);
  auto dialled = dial(io, a, b.address());
  ASSERT_TRUE(dialled);
  auto accepted = b.ep->accept(soon()).value();
  PublicKey32 expected = b.id.public_key;
  expected[0] ^= 1;
  ASSERT_NE(dialled->second, expected);
  dialled->first->close(1, "wrong peer");
  auto info = accepted->wait_closed(soon());
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->application);
  EXPECT_EQ(info->code, 1u);
  EXPECT_EQ(info->reason, "wrong peer");
}

TEST_F(Endpoints, ReleasingTheLastHandleClosesTheConnection) {
  Node a(io), b(io);
  auto dialled = dial(io, a, b.address()).value();
  auto accepted = b.ep->accept(soon()).value();
  dialled.first.reset();
  auto info = accepted->wait_closed(soon());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->code, 0u);
}

// The check in the handshake is what refuses a key: with a relay's pin that
// does not match, the same peer that passes above fails the handshake.
TEST_F(Endpoints, TheCertificateCheckIsTheGate) {
  Node a(io), b(io);
  const auto pin = crypto::sha256(std::span<const std::uint8_t>(b.id.public_key));
  for (bool right : {false, true}) {
    auto want = pin;
    if (!right) want[0] ^= 1;
    QuicClientConfig cfg = quic_client_config(a.id, kPeerAlpn, 2s, 10s).value();
    cfg.tls = make_tls_setup(a.id, kPeerAlpn, [want](std::span<const std::uint8_t> der) {
                return PinnedRelay(KeyHolder{}, want).check_certificate(der);
              }).value();
    a.ep->set_default_client_config(cfg);
    auto r = dial(io, a, b.address());
    if (right) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->second, b.id.public_key);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "conectar: el relevo no tiene la llave esperada");
    }
  }
}

TEST_F(Endpoints, StreamLimitBeforeAndAfterTuning) {
  Node a(io), b(io);
  auto client = dial(io, a, b.address()).value().first;
  auto server = b.ep->accept(soon()).value();
  // The accepting side lets the dialler open one stream and no more.
  auto first = client->open_stream(soon());
  ASSERT_TRUE(first);
  EXPECT_EQ(client->streams_bidi_left(), 0u);
  EXPECT_FALSE(client->open_stream(sync::Clock::now() + 200ms));

  tune_peer_connection(*server);
  std::vector<std::unique_ptr<QuicStream>> more;
  for (int i = 0; i < 255; ++i) {
    auto s = client->open_stream(soon());
    ASSERT_TRUE(s) << i << ": " << s.error().text();
    more.push_back(std::move(*s));
  }
  EXPECT_EQ(more.size(), 255u);
  EXPECT_EQ(client->streams_bidi_left(), 0u);
}

// The limit bounds the streams open at once: finished ones give their place
// back, so a long connection opens far more than 256 over its life.
TEST_F(Endpoints, FinishedStreamsGiveTheirPlaceBack) {
  Node a(io), b(io);
  auto client = dial(io, a, b.address()).value().first;
  auto server = b.ep->accept(soon()).value();
  tune_peer_connection(*server);
  for (int i = 0; i < 600; ++i) {
    auto out = client->open_stream(soon());
    ASSERT_TRUE(out) << i << ": " << out.error().text();
    const std::uint8_t byte[1] = {static_cast<std::uint8_t>(i)};
    ASSERT_TRUE((*out)->write_all(byte, soon()).ok());
    ASSERT_TRUE((*out)->finish(soon()).ok());
    auto in = server->accept_stream(soon());
    ASSERT_TRUE(in) << i;
    std::uint8_t got[1] = {0};
    ASSERT_TRUE((*in)->read_exact(got, soon()).ok());
    EXPECT_EQ(got[0], byte[0]);
    ASSERT_TRUE((*in)->finish(soon()).ok());
    std::uint8_t end[1];
    EXPECT_EQ((*out)->read_exact(end, soon()).kind, sync::Io::Kind::End) << i;
  }
}

TEST_F(Endpoints, ReceiveWindowBeforeAndAfterTuning) {
  Node a(io), b(io);
  auto client = dial(io, a, b.address()).value().first;
  auto server = b.ep->accept(soon()).value();
  auto out = client->open_stream(soon()).value();
  // 64 KiB of connection window: a write of 1 MiB gets that far while nothing is read.
  std::vector<std::uint8_t> data(1 << 20, 0x5a);
  ASSERT_TRUE(out->write_all(data, soon()).ok());
  auto in = server->accept_stream(soon()).value();
  // Nothing is read: the sender stops at the 64 KiB the window grants.
  ASSERT_TRUE(eventually([&] { return in->buffered() == 65'536 && client->send_credit_left() == 0; }));
  EXPECT_EQ(in->buffered(), 65'536u);
  // Raised, the rest flows without a read.
  tune_peer_connection(*server);
  ASSERT_TRUE(eventually([&] { return in->buffered() == data.size(); }));
  std::vector<std::uint8_t> got(data.size());
  ASSERT_TRUE(in->read_exact(got, soon()).ok());
  EXPECT_TRUE(got == data);
}

// Relays UDP between a client and a server port and can fall silent both
// ways, as a host does when the peer's process dies without a word.
struct UdpRelay {
  zu::UniqueFd fd;
  sockaddr_in server{};
  std::atomic<bool> silent{false}, stop{false};
  std::thread thread;

  // Datagrams longer than `largest` are dropped without a word, as a link
  // with a smaller MTU further along a path drops them.
  explicit UdpRelay(std::uint16_t server_port, std::size_t largest = 65'536) {
    fd = zu::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server = me;
    server.sin_port = htons(server_port);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    thread = std::thread([this, largest] {
      sockaddr_in client{};
      std::vector<std::uint8_t> buf(65'536);
      while (!stop) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;  // a bounded wait, so stop is seen
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n = ::recvfrom(fd.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0 || silent || static_cast<std::size_t>(n) > largest) continue;
        const bool from_server = from.sin_port == server.sin_port;
        if (!from_server) client = from;
        const sockaddr_in& to = from_server ? client : server;
        ::sendto(fd.get(), buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
      }
    });
  }
  UdpEndpoint address() const {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&me), &len);
    return UdpEndpoint(asio::ip::make_address("127.0.0.1"), ntohs(me.sin_port));
  }
  ~UdpRelay() {
    stop = true;
    thread.join();
  }
};

// Writes `size` random bytes from a to b (through `via`, when given) on one
// stream of a new, tuned connection and reads them whole at b; the sender's
// counters, none when the bytes did not arrive intact.
std::optional<QuicConnection::Counters> send_whole(IoContext& io, Node& a, Node& b, std::size_t size,
                                                   std::optional<UdpEndpoint> via = std::nullopt) {
  auto client = dial(io, a, via.value_or(b.address())).value().first;
  auto server = b.ep->accept(soon()).value();
  tune_peer_connection(*server);
  tune_peer_connection(*client);
  std::vector<std::uint8_t> data(size);
  std::mt19937 rng(7);
  for (auto& v : data) v = static_cast<std::uint8_t>(rng());
  auto out = client->open_stream(soon()).value();
  if (!out->write_all(data, soon()).ok() || !out->finish(soon()).ok()) return std::nullopt;
  auto in = server->accept_stream(soon()).value();
  std::vector<std::uint8_t> got(data.size());
  if (!in->read_exact(got, soon()).ok() || got != data) return std::nullopt;
  return client->counters();
}

// A reply queued whole (as a chunk holder writes one) leaves in bursts of
// several send quanta: every batch handed to the socket must be one it takes,
// or whole bursts are lost and sent again at a fraction of the path's rate.
TEST_F(Endpoints, ALargeReplyLeavesInBurstsTheSocketTakes) {
  Node a(io), b(io);
  // Over a path of a usual link's MTU: packets of loopback's size would each
  // be a send of their own.
  UdpRelay path(b.address().port(), 1'500);
  const auto counters = send_whole(io, a, b, 24 << 20, path.address());
  ASSERT_TRUE(counters) << "the reply did not arrive intact";
  EXPECT_EQ(counters->lost, 0u);
  EXPECT_LE(counters->packet_size, 1'452u);
  // Fewer sends than packets: the bursts went out in batches.
  EXPECT_LT(counters->send_calls * 4, counters->packets_sent);
}

// Where packets wait in a queue below the socket (a rate-limited link), a
// burst fills the socket's send buffer long before the link takes it. Those
// sends wait for room: dropped, each full buffer would be a loss, a resend
// and a smaller congestion window.
TEST_F(Endpoints, ABurstLargerThanTheSocketBufferWaitsForRoomAndLosesNothing) {
  auto ns = zu::testing::NetNamespace::create("sndbuf");
  if (!ns) GTEST_SKIP() << zu::testing::NetNamespace::unavailable_reason();
  // Loopback at a link's pace, with a queue deep enough to lose nothing itself.
  auto tc = zu::testing::run_process({"/usr/sbin/tc", "-n", ns->name(), "qdisc", "add", "dev", "lo", "root", "tbf",
                                      "rate", "400mbit", "burst", "64kb", "latency", "2s"});
  if (!tc.ok()) GTEST_SKIP() << "no traffic shaping here: " << tc.describe();
  auto a = ns->run_in([&] { return std::make_unique<Node>(io); });
  auto b = ns->run_in([&] { return std::make_unique<Node>(io); });
  const int small = 32 * 1024;
  ASSERT_EQ(::setsockopt(a->mux->inner().native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const auto counters = send_whole(io, *a, *b, 16 << 20);
  ASSERT_TRUE(counters) << "the stream did not arrive intact";
  EXPECT_EQ(counters->lost, 0u);
  // The burst did meet a full buffer: the case above was exercised.
  EXPECT_GT(counters->waited, 0u);
}

// Loopback takes packets of up to 64 KiB, and the connection grows to them
// once a probe of that size is acknowledged. Where a link further along takes
// less, the probes of the larger sizes are lost and the connection keeps to
// what did arrive: the stream still arrives whole.
TEST_F(Endpoints, PacketsGrowToWhatThePathProvesItCarries) {
  struct Case {
    std::size_t link;  // largest datagram the path passes
    std::uint64_t least, most;  // the packet size the sender settles on
  } cases[] = {
      {65'536, 60'000, 65'507},
      {1'500, 1'300, 1'452},
      {1'200, 1'200, 1'200},  // only the handshake's size gets through
  };
  for (const auto& c : cases) {
    Node a(io), b(io);
    UdpRelay path(b.address().port(), c.link);
    // Enough bytes that the search settles while they go, also when a loaded
    // machine makes each lost probe take longer to be noticed.
    const auto counters = send_whole(io, a, b, 16 << 20, path.address());
    ASSERT_TRUE(counters) << c.link << ": the stream did not arrive intact";
    EXPECT_GE(counters->packet_size, c.least) << c.link;
    EXPECT_LE(counters->packet_size, c.most) << c.link;
  }
}

// The veth device in a namespace of the test's (link() makes one).
std::string veth_in(const zu::testing::NetNamespace& ns) {
  auto r = zu::testing::run_process({"/usr/sbin/ip", "-n", ns.name(), "-o", "link", "show", "type", "veth"});
  if (!r.ok()) return {};
  // "7: va123x0@if6: <...": the name runs to the '@'.
  const auto colon = r.out.find(": ");
  const auto at = r.out.find('@');
  return colon == std::string::npos || at == std::string::npos || at < colon ? std::string{}
                                                                              : r.out.substr(colon + 2, at - colon - 2);
}

// Two hosts on a link of jumbo frames: the packets grow to what the link
// takes. Where only the sender's end is set for them (the other end drops a
// frame past 1,500 bytes), the large probe is lost and the packets stay at a
// usual link's size; the stream arrives whole either way.
TEST_F(Endpoints, OnAJumboFrameLinkPacketsGrowOnlyWhereBothEndsTakeThem) {
  struct Case {
    int sender_mtu, receiver_mtu;
    std::uint64_t least, most;
  } cases[] = {
      {9'000, 9'000, 8'000, 8'972},
      {9'000, 1'500, 1'300, 1'452},
  };
  int net = 61;
  for (const auto& c : cases) {
    auto na = zu::testing::NetNamespace::create("jumboa");
    auto nb = zu::testing::NetNamespace::create("jumbob");
    if (!na || !nb) GTEST_SKIP() << zu::testing::NetNamespace::unavailable_reason();
    ASSERT_TRUE(zu::testing::NetNamespace::link(*na, *nb, net));
    for (auto [ns, mtu] : {std::pair{&*na, c.sender_mtu}, std::pair{&*nb, c.receiver_mtu}}) {
      const std::string dev = veth_in(*ns);
      ASSERT_FALSE(dev.empty());
      auto set = zu::testing::run_process(
          {"/usr/sbin/ip", "-n", ns->name(), "link", "set", "dev", dev, "mtu", std::to_string(mtu)});
      ASSERT_TRUE(set.ok()) << set.describe();
    }
    const std::string prefix = "10." + std::to_string(net) + ".0.";
    auto a = na->run_in([&] { return std::make_unique<Node>(io, prefix + "1"); });
    auto b = nb->run_in([&] { return std::make_unique<Node>(io, prefix + "2"); });
    const auto counters = send_whole(io, *a, *b, 4 << 20);
    ASSERT_TRUE(counters) << c.sender_mtu << "/" << c.receiver_mtu << ": the stream did not arrive intact";
    EXPECT_GE(counters->packet_size, c.least) << c.sender_mtu << "/" << c.receiver_mtu;
    EXPECT_LE(counters->packet_size, c.most) << c.sender_mtu << "/" << c.receiver_mtu;
    ++net;
  }
}

// A peer that restarts (same identity, same port) answers the old
// connection's packets with a stateless reset: that connection ends at once,
// not after its ten-minute idle time-out, and a new dial reaches the peer.
TEST_F(Endpoints, APeerThatRestartedResetsTheOldConnectionAndIsReachedAgainAtOnce) {
  constexpr auto kLongIdle = std::chrono::milliseconds(10min);
  Node a(io, generate_device_identity().value(), 0, kLongIdle);
  auto b = std::make_unique<Node>(io, generate_device_identity().value(), 0, kLongIdle);
  const DeviceIdentity b_id = b->id;
  const std::uint16_t port = b->address().port();
  UdpRelay relay(port);
  auto old = dial(io, a, relay.address());
  ASSERT_TRUE(old) << old.error().text();
  // Held: a released handle would close the connection.
  auto accepted = b->ep->accept(soon()).value();

  // B's process dies: nothing it says reaches A, its port comes free.
  relay.silent = true;
  accepted.reset();
  b.reset();
  // The old socket closes once the endpoint's last handler has let it go.
  ASSERT_TRUE(eventually([&] {
    b = std::make_unique<Node>(io, b_id, port, kLongIdle);
    return b->ep != nullptr;
  }));
  relay.silent = false;

  auto info = old->first->wait_closed(soon());
  ASSERT_TRUE(info) << "the old connection is still open";
  EXPECT_EQ(info->error, "el otro lado se reinició");
  auto again = dial(io, a, relay.address());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->second, b_id.public_key);
  EXPECT_TRUE(b->ep->accept(soon()));
}

// Replies written at once on several streams leave in the order their
// streams were opened, each whole before the next: with room for one and a
// half replies in the asker's window (and nothing read), the first arrives
// whole, the second in part, and the last not at all; shared out in turns,
// each would hold a quarter of the window.
TEST_F(Endpoints, RepliesLeaveOneAfterAnotherInTheOrderOfTheirStreams) {
  Node a(io), b(io);
  auto asker = dial(io, a, b.address()).value().first;
  auto holder = b.ep->accept(soon()).value();
  tune_peer_connection(*holder);
  constexpr std::size_t kReply = 4 << 20;
  asker->raise_limits(kReply * 3 / 2, 256);
  constexpr int kStreams = 4;
  std::vector<std::unique_ptr<QuicStream>> asked, answering;
  const std::uint8_t request[1] = {1};
  for (int i = 0; i < kStreams; ++i) {
    asked.push_back(asker->open_stream(soon()).value());
    ASSERT_TRUE(asked.back()->write_all(request, soon()).ok());
    answering.push_back(holder->accept_stream(soon()).value());
    std::uint8_t got[1];
    ASSERT_TRUE(answering.back()->read_exact(got, soon()).ok());
  }
  std::vector<std::uint8_t> reply(kReply);
  std::mt19937 rng(3);
  for (auto& v : reply) v = static_cast<std::uint8_t>(rng());
  for (auto& out : answering) {
    ASSERT_TRUE(out->write_all(reply, soon()).ok());
    ASSERT_TRUE(out->finish(soon()).ok());
  }
  const auto arrived = [&] {
    std::size_t n = 0;
    for (const auto& in : asked) n += in->buffered();
    return n;
  };
  ASSERT_TRUE(eventually([&] { return arrived() >= kReply * 3 / 2 - (64 << 10); }));
  // In stream order: a reply has begun only once every earlier one is whole.
  // The library may grow the window past what was granted when credit comes
  // back quickly, so how far the later replies got varies; the order does
  // not. Read from the last: bytes seen there mean every earlier reply was
  // whole already, and stays so.
  bool begun = false;
  for (auto it = asked.rbegin(); it != asked.rend(); ++it) {
    const std::size_t got = (*it)->buffered();
    if (begun) {
      EXPECT_EQ(got, kReply) << "a later reply began before this one was whole";
    }
    begun = begun || got > 0;
  }
  EXPECT_EQ(asked.front()->buffered(), kReply);
  EXPECT_LT(arrived(), kReply * kStreams);  // the window still holds the rest back
  // Reading lets the rest through, each reply whole.
  std::vector<std::uint8_t> got(kReply);
  for (auto& in : asked) {
    ASSERT_TRUE(in->read_exact(got, soon()).ok());
    EXPECT_TRUE(got == reply);
  }
}

// A reader that waits has the bytes land in its own buffer. What it got
// before its deadline is counted, bytes past its buffer wait for the next
// read in order, and a read larger than the untuned 64 KiB window still
// completes: the bytes that landed give their credit back.
TEST_F(Endpoints, AWaitingReadTakesWhatLandsAndLeavesTheRestInOrder) {
  Node a(io), b(io);
  auto client = dial(io, a, b.address()).value().first;
  auto server = b.ep->accept(soon()).value();
  auto out = client->open_stream(soon()).value();
  std::mt19937 rng(5);
  const auto random_bytes = [&](std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (auto& x : v) x = static_cast<std::uint8_t>(rng());
    return v;
  };
  const auto first = random_bytes(40'000), second = random_bytes(3 << 20), third = random_bytes(1 << 20);
  ASSERT_TRUE(out->write_all(first, soon()).ok());
  auto in = server->accept_stream(soon()).value();
  ASSERT_TRUE(eventually([&] { return in->buffered() == first.size(); }));

  // More than has come: the rest of the buffer waits, and the deadline ends it.
  std::vector<std::uint8_t> got(first.size() + 1000);
  const auto partial = in->read_exact(got, sync::Clock::now() + 200ms);
  EXPECT_EQ(partial.kind, sync::Io::Kind::TimedOut);
  ASSERT_EQ(partial.count, first.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), got.begin()));

  // A read already waiting when the bytes come, then one for what followed.
  auto reader = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> buf(second.size());
    const auto io = in->read_exact(buf, soon());
    return std::make_pair(io, buf);
  });
  ASSERT_TRUE(out->write_all(second, soon()).ok());
  ASSERT_TRUE(out->write_all(third, soon()).ok());
  ASSERT_TRUE(out->finish(soon()).ok());
  auto [io2, got2] = reader.get();
  ASSERT_TRUE(io2.ok()) << io2.error;
  EXPECT_TRUE(got2 == second);

  // The stream ends inside the last read: what came is counted.
  std::vector<std::uint8_t> got3(third.size() + 10);
  const auto last = in->read_exact(got3, soon());
  EXPECT_EQ(last.kind, sync::Io::Kind::End);
  ASSERT_EQ(last.count, third.size());
  EXPECT_TRUE(std::equal(third.begin(), third.end(), got3.begin()));
}

// Bytes handed over without a copy stay alive until the peer has them all,
// go out in order with what is written after them, and are let go once
// acknowledged, over the untuned window's many small credits.
TEST_F(Endpoints, HandedOverBytesAreKeptUntilAcknowledgedThenLetGo) {
  Node a(io), b(io);
  auto client = dial(io, a, b.address()).value().first;
  auto server = b.ep->accept(soon()).value();
  auto out = client->open_stream(soon()).value();
  auto owned = std::make_shared<std::vector<std::uint8_t>>(3 << 20);
  std::mt19937 rng(6);
  for (auto& x : *owned) x = static_cast<std::uint8_t>(rng());
  const std::vector<std::uint8_t> expected = *owned;
  const std::vector<std::uint8_t> tail = {1, 2, 3, 4, 5};
  const std::weak_ptr<std::vector<std::uint8_t>> watch = owned;
  const std::span<const std::uint8_t> bytes(*owned);
  const auto handed = out->write_owned(bytes, std::move(owned), soon());
  ASSERT_TRUE(handed.ok()) << handed.error;
  EXPECT_EQ(handed.count, expected.size());
  ASSERT_TRUE(out->write_all(tail, soon()).ok());
  ASSERT_TRUE(out->finish(soon()).ok());
  // Still held: the peer has not read, so most of it is not acknowledged.
  EXPECT_FALSE(watch.expired());

  auto in = server->accept_stream(soon()).value();
  std::vector<std::uint8_t> got(expected.size() + tail.size());
  ASSERT_TRUE(in->read_exact(got, soon()).ok());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()));
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), got.begin() + static_cast<std::ptrdiff_t>(expected.size())));
  std::uint8_t end[1];
  EXPECT_EQ(in->read_some(end, soon()).kind, sync::Io::Kind::End);
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
}

// A holder that has read the request, written its reply and dropped the
// stream tells the asker to stop sending: the asker's writes end there, but
// the reply (held back here by the untuned 64 KiB window) still reads whole.
TEST_F(Endpoints, AStopFromThePeerEndsWritingNotTheReplyOnTheWay) {
  Node a(io), b(io);
  auto holder = dial(io, a, b.address()).value().first;
  auto asker = b.ep->accept(soon()).value();
  auto out = holder->open_stream(soon()).value();
  const std::uint8_t hello[1] = {1};
  ASSERT_TRUE(out->write_all(hello, soon()).ok());
  auto in = asker->accept_stream(soon()).value();
  std::uint8_t got_hello[1];
  ASSERT_TRUE(in->read_exact(got_hello, soon()).ok());
  const std::uint8_t request[8] = {'c', 'h', 'u', 'n', 'k', '?', 0, 7};
  ASSERT_TRUE(in->write_all(request, soon()).ok());

  std::uint8_t got_request[8];
  ASSERT_TRUE(out->read_exact(got_request, soon()).ok());
  std::vector<std::uint8_t> reply(1 << 20);
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(out->write_all(reply, soon()).ok());
  ASSERT_TRUE(out->finish(soon()).ok());
  out.reset();  // the asker never finished its side: it is told to stop

  const std::uint8_t more[1] = {0};
  ASSERT_TRUE(eventually([&] { return !in->write_all(more, soon()).ok(); }));
  EXPECT_FALSE(in->finish(soon()).ok());
  std::vector<std::uint8_t> got(reply.size());
  const auto io = in->read_exact(got, soon());
  ASSERT_TRUE(io.ok()) << io.error;
  EXPECT_TRUE(got == reply);
  std::uint8_t end[1];
  EXPECT_EQ(in->read_some(end, soon()).kind, sync::Io::Kind::End);
}

TEST_F(Endpoints, AttemptsBeyondTheIncomingLimitAreRefused) {
  IncomingLimits one;
  one.max_incoming = 1;
  Node a(io), b(io, one);
  a.ep->set_default_client_config(quic_client_config(a.id, kPeerAlpn, 2s, 1s).value());
  auto first = dial(io, a, b.address());
  ASSERT_TRUE(first);
  // Not yet accepted: the one place is taken.
  auto second = dial(io, a, b.address());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().outer(), "conectar");
  ASSERT_TRUE(b.ep->accept(soon()));
  EXPECT_TRUE(dial(io, a, b.address()));
}

// Real client Initials, one per fresh connection, caught on a socket that
// never answers; distinct by their destination connection ids.
std::vector<std::vector<std::uint8_t>> client_initials(IoContext& io, std::size_t n) {
  Node maker(io);
  UniqueFd sink(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  EXPECT_EQ(::bind(sink.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t alen = sizeof a;
  ::getsockname(sink.get(), reinterpret_cast<sockaddr*>(&a), &alen);
  timeval tv{60, 0};
  ::setsockopt(sink.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const UdpEndpoint to(asio::ip::make_address("127.0.0.1"), ntohs(a.sin_port));
  std::vector<std::vector<std::uint8_t>> out;
  std::set<std::string> dcids;
  std::vector<std::shared_ptr<QuicConnection>> conns;
  while (out.size() < n) {
    if (conns.size() < n) conns.push_back(maker.ep->connect(to, kPeerServerName).value());
    std::uint8_t buf[2048];
    const ssize_t got = ::recv(sink.get(), buf, sizeof buf, 0);
    if (got <= 0) break;
    // A long header: flags, version, the id's length, the id.
    if (got < 7 || (buf[0] & 0x80) == 0 || 6 + buf[5] > got) continue;
    if (dcids.insert(std::string(reinterpret_cast<char*>(buf + 6), buf[5])).second) out.emplace_back(buf, buf + got);
  }
  maker.ep->close();
  return out;
}

// An IPv4 UDP datagram from any source, through a raw socket.
bool send_spoofed(int raw, const std::vector<std::uint8_t>& payload, std::uint32_t from, std::uint16_t from_port,
                  std::uint16_t to_port) {
  std::vector<std::uint8_t> pkt(sizeof(iphdr) + sizeof(udphdr) + payload.size());
  auto* ip = reinterpret_cast<iphdr*>(pkt.data());
  ip->version = 4;
  ip->ihl = 5;
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ip->tot_len = htons(static_cast<std::uint16_t>(pkt.size()));
  ip->saddr = htonl(from);
  ip->daddr = htonl(INADDR_LOOPBACK);
  auto* udp = reinterpret_cast<udphdr*>(pkt.data() + sizeof(iphdr));
  udp->source = htons(from_port);
  udp->dest = htons(to_port);
  udp->len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + payload.size()));
  udp->check = 0;  // none: allowed over IPv4
  std::memcpy(pkt.data() + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::sendto(raw, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) ==
         static_cast<ssize_t>(pkt.size());
}

// Initials from 600 spoofed addresses, sent again and again, while a real
// member dials: no state is kept for an address that never answers, so the
// member connects and is the server's only connection (the flood used to take
// all 256 incoming places for 30 s, and the member's dial timed out).
TEST_F(Endpoints, AFloodOfSpoofedInitialsDoesNotStopAMember) {
  UniqueFd raw(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
  if (!raw) GTEST_SKIP() << "no raw socket here (needs CAP_NET_RAW)";
  Node server(io);
  const auto initials = client_initials(io, 600);
  ASSERT_EQ(initials.size(), 600u);
  const std::uint16_t port = server.address().port();
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> sent{0};
  auto flood_once = [&] {
    for (std::size_t i = 0; i < initials.size() && !stop; ++i) {
      // 127.1.x.y:20000+i, an address nothing answers from.
      const std::uint32_t from = (127u << 24) | (1u << 16) | (static_cast<std::uint32_t>(i / 250) << 8) |
                                 static_cast<std::uint32_t>(i % 250 + 1);
      if (send_spoofed(raw.get(), initials[i], from, static_cast<std::uint16_t>(20'000 + i), port)) ++sent;
      std::this_thread::sleep_for(200us);
    }
  };
  flood_once();
  std::thread flood([&] {
    while (!stop) flood_once();
  });
  Node member(io);
  auto dialled = dial(io, member, server.address());
  auto accepted = server.ep->accept(soon());
  const std::size_t held = server.ep->connection_count();
  stop = true;
  flood.join();
  std::printf("spoofed Initials sent: %zu; connections the server holds: %zu\n", sent.load(), held);
  ASSERT_TRUE(dialled) << dialled.error().text();
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_EQ(connection_peer_key(*accepted).value().second, member.id.public_key);
  EXPECT_EQ(held, 1u) << "state kept for spoofed addresses";
}

// What an attempt buffers before the application accepts it is bounded on
// its own and across all attempts: the attempt that goes past either bound
// is closed, and the others are accepted with all they sent.
TEST_F(Endpoints, AnAttemptThatBuffersPastItsLimitsIsClosed) {
  IncomingLimits own;
  own.incoming_buffer = 16'384;  // its window is still 64 KiB
  IncomingLimits shared;
  shared.max_incoming = 8;  // 8 x 64 KiB / 4: 128 KiB for all attempts
  struct Case {
    const char* name;
    IncomingLimits limits;
    std::vector<std::size_t> sends;
  };
  const Case cases[] = {
      {"its own bound", own, {10'000, 40'000}},
      {"the bound of all attempts", shared, {50'000, 50'000, 50'000}},
  };
  for (const auto& c : cases) {
    Node server(io, c.limits), client(io);
    std::vector<std::shared_ptr<QuicConnection>> conns;
    std::vector<std::unique_ptr<QuicStream>> streams;
    for (const std::size_t n : c.sends) {
      conns.push_back(client.ep->connect(server.address(), kPeerServerName).value());
      ASSERT_TRUE(client.ep->wait_handshake(conns.back(), soon())) << c.name;
      streams.push_back(conns.back()->open_stream(soon()).value());
      ASSERT_TRUE(streams.back()->write_all(std::vector<std::uint8_t>(n, 0x5a), soon()).ok()) << c.name;
      ASSERT_TRUE(streams.back()->finish(soon()).ok()) << c.name;
    }
    // Exactly one goes past a bound: once it is closed its bytes no longer count.
    std::size_t over = c.sends.size();
    ASSERT_TRUE(eventually([&] {
      for (std::size_t i = 0; i < conns.size(); ++i)
        if (auto info = conns[i]->close_info()) {
          over = i;
          return true;
        }
      return false;
    })) << c.name << ": no attempt was closed";
    const auto info = *conns[over]->close_info();
    EXPECT_TRUE(info.application) << c.name;
    EXPECT_EQ(info.code, 0x100u) << c.name;
    std::multiset<std::size_t> expected(c.sends.begin(), c.sends.end()), received;
    expected.erase(expected.find(c.sends[over]));
    std::vector<std::shared_ptr<QuicConnection>> kept;  // the last handle going would close one
    for (std::size_t i = 0; i + 1 < conns.size(); ++i) {
      auto accepted = server.ep->accept(soon());
      ASSERT_TRUE(accepted) << c.name << ": " << accepted.error().text();
      kept.push_back(*accepted);
      auto stream = kept.back()->accept_stream(soon());
      ASSERT_TRUE(stream) << c.name;
      std::vector<std::uint8_t> buf(65'536);
      std::size_t total = 0;
      for (;;) {
        const auto io = (*stream)->read_some(buf, soon());
        total += io.count;
        if (!io.ok()) {
          EXPECT_EQ(io.kind, sync::Io::Kind::End) << c.name;
          break;
        }
      }
      received.insert(total);
    }
    EXPECT_EQ(received, expected) << c.name << ": a survivor lost its data";
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (i == over) continue;
      EXPECT_FALSE(conns[i]->close_info()) << c.name << ": attempt " << i << " closed too";
    }
  }
}

// A client whose handshake stops half way: a relay between it and the server
// passes the client's packets and the server's Retry, then nothing once the
// server has answered the validated Initial. The server holds the attempt
// for its 5 s handshake limit, not for its (here 60 s) idle time-out.
TEST_F(Endpoints, AHalfOpenHandshakeIsDroppedAtItsLimit) {
  Node server(io, {}, 60s), client(io);
  UniqueFd relay(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in here{};
  here.sin_family = AF_INET;
  here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(relay.get(), reinterpret_cast<sockaddr*>(&here), sizeof here), 0);
  socklen_t len = sizeof here;
  ::getsockname(relay.get(), reinterpret_cast<sockaddr*>(&here), &len);
  sockaddr_in to_server{};
  to_server.sin_family = AF_INET;
  to_server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to_server.sin_port = htons(server.address().port());
  std::atomic<bool> stop{false};
  std::thread relaying([&] {
    std::optional<sockaddr_in> from_client;
    std::size_t from_server = 0;
    while (!stop) {
      if (wait_fd(relay.get(), POLLIN, sync::Clock::now() + 50ms) <= 0) continue;
      std::uint8_t buf[2048];
      sockaddr_in src{};
      socklen_t slen = sizeof src;
      const ssize_t n = ::recvfrom(relay.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &slen);
      if (n <= 0) continue;
      if (src.sin_port == to_server.sin_port) {
        // The first is the Retry; what follows answers the validated Initial.
        if (++from_server == 1 && from_client)
          ::sendto(relay.get(), buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&*from_client),
                   sizeof *from_client);
      } else if (from_server <= 1) {
        from_client = src;
        ::sendto(relay.get(), buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&to_server),
                 sizeof to_server);
      }
    }
  });
  const UdpEndpoint via(asio::ip::make_address("127.0.0.1"), ntohs(here.sin_port));
  auto conn = client.ep->connect(via, kPeerServerName).value();
  const bool held = eventually([&] { return server.ep->connection_count() == 1; });
  const auto since = sync::Clock::now();
  const bool dropped = held && eventually([&] { return server.ep->connection_count() == 0; });
  const auto after = sync::Clock::now() - since;
  stop = true;
  relaying.join();
  conn->close(0, "");
  ASSERT_TRUE(held) << "the validated attempt was never kept";
  ASSERT_TRUE(dropped) << "the half-open attempt is still held";
  EXPECT_LT(after, 30s) << "held for its idle time-out, not its handshake limit";
}

TEST_F(Endpoints, DialingNothingFailsWithConectar) {
  Node a(io);
  // A socket that never answers: the dial ends with the handshake time-out.
  auto silent = Mux::bind(io.executor(), UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0)).value();
  auto cfg = quic_client_config(a.id, kPeerAlpn, 2s, 1s).value();  // short idle time-out for the test
  a.ep->set_default_client_config(cfg);
  auto r = dial(io, a, silent->local_endpoint());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "conectar");
}

TEST_F(Endpoints, AnEndpointWithoutClientConfigurationCannotDial) {
  auto mux = Mux::bind(io.executor(), UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0)).value();
  auto id = generate_device_identity().value();
  auto ep = QuicEndpoint::start(io.executor(), mux, quic_server_config(id, kPeerAlpn, 2s, 10s, {}).value()).value();
  EXPECT_FALSE(ep->connect(UdpEndpoint(asio::ip::make_address("127.0.0.1"), 9), kPeerServerName));
}

// Two Muxes whose relay channels are wired to each other through a shim that
// may drop, delay and reorder datagrams.
struct Shim {
  std::shared_ptr<DatagramQueue> a_out, b_out;
  UdpEndpoint a_sees_b, b_sees_a;
  std::atomic<bool> stop{false};
  std::thread thread;
  double loss = 0;
  std::atomic<std::uint64_t> carried{0}, dropped{0};

  void start(Node& a, Node& b) {
    auto [qa, sa] = make_datagram_queue(4096);
    auto [qb, sb] = make_datagram_queue(4096);
    a_out = qa;
    b_out = qb;
    a_sees_b = a.mux->register_channel(7, sa);
    b_sees_a = b.mux->register_channel(7, sb);
    thread = std::thread([this, ma = a.mux, mb = b.mux, la = qa->link(), lb = qb->link()] {
      std::mt19937_64 rng(42);
      std::uniform_real_distribution<double> u(0, 1);
      std::vector<std::pair<std::shared_ptr<Mux>, std::pair<std::uint64_t, std::vector<std::uint8_t>>>> held;
      while (!stop) {
        bool moved = false;
        for (int side = 0; side < 2; ++side) {
          auto& q = side == 0 ? a_out : b_out;
          auto to = side == 0 ? mb : ma;
          const std::uint64_t link = side == 0 ? lb : la;
          for (int n = 0; n < 256; ++n) {
            auto d = q->try_pop();
            if (!d) break;
            moved = true;
            if (u(rng) < loss) {
              ++dropped;
              continue;
            }
            // Hold one in ten back past the next few: reordering and delay.
            if (u(rng) < 0.1) {
              held.push_back({to, {link, std::move(d->second)}});
              continue;
            }
            ++carried;
            to->deliver_datagram(link, 7, std::move(d->second));
          }
        }
        if (!held.empty() && (held.size() > 8 || !moved)) {
          for (auto& [to, d] : held) to->deliver_datagram(d.first, 7, std::move(d.second));
          held.clear();
        }
        if (!moved) std::this_thread::sleep_for(100us);  // polling the queues, not waiting for a result
      }
    });
  }
  ~Shim() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

TEST_F(Endpoints, TwoMuxesCrossWiredCompleteAHandshakeAtAVirtualAddress) {
  Node a(io), b(io);
  Shim shim;
  shim.start(a, b);
  EXPECT_EQ(shim.a_sees_b, UdpEndpoint(asio::ip::make_address("240.0.0.1"), 443));
  auto dialled = dial(io, a, shim.a_sees_b);
  ASSERT_TRUE(dialled) << dialled.error().text();
  EXPECT_EQ(dialled->second, b.id.public_key);
  auto accepted = b.ep->accept(soon()).value();
  EXPECT_EQ(accepted->remote(), shim.b_sees_a);
  EXPECT_EQ(connection_peer_key(accepted).value().second, a.id.public_key);
}

// A burst of relay datagrams waiting when the endpoint first reads, of
// whatever size: once they are read, the endpoint still hears the next one
// (a dial through the same channel), however many reads the burst took.
TEST_F(Endpoints, RelayDatagramsAfterABurstStillArrive) {
  for (const std::size_t burst : {std::size_t{1}, std::size_t{1024}, std::size_t{1025}, kRelayQueueLimit}) {
    IoContext late{1};  // b reads nothing until the burst is queued
    Node a(io), b(late);
    Shim shim;
    shim.start(a, b);
    // Datagrams that mean nothing to it (too short for a connection id).
    for (std::size_t i = 0; i < burst; ++i) b.mux->deliver_datagram(shim.b_out->link(), 7, {0x40});
    ASSERT_EQ(b.mux->relay_queued(), burst);
    late.start();
    ASSERT_TRUE(eventually([&] { return b.mux->relay_queued() == 0; })) << burst;
    auto dialled = dial(io, a, shim.a_sees_b);
    ASSERT_TRUE(dialled) << burst << ": " << dialled.error().text();
    EXPECT_TRUE(b.ep->accept(soon())) << burst;
  }
}

TEST_F(Endpoints, AStreamArrivesIntactUnderLossAndReordering) {
  Node a(io), b(io);
  Shim shim;
  shim.loss = 0.05;
  shim.start(a, b);
  auto client = dial(io, a, shim.a_sees_b).value().first;
  auto server = b.ep->accept(soon()).value();
  tune_peer_connection(*server);
  // Thousands of packets, hundreds of them lost: enough to exercise recovery,
  // small enough to finish well inside the deadline on a loaded machine.
  const std::size_t size = 16 << 20;
  std::vector<std::uint8_t> data(size);
  std::mt19937 rng(7);
  for (auto& x : data) x = static_cast<std::uint8_t>(rng());

  auto writer = std::async(std::launch::async, [&] {
    auto s = client->open_stream(soon()).value();
    auto io1 = s->write_all(data, soon());
    auto io2 = s->finish(soon());
    // Keep the stream until the reader has all of it.
    std::vector<std::uint8_t> ack(1);
    auto io3 = s->read_exact(ack, soon());
    return io1.ok() && io2.ok() && io3.ok();
  });
  auto in = server->accept_stream(soon()).value();
  std::vector<std::uint8_t> got(size);
  auto r = in->read_exact(got, soon());
  ASSERT_TRUE(r.ok()) << r.error << " after " << r.count;
  std::vector<std::uint8_t> extra(1);
  EXPECT_EQ(in->read_some(extra, soon()).kind, sync::Io::Kind::End);
  EXPECT_TRUE(got == data);
  std::vector<std::uint8_t> ack{1};
  ASSERT_TRUE(in->write_all(ack, soon()).ok());
  EXPECT_TRUE(writer.get());
  EXPECT_GT(shim.dropped.load(), 0u);
}

}  // namespace
}  // namespace zu::net
