// The pairing session as the local API sees it: none, or the node's one
// session that is waiting, paired or failed, with its deadline and counted
// attempts. The board reads the node's session once attached to the node
// (until then a slot of its own, for tests), and reaches the pairing exchange
// through its seams; without them pair.start and pair.join answer that
// pairing is not available. Every member is safe from any thread; the lock
// is held only to copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zu/blocking_pool.hpp"
#include "zu/error.hpp"
#include "zu/json.hpp"
#include "zu/net/quic/endpoint.hpp"
#include "zu/sync/node/node.hpp"
#include "zu/sync/node/pairing_state.hpp"
#include "zu/sync/store/config.hpp"

namespace zu::sync {

inline constexpr std::uint32_t kPairMaxFailedCodes = kPairMaxAttempts;

// What pair.start answers: the node's code, link (without &a= and &v=) and
// seconds left.
struct PairStart {
  std::string code;
  std::string link;
  std::uint64_t expires_secs = 0;
};

class PairingBoard {
 public:
  using StartFn = std::function<Result<PairStart>(bool fresh)>;
  using JoinFn = std::function<boost::asio::awaitable<Result<std::string>>(std::optional<SocketAddress> host,
                                                                           std::string input)>;
  using CancelFn = std::function<void()>;

  // From now on the session is the node's.
  void attach(std::shared_ptr<NodeState> node);

  std::optional<PairingSession> snapshot() const;
  void set(std::optional<PairingSession> session);
  // Waiting, deadline not passed, fewer than five attempts (and, attached,
  // the device not revoked).
  bool open() const;
  // {open, state, expires_secs, name, error, attempts}, or {open:false, state:"none"}.
  json::Value status_value() const;
  // Drops the session: through the exchange's seam (which also announces
  // that no pairing is open) once plugged in.
  void cancel();

  // The pairing exchange's entry points; empty until it is plugged in.
  void set_exchange(StartFn start, JoinFn join, CancelFn cancel = {});
  StartFn starter() const;
  JoinFn joiner() const;

 private:
  PairingSlot& slot() const;
  mutable std::mutex mu_;
  mutable PairingSlot own_;
  std::shared_ptr<NodeState> node_;
  StartFn start_;
  JoinFn join_;
  CancelFn cancel_;
};

// The node's QUIC endpoint once the service has opened it (null before).
using EndpointFn = std::function<std::shared_ptr<net::QuicEndpoint>()>;

// Attaches the board to the node and plugs the node's pairing into it:
// pair.start and pair.cancel call the node at once, pair.join runs the
// joining exchange on the pool over the endpoint the function gives.
void plug_node_pairing(PairingBoard& board, std::shared_ptr<NodeState> node, BlockingPool& pool, EndpointFn endpoint);

}  // namespace zu::sync
