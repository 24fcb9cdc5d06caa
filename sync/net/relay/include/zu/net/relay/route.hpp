// The calling side of the relay: reach a member across the Internet. Every
// configured relay is contacted at once; the first whose session is up
// introduces this device (hello as viewer, connect), and on the `peer`
// answer the node's dials race over the direct candidates and the relay
// channel. The whole attempt is bounded by 12 s. Runs as one task on the
// caller's executor; what it starts ends with it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zu/async.hpp"
#include "zu/error.hpp"
#include "zu/log.hpp"
#include "zu/net/identity.hpp"
#include "zu/net/relay/session.hpp"
#include "zu/net/relay/task.hpp"
#include "zu/sync/frame.hpp"
#include "zu/sync/relay.hpp"

namespace zu::net {

inline constexpr std::string_view kViewerApp = "zusync/0.2.0";
inline constexpr std::chrono::milliseconds kRelayRouteLimit{12'000};
inline constexpr std::chrono::milliseconds kRendezvousAnswer{6'000};

// What the winning dial gave.
struct RelayRouteDial {
  std::shared_ptr<sync::PeerConnection> connection;
  bool via_relay = false;
};

// The dials of one introduction (direct candidates, hole punching, the relay
// channel on `session`), given by the node; the first connection with the
// member's key, or the last dial error.
using RelayIntroductionDial = std::function<Awaitable<Result<RelayRouteDial>>(
    RelaySession& session, std::string region, sync::FromRelay::Peer peer, sync::Cands own)>;

struct RelayRouteInputs {
  DeviceIdentity identity;
  std::shared_ptr<RelayNetwork> network;
  std::vector<RelayPathTarget> relays;
  std::vector<std::string> stun;
  bool force_relay = false;
  std::array<std::uint8_t, 32> member_key{};
  RelayIntroductionDial dial;
  LogSink log;
  RelayConnectLimits limits;
};

struct RelayRouteResult {
  std::string region;
  std::optional<RelaySession> session;  // kept only when the channel won
  RelayRouteDial dial;
};

struct RelayRouteError {
  enum class Kind { NotAllowed, Offline, Other };
  Kind kind = Kind::Other;
  Error error;
  // "not_allowed", "offline", or the error's own text.
  std::string text() const;
};

Awaitable<std::expected<RelayRouteResult, RelayRouteError>> relay_route_attempt(RelayRouteInputs in);

// After the delay, the attempt under its 12 s bound; failures end in one
// debug line "relevo: {error}" and nothing.
Awaitable<std::optional<RelayRouteResult>> relay_route_task(RelayRouteInputs in, std::chrono::milliseconds delay);

}  // namespace zu::net
