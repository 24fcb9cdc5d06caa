/*
 * Reaches a known peer over QUIC, either at an address it advertised or through a relay channel
 * that the Mux presents as a virtual address. Candidate text is filtered into endpoints, which can
 * be probed with small datagrams and dialled. Both session coroutines wait out their delay, then
 * share one dial that bounds the handshake in time and checks the peer's key before handing the
 * connection over. A separate loop expires idle relay routes. The clock is taken by reference, so
 * it must outlive these coroutines.
 */
#include "zu/net/quic/dial.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

namespace zu::net {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
std::string address_text(const UdpEndpoint& a) { return a.address().to_string() + ":" + std::to_string(a.port()); }

// Accepts "a.b.c.d:port" with one to five decimal digits. The length limit keeps the sum at 99999
// or less, so it cannot overflow before the range check. Port 0 passes here and is left to the
// caller.
std::optional<UdpEndpoint> parse_v4_socket_address(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size() || text.size() - colon - 1 > 5) return std::nullopt;
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address_v4(text.substr(0, colon), ec);
  if (ec) return std::nullopt;
  unsigned port = 0;
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return UdpEndpoint(addr, static_cast<std::uint16_t>(port));
}
}  // namespace

// The cap of 8 counts entries looked at, rejected ones included, so at most 16 endpoints come out.
// An address in both lists keeps its earlier place, among the srflx ones.
std::vector<UdpEndpoint> parse_direct_candidates(const sync::Cands& cands) {
  std::vector<UdpEndpoint> out;
  auto take = [&](const std::vector<std::string>& list) {
    for (std::size_t i = 0; i < list.size() && i < 8; ++i) {
      auto a = parse_v4_socket_address(list[i]);
      if (!a || a->port() == 0) continue;
      const std::uint32_t ip = a->address().to_v4().to_uint();
      // A virtual address from a peer must not get through: Mux::send would treat it as a relay
      // route, not a host.
      if (ip == 0 || (ip >> 24) == 127 || is_virtual_address(*a)) continue;
      if (std::find(out.begin(), out.end(), *a) != out.end()) continue;
      out.push_back(*a);
    }
  };
  take(cands.srflx);
  take(cands.local);
  return out;
}

std::array<std::uint8_t, 9> punch_probe(std::uint64_t nonce) {
  std::array<std::uint8_t, 9> p{kPunchProbeKind};
  // Nonce in big-endian order: for 0x0102, p[7] is 1 and p[8] is 2.
  for (int i = 0; i < 8; ++i) p[1 + i] = static_cast<std::uint8_t>(nonce >> (56 - 8 * i));
  return p;
}

Awaitable<Result<std::shared_ptr<QuicConnection>>> relay_dial_peer(std::shared_ptr<QuicEndpoint> endpoint,
                                                                   UdpEndpoint address, PublicKey32 expected,
                                                                   std::chrono::milliseconds timeout,
                                                                   AsyncClock& clock) {
  // The dial has no time-out of its own, so it races the clock and the loser is cancelled. A dial
  // that returns an error also wins, so a refusal comes back without waiting for the time-out.
  auto raced = co_await (transport_connect_peer(endpoint, address) || clock.sleep_until(clock.now_ms() + timeout.count()));
  if (raced.index() == 1) co_return fail(address_text(address) + " no contesta");
  auto dialled = std::move(std::get<0>(raced));
  if (!dialled) co_return std::unexpected(std::move(dialled).error());
  // A completed handshake proves some key, not the wanted one. Closing here sends code 1 with a
  // reason; merely dropping the handle would close with code 0.
  if (dialled->second != expected) {
    dialled->first->close(1, "wrong peer");
    co_return fail("en " + address_text(address) + " hay otro aparato");
  }
  co_return std::move(dialled->first);
}

Awaitable<Result<DialOutcome>> relay_session_direct(std::chrono::milliseconds delay, std::shared_ptr<QuicEndpoint> endpoint,
                                                    UdpEndpoint candidate, PublicKey32 expected, AsyncClock& clock) {
  co_await clock.sleep_for(delay);
  auto conn = co_await relay_dial_peer(endpoint, candidate, expected, kDirectDialTimeout, clock);
  if (!conn) co_return std::unexpected(std::move(conn).error());
  co_return DialOutcome{std::move(*conn), false};
}

Awaitable<Result<DialOutcome>> relay_session_channel(std::chrono::milliseconds delay, std::shared_ptr<Mux> mux,
                                                     DatagramSender outbound, std::uint64_t channel,
                                                     std::shared_ptr<QuicEndpoint> endpoint, PublicKey32 expected,
                                                     AsyncClock& clock) {
  co_await clock.sleep_for(delay);
  // Registered after the delay, so an attempt cancelled while waiting leaves no route behind.
  const UdpEndpoint address = mux->register_channel(channel, std::move(outbound));
  auto conn = co_await relay_dial_peer(endpoint, address, expected, kChannelDialTimeout, clock);
  if (!conn) {
    // On success the route has to stay, since the connection's packets travel through it.
    mux->remove_channel(address);
    co_return std::unexpected(std::move(conn).error());
  }
  co_return DialOutcome{std::move(*conn), true};
}

// Returns the number of completed passes over the list. The window is checked between passes, so a
// pass once begun runs to its end, and a window of zero sends nothing.
Awaitable<std::size_t> punch_candidates(std::vector<UdpEndpoint> candidates, std::chrono::milliseconds window,
                                        std::shared_ptr<Mux> mux, std::uint64_t nonce, AsyncClock& clock) {
  if (candidates.empty()) co_return 0;
  const auto probe = punch_probe(nonce);
  const std::int64_t deadline = clock.now_ms() + window.count();
  std::size_t passes = 0;
  for (;;) {
    if (clock.now_ms() >= deadline) co_return passes;
    for (const auto& c : candidates) {
      // Any error but would-block is ignored: the next candidate is probed.
      (void)co_await mux->send_udp_datagram(c, std::vector<std::uint8_t>(probe.begin(), probe.end()));
    }
    ++passes;
    co_await clock.sleep_for(kPunchInterval);
  }
}

Awaitable<std::size_t> punch_task(std::vector<UdpEndpoint> candidates, std::chrono::milliseconds delay,
                                  std::shared_ptr<Mux> mux, std::uint64_t nonce, AsyncClock& clock) {
  co_await clock.sleep_for(delay);
  co_return co_await punch_candidates(std::move(candidates), std::chrono::milliseconds(4'000), std::move(mux), nonce,
                                      clock);
}

Awaitable<void> relay_channel_prune_task(std::shared_ptr<Mux> mux, AsyncClock& clock) {
  for (;;) {
    co_await clock.sleep_for(std::chrono::milliseconds(30'000));
    auto state = co_await asio::this_coro::cancellation_state;
    // Checked after each sleep, so a cancelled wait ends the task instead of pruning and looping
    // again.
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    mux->prune_idle_channels(std::chrono::milliseconds(120'000));
  }
}

}  // namespace zu::net
