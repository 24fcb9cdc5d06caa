// STUN (RFC 5389) Binding exchanges from the QUIC socket and the NAT
// classification built on them. The wire functions are pure; an exchange
// runs as a coroutine on its caller's executor and talks to its port only
// through StunPort, whose implementations must be safe from any thread.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "zu/async.hpp"
#include "zu/error.hpp"
#include "zu/sync/relay.hpp"

namespace zu::net {

using StunId = std::array<std::uint8_t, 12>;
using StunEndpoint = boost::asio::ip::udp::endpoint;

inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr std::int64_t kStunGiveUpMs = 1'500;
inline constexpr std::int64_t kStunFirstWaitMs = 250;
inline constexpr std::size_t kStunMaxServers = 4;

struct StunReply {
  StunId transaction_id{};
  StunEndpoint mapped;
};

// A new transaction id and the 20-byte Binding Request carrying it.
std::pair<StunId, std::array<std::uint8_t, 20>> stun_binding_request();
// A Binding success response's mapped address (XOR-MAPPED-ADDRESS first,
// else the last MAPPED-ADDRESS), or nothing for anything else.
std::optional<StunReply> parse_stun_response(std::span<const std::uint8_t> datagram);

// Where exchanges send their requests and find their answers.
class StunPort {
 public:
  virtual ~StunPort() = default;
  // Registers a claim for answers carrying the id (replacing another one);
  // the claim returns true when it took the answer, which ends the entry.
  virtual void insert(const StunId& id, std::function<bool(std::span<const std::uint8_t>)> claim) = 0;
  virtual void remove(const StunId& id) = 0;
  // Sends from the QUIC socket, waiting while it would block.
  virtual Awaitable<std::error_code> send(StunEndpoint to, std::vector<std::uint8_t> bytes) = 0;
};

// The port of a Mux (zu/net/quic/mux.hpp), without a link to it: any type
// with stun_insert, stun_remove and send_udp_datagram of those forms.
template <class M>
class MuxStunPort final : public StunPort {
 public:
  explicit MuxStunPort(std::shared_ptr<M> mux) : mux_(std::move(mux)) {}
  void insert(const StunId& id, std::function<bool(std::span<const std::uint8_t>)> claim) override {
    mux_->stun_insert(id, std::move(claim));
  }
  void remove(const StunId& id) override { mux_->stun_remove(id); }
  Awaitable<std::error_code> send(StunEndpoint to, std::vector<std::uint8_t> bytes) override {
    co_return co_await mux_->send_udp_datagram(to, std::move(bytes));
  }

 private:
  std::shared_ptr<M> mux_;
};

// One exchange with server S: the request at about 0, 250, 750 and 1500 ms
// until an answer. Errors: "STUN sin respuesta", "STUN cancelado", the
// socket's send error. S comes back beside the result.
Awaitable<std::pair<StunEndpoint, Result<StunEndpoint>>> stun_probe(StunPort& port, StunEndpoint server,
                                                                    AsyncClock& clock = steady_async_clock());

// host:port to its first IPv4 address, within 2 s; nothing otherwise.
Awaitable<std::optional<StunEndpoint>> resolve_stun_server(std::string name, AsyncClock& clock = steady_async_clock());

// "a.b.c.d:port", or "[v6%scope]:port".
std::string socket_address_text(const StunEndpoint& a);

// Candidates from the first four servers: distinct mapped addresses and
// "cone" / "symmetric" / "unknown". Never fails.
Awaitable<sync::Cands> classify_nat(std::vector<std::string> servers, StunPort& port,
                                    AsyncClock& clock = steady_async_clock());

}  // namespace zu::net
