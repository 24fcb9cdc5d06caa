// The node's side of the relay: the relay library's interfaces on the node's
// Mux, QUIC endpoint and STUN (channel queues, candidates, punching, dials),
// the relay task set started and dropped as configuration and group say, and
// the relay route to a member for the dial threads. Safe from any thread;
// route() blocks its caller (a dial thread) for at most the attempt's bound.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "zu/net/quic/endpoint.hpp"
#include "zu/net/quic/mux.hpp"
#include "zu/net/relay/task.hpp"
#include "zu/sync/node/node.hpp"
#include "zu/sync/store/relay_config.hpp"

namespace zu::sync {

// The configured relays as the connect step takes them (URL parsed, host
// without IPv6 brackets); an entry whose URL does not parse keeps none.
std::vector<net::RelayPathTarget> relay_path_targets(const RelayConfig& config);

class NodeRelay {
 public:
  NodeRelay(std::shared_ptr<NodeState> node, boost::asio::any_io_executor ex, std::shared_ptr<net::Mux> mux,
            std::shared_ptr<net::QuicEndpoint> endpoint);
  ~NodeRelay();

  // Starts the task set when relays are configured, anchor mode is on and
  // the device is in a group; drops it otherwise. A running set is told of
  // the change instead (its allow lists refresh at once).
  void ensure_tasks();
  std::vector<net::RelayStatus> statuses() const;
  // The member reached through the relays: the connection and its route
  // label ("public" or "relay"), or nothing.
  std::optional<std::pair<std::shared_ptr<net::QuicConnection>, std::string>> route(
      const std::array<std::uint8_t, 32>& member_key, bool have_addresses);

 private:
  std::shared_ptr<NodeState> node_;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<net::Mux> mux_;
  std::shared_ptr<net::QuicEndpoint> endpoint_;
  std::shared_ptr<net::RelayNetwork> network_;
  mutable std::mutex mu_;
  std::unique_ptr<net::RelayHandle> handle_;  // under mu_
};

}  // namespace zu::sync
