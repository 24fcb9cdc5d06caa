// Peer connections and sessions over QUIC: the dial supervisor and its dial
// cycles, the accept loop, the hello exchange that admits a member, the
// session loop on the control stream with its announce, summary and chunk
// serving tasks, and the pending task that fetches missing chunks. Sessions
// block on their streams, so every task is a thread of the PeerNetwork that
// started it; stop() ends them all. What the network starts is bounded:
// incoming connections per peer and in all (past the bound they are closed
// "busy"), chunk requests per connection and in all (past it they wait in the
// peer's QUIC stream limit), and the bytes of chunk replies in flight; chunk
// requests run on a fixed pool of the PeerNetwork. A thread that cannot be
// started fails the work it was for, never the service. The node's tables are taken one lock at a
// time, never across a network wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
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

#include "zu/blocking_pool.hpp"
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
// Closed at once: the bound of incoming connections is reached.
inline constexpr std::uint32_t kCloseBusy = 8;

inline constexpr std::chrono::milliseconds kDialTick{2'000};
inline constexpr std::chrono::milliseconds kConnectStagger{150};
inline constexpr std::chrono::milliseconds kConnectTimeout{4'000};
inline constexpr std::chrono::milliseconds kHelloTimeout{10'000};
// How long a member waits for a revoked device to read the records that
// revoke it (and close by itself) before closing the session.
inline constexpr std::chrono::milliseconds kRevokedFarewell{5'000};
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

// Incoming connections served at once: a member's (hello, then its session)
// per key and in all, and a stranger's (a pairing attempt) per address and in
// all. A stranger never takes a member's room.
inline constexpr std::size_t kIncomingPerMember = 2;
inline constexpr std::size_t kIncomingMembers = 64;
inline constexpr std::size_t kIncomingPerStranger = 4;
inline constexpr std::size_t kIncomingStrangers = 16;
// Chunk requests served at once per connection and in all, on this many
// threads, with at most this many reply bytes in flight.
inline constexpr std::size_t kChunkRequestsPerConnection = kParallelFetches;
inline constexpr std::size_t kChunkRequestsTotal = 64;
inline constexpr unsigned kChunkServeThreads = 8;
inline constexpr std::size_t kChunkReplyBytesInFlight = 8 * MAX_CHUNK_REPLY_LEN;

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
  // Error "no se pudo iniciar un hilo: ..." when the system refuses a thread
  // (the task is then dropped unrun).
  Status spawn(std::move_only_function<void()> fn);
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

// Room for work counted per key and in all. A Slot gives its room back when
// it goes. Safe from any thread.
class WorkBound {
 public:
  WorkBound(std::size_t total, std::size_t per_key) : total_(total), per_key_(per_key) {}
  WorkBound(const WorkBound&) = delete;
  WorkBound& operator=(const WorkBound&) = delete;

  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : bound_(std::exchange(other.bound_, nullptr)), key_(std::move(other.key_)) {}
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    void release();
    explicit operator bool() const noexcept { return bound_ != nullptr; }

   private:
    friend class WorkBound;
    Slot(WorkBound* bound, std::string key) : bound_(bound), key_(std::move(key)) {}
    WorkBound* bound_ = nullptr;
    std::string key_;
  };

  // A slot when the key and the whole have room now; else none.
  std::optional<Slot> try_take(const std::string& key);
  // Waits for room until `give_up()` holds (looked at every 100 ms).
  std::optional<Slot> take(const std::string& key, const std::function<bool()>& give_up);
  std::size_t in_use() const;

 private:
  void give_back(const std::string& key);
  const std::size_t total_;
  const std::size_t per_key_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t used_ = 0;
  std::map<std::string, std::size_t> per_;
};

// Bytes reserved while they are in flight, within a fixed budget. Safe from
// any thread; a Reservation returns what it holds when it goes.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t budget) : budget_(budget) {}
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    Reservation& operator=(Reservation&&) = delete;
    ~Reservation();
    // Keeps only `bytes` of what is held.
    void shrink_to(std::size_t bytes);

   private:
    friend class ByteBudget;
    Reservation(ByteBudget* b, std::size_t bytes) : budget_(b), bytes_(bytes) {}
    ByteBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };
  // Waits for `bytes` (at most the budget) until the deadline; none then.
  std::optional<Reservation> reserve(std::size_t bytes, Deadline until);
  std::size_t in_flight() const;

 private:
  void give_back(std::size_t bytes);
  const std::size_t budget_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t used_ = 0;
};

// The chunk server's reply buffers: one taken comes back when its last
// holder (the stream, once the peer acknowledged it) lets it go, and is
// reused for the next reply; at most `keep` wait idle. trim() frees them,
// once the transfer is over. Safe from any thread; buffers may outlive the
// owner's handle.
class ReplyBuffers : public std::enable_shared_from_this<ReplyBuffers> {
 public:
  explicit ReplyBuffers(std::size_t keep) : keep_(keep) { idle_.reserve(keep); }
  // An empty buffer with room for the largest reply.
  std::shared_ptr<ChunkBytes> take();
  std::size_t idle() const;
  void trim();

 private:
  void give_back(ChunkBytes* b) noexcept;
  const std::size_t keep_;
  mutable std::mutex mu_;
  std::vector<ChunkBytes> idle_;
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
  WorkBound& chunk_requests() noexcept { return chunk_requests_; }
  const WorkBound& incoming_members() const noexcept { return incoming_members_; }
  ByteBudget& reply_bytes() noexcept { return reply_bytes_; }
  const std::shared_ptr<ReplyBuffers>& reply_buffers() const noexcept { return reply_buffers_; }
  BlockingPool& request_pool() noexcept { return request_pool_; }

  // One supervisor pass: starts the dial cycles it finds due.
  void supervise_once();
  // One pass of the pending task; how many chunks it fetched.
  std::size_t pending_pass();

 private:
  void dial_task(std::string key_hex, std::string device_id);
  void accept_loop();
  void admit(std::shared_ptr<net::QuicConnection> conn);
  void incoming_member(std::shared_ptr<net::QuicConnection> conn, std::string key_hex, std::string route);

  std::shared_ptr<NodeState> node_;
  std::shared_ptr<net::QuicEndpoint> endpoint_;
  std::chrono::milliseconds frame_stall_;
  std::atomic<bool> stopping_{false};
  WorkBound incoming_members_{kIncomingMembers, kIncomingPerMember};
  WorkBound incoming_strangers_{kIncomingStrangers, kIncomingPerStranger};
  WorkBound chunk_requests_{kChunkRequestsTotal, kChunkRequestsPerConnection};
  ByteBudget reply_bytes_{kChunkReplyBytesInFlight};
  std::shared_ptr<ReplyBuffers> reply_buffers_ = std::make_shared<ReplyBuffers>(kChunkRequestsPerConnection);
  // Declared after what its tasks use, so it is gone (its tasks ended) first.
  BlockingPool request_pool_{kChunkServeThreads};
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
// `settled`, when given, is called once: true when the peer's first message
// of the session arrived (it kept the session), false when the exchange or
// the session ended before; the dialer's back-off follows it.
Status peer_hello(PeerNetwork& net, std::string key_hex, std::string route,
                  std::shared_ptr<net::QuicConnection> conn, bool outgoing,
                  std::function<void(bool)> settled = {});

// Answers one chunk request on a stream the peer opened: the chunk when a row
// of one of the session's folders lists it, else absent; its reply's bytes
// are reserved in `budget` while they are in flight, in a buffer of `buffers`.
void peer_request_task(NodeState& node, ByteBudget& budget, ReplyBuffers& buffers,
                       std::unique_ptr<net::QuicStream> stream, std::span<const std::string> folders);

}  // namespace zu::sync
