// Direct dials to a peer that the rendezvous service introduced: the choice
// of candidate addresses, the key-checked dial, the dial through a relay
// channel, hole-punching probes from the QUIC socket and the pruning of idle
// channels. Each operation is a coroutine on the caller's executor; they
// share the endpoint and the Mux, which are safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "zu/async.hpp"
#include "zu/error.hpp"
#include "zu/net/quic/endpoint.hpp"
#include "zu/sync/relay.hpp"

namespace zu::net {

inline constexpr std::chrono::milliseconds kDirectDialTimeout{6'000};
inline constexpr std::chrono::milliseconds kChannelDialTimeout{10'000};
inline constexpr std::chrono::milliseconds kPunchInterval{100};
inline constexpr std::uint8_t kPunchProbeKind = 0x22;

// At most 16: the first 8 of srflx, then the first 8 of local, parsed as
// IPv4 socket addresses; unparsable, IPv6, port 0, 0.0.0.0, 127/8, 240/4
// (but 255.255.255.255) and repeated entries left out.
std::vector<UdpEndpoint> parse_direct_candidates(const sync::Cands& cands);

// 0x22 and the nonce, big-endian.
std::array<std::uint8_t, 9> punch_probe(std::uint64_t nonce);

struct DialOutcome {
  std::shared_ptr<QuicConnection> conn;
  bool via_relay = false;
};

// transport_connect_peer under a time-out. Errors: "{address} no contesta",
// the dial's own error, and "en {address} hay otro aparato" after closing a
// connection whose key is not the expected one with code 1 "wrong peer".
Awaitable<Result<std::shared_ptr<QuicConnection>>> relay_dial_peer(std::shared_ptr<QuicEndpoint> endpoint,
                                                                   UdpEndpoint address, PublicKey32 expected,
                                                                   std::chrono::milliseconds timeout,
                                                                   AsyncClock& clock = steady_async_clock());

Awaitable<Result<DialOutcome>> relay_session_direct(std::chrono::milliseconds delay, std::shared_ptr<QuicEndpoint> endpoint,
                                                    UdpEndpoint candidate, PublicKey32 expected,
                                                    AsyncClock& clock = steady_async_clock());

// Registers the channel with the Mux and dials its virtual address; a failed
// dial removes the route again.
Awaitable<Result<DialOutcome>> relay_session_channel(std::chrono::milliseconds delay, std::shared_ptr<Mux> mux,
                                                     DatagramSender outbound, std::uint64_t channel,
                                                     std::shared_ptr<QuicEndpoint> endpoint, PublicKey32 expected,
                                                     AsyncClock& clock = steady_async_clock());

// Probes every candidate, in order, every 100 ms until the window has passed.
// Returns the number of passes made.
Awaitable<std::size_t> punch_candidates(std::vector<UdpEndpoint> candidates, std::chrono::milliseconds window,
                                        std::shared_ptr<Mux> mux, std::uint64_t nonce,
                                        AsyncClock& clock = steady_async_clock());
// The calling side: after the delay, four seconds of probes.
Awaitable<std::size_t> punch_task(std::vector<UdpEndpoint> candidates, std::chrono::milliseconds delay,
                                  std::shared_ptr<Mux> mux, std::uint64_t nonce, AsyncClock& clock = steady_async_clock());

// Forever: every 30 s, drop routes idle for more than 120 s. Ends when cancelled.
Awaitable<void> relay_channel_prune_task(std::shared_ptr<Mux> mux, AsyncClock& clock = steady_async_clock());

}  // namespace zu::net
