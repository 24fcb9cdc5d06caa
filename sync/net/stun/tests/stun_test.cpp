// The STUN wire reading as a table, the retransmission schedule against a
// hand-driven clock, and NAT classification against stub servers on loopback
// through a real Mux.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "zu/executor.hpp"
#include "zu/fd.hpp"
#include "zu/net/identity.hpp"
#include "zu/net/quic/endpoint.hpp"
#include "zu/net/stun.hpp"
#include "zu/testing/executor.hpp"
#include "zu/testing/netns.hpp"
#include "zu/testing/process.hpp"
#include "zu/testing/temp_dir.hpp"
#include "zu/testing/wait.hpp"

namespace zu::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Known, distinct bytes, so that the xor mask of the IPv6 case can be written out by hand.
const StunId kId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// The length is given apart from the body, so a message can claim more or less than it holds.
Bytes header(std::uint16_t type, std::size_t len, const StunId& id = kId) {
  Bytes b{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(len >> 8),
          static_cast<std::uint8_t>(len), 0x21, 0x12, 0xA4, 0x42};
  b.insert(b.end(), id.begin(), id.end());
  return b;
}
Bytes attr(std::uint16_t type, const Bytes& value, std::size_t declared = SIZE_MAX) {
  // SIZE_MAX stands for the value's real size; another number is written as given and lets an
  // attribute overrun its message. Padding follows the bytes present, not the declared length.
  const std::size_t len = declared == SIZE_MAX ? value.size() : declared;
  Bytes b{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(len >> 8),
          static_cast<std::uint8_t>(len)};
  b.insert(b.end(), value.begin(), value.end());
  while (b.size() % 4) b.push_back(0);
  return b;
}
// The family is a parameter so that a case can carry one the parser does not know.
Bytes v4(std::uint8_t family, std::uint16_t port, std::array<std::uint8_t, 4> a) {
  return {0, family, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), a[0], a[1], a[2], a[3]};
}
Bytes xor_v4(std::uint16_t port, std::array<std::uint8_t, 4> a) {
  // The inverse of the parser's reading: port 4000 is 0x0FA0 and goes out as 0x2EB2.
  port ^= 0x2112;
  const std::uint8_t c[] = {0x21, 0x12, 0xA4, 0x42};
  for (int i = 0; i < 4; ++i) a[i] ^= c[i];
  return v4(1, port, a);
}
Bytes message(std::uint16_t type, std::initializer_list<Bytes> attrs, std::size_t extra_len = 0) {
  Bytes body;
  for (const auto& a : attrs) body.insert(body.end(), a.begin(), a.end());
  Bytes m = header(type, body.size() + extra_len);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

struct ParseCase {
  const char* name;
  Bytes datagram;
  const char* expect;  // nullptr: nothing
};

TEST(ParseStunResponse, Cases) {
  // Four bytes of family and port, then the sixteen of the address.
  Bytes v6xor(20);
  {
    // 2001:db8::1 port 4000, xored with the cookie and the id.
    v6xor[1] = 2;
    const std::uint16_t port = 4000 ^ 0x2112;
    v6xor[2] = port >> 8;
    v6xor[3] = port & 0xff;
    std::array<std::uint8_t, 16> addr{0x20, 0x01, 0x0d, 0xb8};
    addr[15] = 1;
    // The four cookie bytes followed by kId, as they stand in the message header.
    const std::uint8_t mask[16] = {0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (int i = 0; i < 16; ++i) v6xor[4 + i] = addr[i] ^ mask[i];
  }
  // Sixteen bytes pass the general minimum of 8 but not the 20 of IPv6, so this reaches the
  // family's own size check.
  Bytes v6short(v6xor.begin(), v6xor.begin() + 16);
  const Bytes full_header = header(0x0101, 0);
  const Bytes short19(full_header.begin(), full_header.begin() + 19);
  Bytes with_extra = message(0x0101, {attr(0x0001, v4(1, 1000, {192, 0, 2, 1}))});
  // Four bytes past the declared length; the parser must neither refuse them nor read them as an
  // attribute.
  with_extra.insert(with_extra.end(), {9, 9, 9, 9});
  Bytes too_long = message(0x0101, {attr(0x0001, v4(1, 1000, {192, 0, 2, 1}))});
  // The body is 12 bytes and now claims 16, so the message would need 36 bytes where the datagram
  // has 32.
  too_long[3] += 4;
  Bytes first_byte = message(0x0101, {attr(0x0001, v4(1, 1000, {192, 0, 2, 1}))});
  // 0x40 is 64, the first value over the parser's limit of 63.
  first_byte[0] = 0x40;
  Bytes cookie = message(0x0101, {attr(0x0001, v4(1, 1000, {192, 0, 2, 1}))});
  cookie[5] = 0x13;
  // An attribute that claims more than the message holds ends the walk.
  Bytes overrun = message(0x0101, {attr(0x0001, v4(1, 1000, {192, 0, 2, 1})), attr(0x0020, xor_v4(4000, {198, 51, 100, 7}), 40)});

  // The example bytes decode by hand: 0xF114 ^ 0x2112 is 53254, and E1 BA A5 43 xored with the
  // cookie is C0 A8 01 01, or 192.168.1.1. The last rows separate two outcomes: an address value
  // under 8 bytes is skipped and the walk goes on, while an unknown family in a long enough value
  // rejects the whole message.
  const ParseCase cases[] = {
      {"mapped only", message(0x0101, {attr(0x0001, v4(1, 1000, {192, 0, 2, 1}))}), "192.0.2.1:1000"},
      {"mapped then xor", message(0x0101, {attr(0x0001, v4(1, 1000, {192, 0, 2, 1})), attr(0x0020, xor_v4(4000, {198, 51, 100, 7}))}),
       "198.51.100.7:4000"},
      {"two mapped: the second", message(0x0101, {attr(0x0001, v4(1, 1000, {192, 0, 2, 1})), attr(0x0001, v4(1, 2000, {192, 0, 2, 2}))}),
       "192.0.2.2:2000"},
      {"the example xor bytes", message(0x0101, {attr(0x0020, {0, 1, 0xF1, 0x14, 0xE1, 0xBA, 0xA5, 0x43})}), "192.168.1.1:53254"},
      {"ipv6 xor of 20 bytes", message(0x0101, {attr(0x0020, v6xor)}), "[2001:db8::1]:4000"},
      {"ipv6 xor of 16 bytes", message(0x0101, {attr(0x0020, v6short)}), nullptr},
      {"family 3 after mapped", message(0x0101, {attr(0x0001, v4(1, 1000, {192, 0, 2, 1})), attr(0x0001, v4(3, 1, {1, 2, 3, 4}))}), nullptr},
      {"error response", message(0x0111, {attr(0x0001, v4(1, 1000, {192, 0, 2, 1}))}), nullptr},
      {"19 bytes", short19, nullptr},
      {"first byte 0x40", first_byte, nullptr},
      {"wrong cookie", cookie, nullptr},
      {"length past the datagram", too_long, nullptr},
      {"extra bytes after the length", with_extra, "192.0.2.1:1000"},
      {"overrunning attribute keeps the remembered", overrun, "192.0.2.1:1000"},
      {"short address attribute skipped", message(0x0101, {attr(0x0001, {0, 1, 0, 80}), attr(0x0001, v4(1, 7, {10, 0, 0, 1}))}), "10.0.0.1:7"},
      {"no attributes", message(0x0101, {}), nullptr},
      {"other attributes only", message(0x0101, {attr(0x8022, {'x', 'y'})}), nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_stun_response(c.datagram);
    if (!c.expect) {
      EXPECT_FALSE(r) << c.name;
      continue;
    }
    // Stops here on a missing reply, since the checks below dereference it.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(socket_address_text(r->mapped), c.expect) << c.name;
    EXPECT_EQ(r->transaction_id, kId) << c.name;
  }
}

TEST(StunBindingRequest, LayoutAndFreshIds) {
  auto [id, req] = stun_binding_request();
  const Bytes head{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), req.begin()));
  EXPECT_TRUE(std::equal(id.begin(), id.end(), req.begin() + 8));
  // Two random 96-bit ids are equal with negligible probability, so a match means the id is not
  // drawn anew.
  EXPECT_NE(stun_binding_request().first, id);
}

// A port that only records: nobody ever answers.
class RecordingPort final : public StunPort {
 public:
  explicit RecordingPort(AsyncClock& clock) : clock_(clock) {}
  void insert(const StunId& id, std::function<bool(std::span<const std::uint8_t>)> claim) override {
    // Assigning over an entry destroys the earlier claim, which is how an exchange learns that it
    // was replaced.
    claims[id] = std::move(claim);
  }
  void remove(const StunId& id) override { claims.erase(id); }
  Awaitable<std::error_code> send(StunEndpoint, std::vector<std::uint8_t> bytes) override {
    // Stamped with the hand-driven clock, so the schedule can be compared exactly.
    sends.emplace_back(clock_.now_ms(), std::move(bytes));
    co_return std::error_code{};
  }
  // Public so that a test can play the network by calling a claim with a datagram.
  std::map<StunId, std::function<bool(std::span<const std::uint8_t>)>> claims;
  std::vector<std::pair<std::int64_t, Bytes>> sends;

 private:
  AsyncClock& clock_;
};

// Runs the context by hand, moving the clock to each next wake-up, until `done`.
template <class F>
void run_with_clock(asio::io_context& ctx, ManualAsyncClock& clock, F done, std::int64_t stop_at = 60'000) {
  for (;;) {
    // A context that ran out of work is stopped, and poll would then do nothing until restarted.
    ctx.restart();
    ctx.poll();
    // Tested before the clock moves, so the time at return is the one at which the condition came
    // true.
    if (done()) return;
    auto next = clock.next_wake();
    // With no sleeper on the clock another turn could change nothing, so this fails instead of
    // spinning.
    ASSERT_TRUE(next) << "nothing to wait for";
    ASSERT_LE(*next, stop_at);
    clock.advance_to(*next);
  }
}

// One exchange against a RecordingPort, run by hand on a hand-driven clock.
class Probe : public ::testing::Test {
 protected:
  asio::io_context ctx;
  // Starts at 1000, so times in the tests are offsets from that and not from zero.
  ManualAsyncClock clock{1'000};
  RecordingPort port{clock};
  const StunEndpoint server{asio::ip::make_address("192.0.2.5"), 3478};
  std::optional<std::pair<StunEndpoint, Result<StunEndpoint>>> out;

  // Only queues the exchange; its first request goes out when a test first polls the context.
  void SetUp() override {
    asio::co_spawn(ctx, stun_probe(port, server, clock), [this](std::exception_ptr, auto r) { out = std::move(r); });
  }
  void finish() {
    run_with_clock(ctx, clock, [&] { return out.has_value(); });
  }
};

TEST_F(Probe, SilentServerGetsFourRequestsAt0_250_750_1500) {
  finish();
  ASSERT_EQ(port.sends.size(), 4u);
  const std::int64_t at[] = {0, 250, 750, 1500};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(port.sends[i].first - 1'000, at[i]);
    // Each retransmission repeats the first request byte for byte, transaction id included.
    EXPECT_EQ(port.sends[i].second, port.sends[0].second);
    EXPECT_EQ(port.sends[i].second.size(), 20u);
  }
  EXPECT_EQ(out->first, server);
  ASSERT_FALSE(out->second);
  EXPECT_EQ(out->second.error().text(), "STUN sin respuesta");
  // The guard inside the exchange has withdrawn the claim on the timeout path as well.
  EXPECT_TRUE(port.claims.empty());
}

// Echoes the id from bytes 8 to 19 of the request, as a server does; without it the claim would
// refuse the answer.
Bytes answer_for(const Bytes& request, std::uint16_t port, std::array<std::uint8_t, 4> addr) {
  StunId id;
  std::copy(request.begin() + 8, request.begin() + 20, id.begin());
  Bytes body = attr(0x0020, xor_v4(port, addr));
  Bytes m = header(0x0101, body.size(), id);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

TEST_F(Probe, AnAnswerAfter300msEndsTheExchangeAfterTwoRequests) {
  // Returns at 1250, just after the second request. The exchange then sleeps until 1750.
  run_with_clock(ctx, clock, [&] { return clock.now_ms() >= 1'250 && port.sends.size() == 2; });
  // Still short of 1750, so no timer fires and the answer comes between two requests.
  clock.advance_to(1'300);
  ASSERT_EQ(port.claims.size(), 1u);
  const Bytes answer = answer_for(port.sends[0].second, 4000, {198, 51, 100, 7});
  // Another id's answer is not taken.
  Bytes other = answer;
  // Byte 19 is the last of the transaction id; the message stays well formed and differs by one
  // bit of id.
  other[19] ^= 1;
  EXPECT_FALSE(port.claims.begin()->second(other));
  // Called directly, so the port's entry stays until the exchange itself removes it, which the
  // last check confirms.
  EXPECT_TRUE(port.claims.begin()->second(answer));
  finish();
  EXPECT_EQ(port.sends.size(), 2u);
  ASSERT_TRUE(out->second);
  EXPECT_EQ(socket_address_text(*out->second), "198.51.100.7:4000");
  EXPECT_TRUE(port.claims.empty());
}

TEST_F(Probe, AReplacedEntryEndsWithCancelado) {
  // Runs the exchange up to its first wait, with the claim registered and one request sent.
  ctx.poll();
  ASSERT_EQ(port.claims.size(), 1u);
  // The assignment destroys the old claim and with it the last hold on the closer; the slot closes
  // and the wait wakes empty.
  port.claims.begin()->second = [](std::span<const std::uint8_t>) { return false; };  // another exchange, same id
  finish();
  ASSERT_FALSE(out->second);
  EXPECT_EQ(out->second.error().text(), "STUN cancelado");
}

// A STUN server on loopback that answers with the source it saw, its port
// shifted by `port_shift` (a symmetric NAT maps each server to another port).
class StubServer {
 public:
  StubServer(const char* ip, int port_shift, bool silent = false) {
    fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free one, which getsockname then reads back for `address_`.
    a.sin_port = 0;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    address_ = std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
    // The 20 ms receive timeout brings the loop back to look at `stop_`, so the destructor's join
    // does not wait for a datagram.
    timeval tv{0, 20'000};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Started after the socket and the address are ready, since the thread uses the socket at
    // once.
    thread_ = std::thread([this, port_shift, silent] {
      while (!stop_) {
        std::uint8_t buf[1500];
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        const ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        // Also covers the timeout, where recvfrom returns -1.
        if (n < 20) continue;
        // Counted before the silent check, so a test can tell that a silent server was reached.
        ++requests_;
        if (silent) continue;
        std::array<std::uint8_t, 4> ip;
        std::memcpy(ip.data(), &from.sin_addr, 4);
        // The cast wraps at 16 bits: 65535 shifted by 1 becomes port 0.
        const Bytes reply = answer_for(Bytes(buf, buf + n), static_cast<std::uint16_t>(ntohs(from.sin_port) + port_shift), ip);
        ::sendto(fd_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    });
  }
  // The thread must be joined before the members go, because it reads the socket and the flags.
  ~StubServer() {
    stop_ = true;
    thread_.join();
  }
  const std::string& address() const { return address_; }
  int requests() const { return requests_; }

 private:
  UniqueFd fd_;
  std::string address_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

class Classify : public ::testing::Test {
 protected:
  // The context runs on its own threads, so the test thread can block on a future.
  IoContext io{2};
  DeviceIdentity id = generate_device_identity().value();
  std::shared_ptr<Mux> mux = Mux::bind(io.executor(), UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0)).value();
  std::shared_ptr<QuicEndpoint> ep =
      QuicEndpoint::start(io.executor(), mux, quic_server_config(id, kPeerAlpn, 2s, 10s, {}).value()).value();
  MuxStunPort<Mux> port{mux};

  void SetUp() override { io.start(); }
  // The endpoint is closed before the io threads are joined.
  void TearDown() override {
    ep->close();
    io.join();
  }
  sync::Cands classify(std::vector<std::string> names) {
    auto f = asio::co_spawn(io.executor(), classify_nat(std::move(names), port), asio::use_future);
    EXPECT_EQ(f.wait_for(zu::testing::kEventDeadline), std::future_status::ready);
    // Rethrows an exception of the classification, which then fails the test.
    return f.get();
  }
  // Nothing translates addresses on loopback, so an unshifted server reports exactly the Mux's own
  // endpoint.
  std::string own() const { return "127.0.0.1:" + std::to_string(mux->local_endpoint().port()); }
};

TEST_F(Classify, SamePortFromTwoServersIsCone) {
  // Two loopback addresses, because servers sharing an IP would be reduced to one.
  StubServer s1("127.0.0.1", 0), s2("127.0.0.2", 0);
  auto c = classify({s1.address(), s2.address()});
  EXPECT_EQ(c.nat, "cone");
  // Both answers give the same text and are kept as a single candidate.
  EXPECT_EQ(c.srflx, std::vector<std::string>{own()});
  EXPECT_TRUE(c.local.empty());
  // No claim is left behind in the Mux once the classification has returned.
  EXPECT_EQ(mux->stun_pending(), 0u);
}

TEST_F(Classify, DifferentPortsAreSymmetric) {
  // The second server reports the next port, so the two texts differ although one socket sent both
  // requests.
  StubServer s1("127.0.0.1", 0), s2("127.0.0.2", 1);
  auto c = classify({s1.address(), s2.address()});
  EXPECT_EQ(c.nat, "symmetric");
  EXPECT_EQ(c.srflx.size(), 2u);
}

TEST_F(Classify, OneServerOrTheSameAddressTwiceIsUnknown) {
  StubServer s1("127.0.0.1", 0);
  auto c = classify({s1.address()});
  EXPECT_EQ(c.nat, "unknown");
  EXPECT_EQ(c.srflx, std::vector<std::string>{own()});
  StubServer s2("127.0.0.1", 1);  // same IP, another port: asked once
  c = classify({s1.address(), s2.address()});
  EXPECT_EQ(c.nat, "unknown");
  // One request from the first call, and one from the second to whichever of the two names
  // resolved first.
  EXPECT_EQ(s1.requests() + s2.requests(), 2);
}

TEST_F(Classify, NoServersAndTheFifthNameIsNeverAsked) {
  // An empty list goes through both rounds without a task and must still return.
  auto c = classify({});
  EXPECT_EQ(c.nat, "unknown");
  EXPECT_TRUE(c.srflx.empty());
  StubServer s1("127.0.0.1", 0), s2("127.0.0.2", 0), s3("127.0.0.3", 0), s4("127.0.0.4", 0), s5("127.0.0.5", 0);
  // Six names, of which the first four are kept; the IPv6 literal at the end is cut off along with
  // the fifth.
  c = classify({s1.address(), s2.address(), s3.address(), s4.address(), s5.address(), "[::1]:3478"});
  EXPECT_EQ(c.nat, "cone");
  EXPECT_EQ(s5.requests(), 0);
}

TEST_F(Classify, AnIpv6OnlyNameContributesNothing) {
  StubServer s1("127.0.0.1", 0);
  // The literal is dropped while resolving, so it takes no part in the count and a single answer
  // remains.
  auto c = classify({"[::1]:3478", s1.address()});
  EXPECT_EQ(c.nat, "unknown");
  EXPECT_EQ(c.srflx.size(), 1u);
}

// The classification as the node runs it: the port lives in the caller's
// frame, which goes when the caller is stopped.
Awaitable<sync::Cands> classify_with_own_port(std::shared_ptr<Mux> mux, std::vector<std::string> names) {
  MuxStunPort<Mux> own(std::move(mux));
  // Awaited here, not handed on, so `own` lives until the classification has ended.
  co_return co_await classify_nat(std::move(names), own);
}

// Stopping the caller while its exchanges wait for silent servers: the
// classification returns only after every exchange has withdrawn from the
// port, so none runs on against the caller's freed frame (AddressSanitizer
// reported it when a retransmission came due after the stop).
TEST_F(Classify, AStopEndsEveryExchangeBeforeTheCallerGoes) {
  // Silent servers keep both exchanges in their retransmission waits, where the stop has to find
  // them.
  StubServer s1("127.0.0.1", 0, true), s2("127.0.0.2", 0, true);
  // The coroutine and the emit share this strand, since a cancellation signal must not be used
  // from two threads at once.
  auto strand = asio::make_strand(io.executor());
  asio::cancellation_signal stop;
  std::promise<void> ended;
  // Starts at a value that cannot pass for success if the handler does not run.
  std::atomic<std::size_t> pending_at_end{SIZE_MAX};
  asio::co_spawn(strand, classify_with_own_port(mux, {s1.address(), s2.address()}),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr, sync::Cands) {
                   // Read in the completion handler, at the moment the caller ends; a later
                   // reading could miss an exchange that finished slightly too late.
                   pending_at_end = mux->stun_pending();
                   ended.set_value();
                 }));
  // Both servers have seen a request, so both claims are registered before the stop is sent.
  ASSERT_TRUE(zu::testing::eventually([&] { return s1.requests() >= 1 && s2.requests() >= 1; }));
  asio::post(strand, [&] { stop.emit(asio::cancellation_type::all); });
  ASSERT_EQ(ended.get_future().wait_for(zu::testing::kEventDeadline), std::future_status::ready);
  EXPECT_EQ(pending_at_end.load(), 0u) << "an exchange outlived its caller";
  EXPECT_EQ(mux->stun_pending(), 0u);
}

// A resolver that takes the question and never answers: the lookup of a
// STUN server's name still ends at its 2 s limit (it used to last as long as
// the resolver did). The lookup runs in a child process inside a namespace
// of the test's own, whose resolv.conf names a silent server there.
constexpr const char* kStalledResolverChild = "ZU_STALLED_RESOLVER_CHILD";

TEST(StalledResolver, AStunServerLookupEndsAtItsLimit) {
  // The test plays two parts: without the variable it prepares the namespace and runs its own
  // binary again, and with it that child does the lookup and returns.
  if (std::getenv(kStalledResolverChild)) {
    IoContext io{1};
    io.start();
    const auto start = std::chrono::steady_clock::now();
    auto f = asio::co_spawn(io.executor(), resolve_stun_server("stun.stalled.example:3478"), asio::use_future);
    ASSERT_EQ(f.wait_for(zu::testing::kEventDeadline), std::future_status::ready);
    EXPECT_FALSE(f.get());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("lookup ended after %lld ms\n", static_cast<long long>(took.count()));
    // The resolver would hold it 30 s; the limit is 2 s.
    EXPECT_LT(took, 15s) << "the lookup waited for the resolver";
    io.join();
    return;
  }
  auto ns = zu::testing::NetNamespace::create("stall");
  if (!ns) GTEST_SKIP() << zu::testing::NetNamespace::unavailable_reason();
  // A socket stays in the network namespace it was created in, so the parent can read it later
  // from outside.
  UniqueFd silent = ns->run_in([] {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  });
  zu::testing::TempDir dir{"zu-stall"};
  // One attempt of 30 s keeps the resolver's own timeout far from the 2 s limit and from the 15 s
  // bound the child checks.
  const auto resolv = dir.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
  auto env = zu::testing::current_environment();
  zu::testing::set_var(env, kStalledResolverChild, "1");
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  // The private mount namespace keeps the bind over /etc/resolv.conf from the rest of the system.
  // In the script "sh" is $0 and the prepared file is $1; after the shift, the test binary and its
  // filter remain for exec.
  auto r = zu::testing::run_process(
      {.argv = {"/usr/sbin/ip", "netns", "exec", ns->name(), "/usr/bin/unshare", "-m", "--propagation", "private",
                "/bin/sh", "-c", "mount --bind \"$1\" /etc/resolv.conf && shift && exec \"$@\"", "sh",
                resolv.string(), self.string(), "--gtest_filter=StalledResolver.AStunServerLookupEndsAtItsLimit"},
       .env = env,
       .stderr_to = zu::testing::ChildStderr::ToStdout});
  EXPECT_TRUE(r.ok()) << r.describe() << "\n" << r.out;
  std::printf("%s", r.out.c_str());
  // The question reached the silent server: the resolver was asked, and stalled.
  std::uint8_t question[512];
  // The child has ended by now, so its query is already queued and the read need not block.
  EXPECT_GT(::recv(silent.get(), question, sizeof question, MSG_DONTWAIT), 0);
}

}  // namespace
}  // namespace zu::net
