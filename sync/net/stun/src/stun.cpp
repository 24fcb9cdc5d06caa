/*
 * Builds Binding Requests, reads the replies and runs one exchange with retransmission. The
 * exchange registers a claim with the port before its first send; a datagram given to that claim
 * is parsed, matched by transaction id and passed through a one-shot slot to the waiting
 * coroutine. Every retransmission carries the same bytes, so an answer to an earlier request still
 * matches.
 */
#include "zu/net/stun.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstring>

#include "zu/random.hpp"

namespace zu::net {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Closes the reply slot when the claim is dropped (withdrawn or replaced).
struct SlotCloser {
  std::shared_ptr<OneShot<StunEndpoint>> slot;
  // Copies of the claim share one closer, so the slot closes with the last copy and not when a
  // temporary one dies.
  ~SlotCloser() {
    if (slot) slot->close();
  }
};

enum class Family { V4, V6, Bad, Short };

// The address of one address attribute's value, xored or not.
Family read_address(std::span<const std::uint8_t> v, bool xored, const std::uint8_t* header, StunEndpoint& out) {
  // The caller has checked for at least 8 bytes, enough for the family, the port and an IPv4
  // address.
  const std::uint8_t family = v[1];
  std::uint16_t port = be16(v.data() + 2);
  // The port is xored with the cookie's upper half, 0x2112: 0xF114 becomes 0xD006, which is 53254.
  if (xored) port ^= static_cast<std::uint16_t>(kStunMagicCookie >> 16);
  if (family == 1) {
    std::array<std::uint8_t, 4> a;
    std::memcpy(a.data(), v.data() + 4, 4);
    if (xored)
      for (int i = 0; i < 4; ++i) a[i] ^= header[4 + i];
    out = StunEndpoint(asio::ip::address_v4(a), port);
    return Family::V4;
  }
  if (family == 2) {
    // An IPv6 value takes 4 + 16 bytes, more than the caller's minimum of 8.
    if (v.size() < 20) return Family::Short;
    std::array<std::uint8_t, 16> a;
    std::memcpy(a.data(), v.data() + 4, 16);
    if (xored)
      for (int i = 0; i < 16; ++i) a[i] ^= header[4 + i];  // cookie, then the transaction id
    out = StunEndpoint(asio::ip::address_v6(a), port);
    return Family::V6;
  }
  return Family::Bad;
}
}  // namespace

std::pair<StunId, std::array<std::uint8_t, 20>> stun_binding_request() {
  StunId id;
  random_fill(id);
  std::array<std::uint8_t, 20> req{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  std::copy(id.begin(), id.end(), req.begin() + 8);
  return {id, req};
}

std::optional<StunReply> parse_stun_response(std::span<const std::uint8_t> b) {
  // A STUN message starts with two zero bits, so its first byte is at most 63.
  if (b.size() < 20 || b[0] > 63) return std::nullopt;
  if (b[4] != 0x21 || b[5] != 0x12 || b[6] != 0xA4 || b[7] != 0x42) return std::nullopt;
  const std::size_t len = be16(b.data() + 2);
  if (b.size() < 20 + len) return std::nullopt;
  if (be16(b.data()) != 0x0101 || len < 4) return std::nullopt;
  StunReply reply;
  std::copy(b.begin() + 8, b.begin() + 20, reply.transaction_id.begin());
  std::optional<StunEndpoint> remembered;
  std::size_t at = 20, r = len;
  // `at + r` stays equal to 20 + len, which keeps each read inside the length checked above.
  while (r >= 4) {
    const std::uint16_t type = be16(b.data() + at);
    const std::size_t vlen = be16(b.data() + at + 2);
    if (r < 4 + vlen) break;
    if ((type == 0x0020 || type == 0x0001) && vlen >= 8) {
      StunEndpoint addr;
      const bool xored = type == 0x0020;
      switch (read_address(b.subspan(at + 4, vlen), xored, b.data(), addr)) {
        case Family::Bad:
        case Family::Short:
          return std::nullopt;
        default:
          if (xored) {
            reply.mapped = addr;
            return reply;
          }
          remembered = addr;
      }
    }
    // Values are padded to four bytes: a length of 5 steps over 4 + 8 = 12. The minimum covers a
    // last attribute whose padding is absent.
    const std::size_t step = std::min(r, 4 + ((vlen + 3) & ~std::size_t{3}));
    at += step;
    r -= step;
  }
  if (!remembered) return std::nullopt;
  reply.mapped = *remembered;
  return reply;
}

Awaitable<std::pair<StunEndpoint, Result<StunEndpoint>>> stun_probe(StunPort& port, StunEndpoint server,
                                                                    AsyncClock& clock) {
  auto [id, request] = stun_binding_request();
  auto slot = std::make_shared<OneShot<StunEndpoint>>(co_await asio::this_coro::executor);
  {
    // After this block the claim alone holds the closer, so dropping the claim closes the slot and
    // wakes the wait below with nothing.
    auto closer = std::make_shared<SlotCloser>();
    closer->slot = slot;
    port.insert(id, [closer, want = id](std::span<const std::uint8_t> segment) {
      auto reply = parse_stun_response(segment);
      if (!reply || reply->transaction_id != want) return false;
      closer->slot->send(reply->mapped);
      return true;
    });
  }
  // Withdraws the entry however the exchange ends, also when abandoned.
  struct Withdraw {
    // Holds a reference, so the port must outlive this coroutine.
    StunPort& port;
    StunId id;
    ~Withdraw() { port.remove(id); }
  } withdraw{port, id};

  const std::int64_t deadline = clock.now_ms() + kStunGiveUpMs;
  std::int64_t wait = kStunFirstWaitMs;
  const std::vector<std::uint8_t> bytes(request.begin(), request.end());
  for (;;) {
    std::error_code sent = co_await port.send(server, bytes);
    if (sent) co_return std::pair{server, Result<StunEndpoint>(fail(Error(sent.message()).set_os_error(sent.value())))};
    const std::int64_t left = std::max<std::int64_t>(0, deadline - clock.now_ms());
    // The waits are 250, 500 and then 750, the 1000 being cut to the time left. The fourth request
    // thus goes out at 1500 with nothing left to wait.
    if (left == 0) co_return std::pair{server, Result<StunEndpoint>(fail("STUN sin respuesta"))};
    auto first = co_await (slot->receive() || clock.sleep_until(clock.now_ms() + std::min(wait, left)));
    // An answer already there wins over a timer that ran out with it.
    if (auto ready = slot->try_receive()) co_return std::pair{server, Result<StunEndpoint>(*ready)};
    if (first.index() == 0) {
      auto& got = std::get<0>(first);
      // An empty result means that the slot was closed without an answer.
      if (got) co_return std::pair{server, Result<StunEndpoint>(*got)};
      co_return std::pair{server, Result<StunEndpoint>(fail("STUN cancelado"))};
    }
    wait *= 2;
  }
}

}  // namespace zu::net
