// The local API server: one JSON line each way on a Unix stream connection,
// the reply envelope, the `subscribe` event stream, the dispatcher of action
// names, and the listening socket api.sock with its single-instance rule and
// access checks. One coroutine per connection on the service's Asio context;
// requests of one connection run strictly one after the other, connections
// independently. Engine work of an action runs on the blocking pool; the long
// waits (pair.join, update.check) on a lane of their own, so that clients
// left waiting never hold the threads that answer everyone else. An
// ApiContext is shared by every connection and only read after start-up (its
// ApiLoad counters are atomic).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "zu/blocking_pool.hpp"
#include "zu/error.hpp"
#include "zu/json.hpp"
#include "zu/sync/api/pairing.hpp"
#include "zu/sync/api/status.hpp"
#include "zu/sync/node/node.hpp"

namespace zu::sync {

// The longest request line kept; a longer one ends its connection (after the
// replies of the lines before it).
inline constexpr std::size_t kApiMaxLine = std::size_t{1} << 20;
inline constexpr std::size_t kApiReadBuffer = 8192;
// Unfinished lines held across all connections: past it the connection whose
// line would cross the bound ends, so memory does not grow with the number of
// clients.
inline constexpr std::size_t kApiMaxBuffered = std::size_t{32} << 20;
// Open connections at most, and the descriptors kept free below the process
// limit for the engine's own files and sockets; past the bound the accept
// loop waits and new clients queue in the listen backlog.
inline constexpr std::size_t kApiMaxConnections = 4096;
inline constexpr std::size_t kApiDescriptorHeadroom = 256;
inline constexpr std::string_view kBadJsonLine = "{\"ok\":false,\"error\":\"bad_json\"}\n";

// What every connection shares: the open connections and the buffered bytes.
struct ApiLoad {
  std::size_t max_connections = kApiMaxConnections;
  std::size_t max_buffered = kApiMaxBuffered;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> buffered{0};
};

// The connection bound under a descriptor limit: the limit less the headroom
// (at least 16), at most kApiMaxConnections.
std::size_t api_connection_bound(std::uint64_t descriptor_limit);

struct ApiContext {
  std::shared_ptr<NodeState> node;
  BlockingPool* pool = nullptr;
  // The lane of the long waits; none: they share `pool`.
  BlockingPool* waits = nullptr;
  std::shared_ptr<ApiLoad> load = std::make_shared<ApiLoad>();
  std::shared_ptr<PairingBoard> pairing = std::make_shared<PairingBoard>();
  std::shared_ptr<FolderSummaryCache> summaries = std::make_shared<FolderSummaryCache>();
  // What the peer sessions know of each peer's folders; none: connected peers read "checking".
  std::shared_ptr<const PeerViews> peer_views;
};

using ApiStream = boost::asio::local::stream_protocol::socket;

// The named action's result; "unknown_action" for a name no action has.
boost::asio::awaitable<Result<json::Value>> api_dispatch(std::string action, std::shared_ptr<ApiContext> ctx,
                                                         const json::Value& request);

// The reply line (with its line feed) for one request line; none for a blank
// line. Sets `subscribe` instead of answering when the action is subscribe.
struct ApiLineOutcome {
  bool skip = false;
  bool subscribe = false;
  std::string reply;
  json::Value request;
};
boost::asio::awaitable<ApiLineOutcome> api_answer_line(std::string_view line, std::shared_ptr<ApiContext> ctx);

// Serves one accepted connection to its end.
boost::asio::awaitable<void> api_connection(ApiStream stream, std::shared_ptr<ApiContext> ctx);

// The subscription filter of a subscribe request: the text elements of `apps`.
std::vector<std::string> subscribe_filter(const json::Value& request);
// Whether an event passes the filter (Index never does).
bool subscribe_passes(const Event& event, const std::vector<std::string>& filter);

// Prepares the socket's folder (created 0700 when missing; it must be a
// folder of this user, and is made 0700), refuses when another engine answers
// at the path ("ya hay un Zu Sync en marcha (socket P)"), removes a stale
// socket of this user (nothing else), and binds with mode 0600.
Result<boost::asio::local::stream_protocol::acceptor> api_listen(boost::asio::any_io_executor executor,
                                                                 const std::filesystem::path& path);

// Accepts until the acceptor fails for good; each connection of this user gets
// its own coroutine, others are closed at once. At the connection bound it
// waits for one to end; out of descriptors it waits and tries again.
boost::asio::awaitable<Status> api_accept_loop(boost::asio::local::stream_protocol::acceptor& acceptor,
                                               std::shared_ptr<ApiContext> ctx);

}  // namespace zu::sync
