// Peer connections and sessions over QUIC: the dial supervisor and its dial
// cycles, the accept loop, the hello exchange that admits a member, the
// session loop on the control stream with its announce, summary and chunk
// serving tasks, and the pending task that fetches missing chunks. Sessions
// block on their streams, so every task is a thread of the PeerNetwork that
// started it; stop() ends them all. The node's tables are taken one lock at a
// time, never across a network wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zu/error.hpp"
#include "zu/net/quic/endpoint.hpp"
#include "zu/sync/frame.hpp"
#include "zu/sync/node/node.hpp"

namespace zu::sync {

// Close codes of connections the node closes itself.
inline constexpr std::uint32_t kCloseBye = 0;
inline constexpr std::uint32_t kCloseWrongPeer = 1;
inline constexpr std::uint32_t kCloseNotMember = 3;
inline constexpr std::uint32_t kCloseBadHello = 4;
inline constexpr std::uint32_t kCloseDuplicate = 5;

inline constexpr std::chrono::milliseconds kDialTick{2'000};
inline constexpr std::chrono::milliseconds kConnectStagger{150};
inline constexpr std::chrono::milliseconds kConnectTimeout{4'000};
inline constexpr std::chrono::milliseconds kHelloTimeout{10'000};
inline constexpr std::chrono::milliseconds kAnnounceIdle{5'000};
inline constexpr std::chrono::milliseconds kSummaryFirst{300};
inline constexpr std::chrono::milliseconds kPendingTick{2'000};
inline constexpr std::chrono::milliseconds kChunkFetchLimit{60'000};
inline constexpr std::size_t kSendQueueRoom = 16;
inline constexpr std::size_t kWantQueueRoom = 4;
inline constexpr std::int64_t kAnnouncePage = 500;
inline constexpr std::size_t kParallelFetches = 8;
// The longest gap without a new byte in a frame whose length has arrived.
inline constexpr std::chrono::milliseconds kFrameStall{10'000};

// The back-off after a failed dial cycle: 1 s, then doubling up to 30 s.
DialBackoff dial_backoff_after_failure(const std::optional<DialBackoff>& previous,
                                       std::chrono::steady_clock::time_point now);

// A member's candidate addresses in dialing order: its LAN addresses, its
// stored peer row's addresses, the static peers; each once, tailscale ones
// left out when that switch is off, then stably sorted by route rank.
std::vector<SocketAddress> node_refresh_peer_routes(NodeState& node, std::string_view device_id);

net::UdpEndpoint to_udp_endpoint(const SocketAddress& a);
SocketAddress from_udp_endpoint(const net::UdpEndpoint& e);

// Threads that end by themselves; join() waits for all of them. Safe from any
// thread but the ones it runs.
class TaskThreads {
 public:
  TaskThreads() = default;
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;
  ~TaskThreads();
  void spawn(std::move_only_function<void()> fn);
  void join();

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_locked();
  std::mutex mu_;
  std::vector<Entry> entries_;
};

// The node's network side over one QUIC endpoint.
class PeerNetwork : public std::enable_shared_from_this<PeerNetwork> {
 public:
  PeerNetwork(std::shared_ptr<NodeState> node, std::shared_ptr<net::QuicEndpoint> endpoint,
              std::chrono::milliseconds frame_stall = kFrameStall);
  ~PeerNetwork();
  PeerNetwork(const PeerNetwork&) = delete;
  PeerNetwork& operator=(const PeerNetwork&) = delete;

  // The dial supervisor, the accept loop and the pending task.
  void start();
  // Closes the endpoint and waits for every task.
  void stop();
  bool stopping() const noexcept { return stopping_.load(); }

  NodeState& node() noexcept { return *node_; }
  const std::shared_ptr<NodeState>& node_ptr() const noexcept { return node_; }
  const std::shared_ptr<net::QuicEndpoint>& endpoint() const noexcept { return endpoint_; }
  TaskThreads& tasks() noexcept { return tasks_; }
  std::chrono::milliseconds frame_stall() const noexcept { return frame_stall_; }

  // One supervisor pass: starts the dial cycles it finds due.
  void supervise_once();
  // One pass of the pending task; how many chunks it fetched.
  std::size_t pending_pass();

 private:
  void dial_task(std::string key_hex, std::string device_id);
  void accept_loop();
  void incoming_connection(std::shared_ptr<net::QuicConnection> conn);

  std::shared_ptr<NodeState> node_;
  std::shared_ptr<net::QuicEndpoint> endpoint_;
  std::chrono::milliseconds frame_stall_;
  std::atomic<bool> stopping_{false};
  TaskThreads tasks_;
  TaskThreads loops_;
};

// Tries one address after its stagger: the connection when it answers with
// the expected key, else none (another key is closed 1 "wrong peer").
std::optional<std::shared_ptr<net::QuicConnection>> peer_connect_attempt(
    const std::shared_ptr<net::QuicEndpoint>& endpoint, const SocketAddress& address,
    const std::array<std::uint8_t, 32>& expected, std::size_t index, const std::atomic<bool>& cancelled);

// The hello exchange on a new connection, then the session until it ends.
// Errors: "sin saludo", "saludo esperado", "not_member", "saludo que no
// casa", "las carpetas cambiaron durante el saludo", the database's, the
// frames', the session loop's. A lost duplicate is success.
Status peer_hello(PeerNetwork& net, std::string key_hex, std::string route,
                  std::shared_ptr<net::QuicConnection> conn, bool outgoing);

// Answers one chunk request on a stream the peer opened: the chunk when a row
// of one of the session's folders lists it, else absent.
void peer_request_task(NodeState& node, std::unique_ptr<net::QuicStream> stream,
                       std::span<const std::string> folders);

}  // namespace zu::sync
