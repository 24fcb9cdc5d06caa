// NodeState: the one object that holds a running engine's state: identity,
// secrets, the folder engine (database, chunk store), the epoch keyring and
// the folded group, the live peer sessions and the notifiers the background
// tasks wait on. Built once by node_open and shared by reference count.
// Every mutable field sits behind its own lock or is atomic; locks are held
// briefly and never across a wait. The only nesting: the database lock, then
// the secrets mutex (a new group's keys written inside its transaction), and
// the secrets mutex, then the keyring lock (installing shared epoch keys).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu/blocking_pool.hpp"
#include "zu/error.hpp"
#include "zu/json.hpp"
#include "zu/net/identity.hpp"
#include "zu/sync/api_records.hpp"
#include "zu/sync/engine/engine.hpp"
#include "zu/sync/keys.hpp"
#include "zu/sync/msg.hpp"
#include "zu/sync/node/group_state.hpp"
#include "zu/sync/node/pairing_state.hpp"
#include "zu/sync/store/config.hpp"
#include "zu/sync/store/keyring.hpp"
#include "zu/sync/watch/scan_queue.hpp"

namespace zu::net {
class QuicConnection;
}  // namespace zu::net

namespace zu::sync {

// QUIC close codes the node uses on live sessions.
inline constexpr std::uint32_t kCloseRevoked = 6;
inline constexpr std::string_view kCloseRevokedReason = "revoked";
inline constexpr std::uint32_t kCloseFoldersChanged = 7;
inline constexpr std::string_view kCloseFoldersChangedReason = "folders changed";

// What a peer said of itself: its protocol, and its folders as its hello or
// latest summary listed them.
struct PeerHelloInfo {
  std::uint32_t proto = 0;
  std::vector<std::string> folders;
};

// A live session with a peer as the node reaches it; the session code
// implements it. Every call must return at once, be safe from any thread and
// take no lock of the node (offer runs under the sessions lock).
class PeerSession {
 public:
  virtual ~PeerSession() = default;
  // Closes the session's connection with this code and reason.
  virtual void close(std::uint32_t code, std::string_view reason) = 0;
  // Queues a message without waiting; false when the queue is full or closed.
  virtual bool offer(const Msg& msg) = 0;
  // Whether the session's connection is still open.
  virtual bool is_open() const { return true; }
  // The peer's folder list, replaced by each summary it sends.
  virtual void set_peer_folders(const std::vector<std::string>& folders) { (void)folders; }
  // The session's number in the node, for sessions over a connection.
  virtual std::optional<std::uint64_t> number() const { return std::nullopt; }
  // The connection the session runs on; none for other kinds of session.
  virtual std::shared_ptr<net::QuicConnection> quic_connection() const { return nullptr; }
  // The peer's protocol and folders; none for kinds of session without a hello.
  virtual std::optional<PeerHelloInfo> hello_info() const { return std::nullopt; }
  // When the session was registered; none for kinds of session without a hello.
  virtual std::optional<std::chrono::steady_clock::time_point> registered_at() const { return std::nullopt; }
  // Sends `last` as the session's final message, then closes with this code
  // and reason once the peer has closed or a short wait has passed. Does not wait.
  virtual void close_after(const Msg& last, std::uint32_t code, std::string_view reason) {
    (void)offer(last);
    close(code, reason);
  }
};

// The wait before the next dial of a member whose last dial failed.
struct DialBackoff {
  std::chrono::nanoseconds delay{0};
  std::chrono::steady_clock::time_point next_attempt{};
};

// What the node remembers of one folder of one peer between two summaries.
struct SummaryMismatch {
  std::string remote;
  std::string own;
  std::chrono::steady_clock::time_point seen_at{};
  std::uint32_t streak = 0;
};

// A wake-up that keeps at most one pending signal: signalling with nobody
// waiting lets the next wait pass at once; signalling again adds nothing.
class Notifier {
 public:
  void signal();
  // Whether a signal came (consumed) before the time-out.
  bool wait_for(std::chrono::milliseconds timeout);
  // Consumes a pending signal without waiting.
  bool take();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// How many sessions of each device passed the hello, and since when. Shared
// between the node and every registration; safe from any thread.
class LiveSessions : public std::enable_shared_from_this<LiveSessions> {
 public:
  // Releases its count when dropped.
  class Registration {
   public:
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept = default;
    ~Registration();

   private:
    friend class LiveSessions;
    Registration(std::shared_ptr<LiveSessions> owner, std::string device_id, std::int64_t started_ms)
        : owner_(std::move(owner)), device_id_(std::move(device_id)), started_ms_(started_ms) {}
    std::shared_ptr<LiveSessions> owner_;
    std::string device_id_;
    std::int64_t started_ms_ = 0;
  };

  // Starts the session's clock at now_ms().
  Registration register_session(std::string device_id);
  std::map<std::string, std::uint32_t> counts() const;
  // When each device's longest-running live session registered (ms since the epoch).
  std::map<std::string, std::int64_t> started_ms() const;

 private:
  void release(const std::string& device_id, std::int64_t started_ms);
  mutable std::mutex mu_;
  std::map<std::string, std::multiset<std::int64_t>> starts_;  // one entry per live session
};

// What the node asks of services above it when the group is created or
// adopted (the relay tasks and the mDNS advertisement); empty: nothing.
struct NodeHooks {
  std::function<void()> ensure_relay_task;
  std::function<void()> mdns_advertise;
  // Whether a pairing is open now; empty: none is.
  std::function<bool()> pairing_open;
  // Hosts a pairing on a connection from a device that is not a member (the
  // connection and its key); empty: such connections are refused.
  std::function<Status(std::shared_ptr<net::QuicConnection>, std::array<std::uint8_t, 32>)> pair_host;
  // The Internet path to a member (its key; whether it has addresses to try
  // directly): the connection and its route label. Blocks its dial thread;
  // empty: no relay path.
  std::function<std::optional<std::pair<std::shared_ptr<net::QuicConnection>, std::string>>(
      std::array<std::uint8_t, 32>, bool)>
      relay_route;
  // The relay status records for the status reply (an array); empty: none.
  std::function<json::Value()> relay_status;
};

struct NodeState {
  std::shared_ptr<FolderEngine> engine;
  net::DeviceIdentity identity;
  std::string key_hex;    // this device's public key, the member key it signs as
  std::string device_id;  // 16 characters
  std::filesystem::path data_dir;
  std::int64_t started_at = 0;

  // Secrets as last saved; taken before the keyring lock when both are needed.
  std::mutex secrets_mu;
  Secrets secrets;
  // How often secrets.json was written since opening.
  std::atomic<std::uint64_t> secrets_writes{0};

  mutable std::shared_mutex keyring_mu;
  std::optional<Keyring> keyring;  // none while the device holds no group keys

  mutable std::shared_mutex group_mu;
  GroupState group;

  std::mutex sessions_mu;
  std::map<std::string, std::shared_ptr<PeerSession>> sessions;  // by device id
  std::shared_ptr<LiveSessions> live_sessions = std::make_shared<LiveSessions>();

  Notifier group_changed;
  Notifier peers_changed;
  // Folders waiting for a scan; the service's rescan loop takes them.
  ScanQueue scan_queue;

  // The QUIC socket's local port once the endpoint is open (set once): -1
  // before, 0 when the socket cannot tell.
  std::atomic<std::int32_t> socket_port{-1};

  // Dialing (peers.hpp). Each table has its own lock, never nested.
  std::mutex dialing_mu;
  std::set<std::string> dialing_peers;  // members with a dial cycle running
  std::mutex backoff_mu;
  std::map<std::string, DialBackoff> dial_backoff;
  Notifier dial_wanted;
  std::mutex lan_mu;
  std::map<std::string, std::vector<SocketAddress>> lan_addrs;  // found on the LAN, by device id
  std::mutex hellos_mu;
  std::map<std::string, std::uint32_t> hellos_in_progress;
  std::atomic<std::uint64_t> next_session_no{0};

  // Chunk fetching and the transfer counters.
  Notifier pending_wanted;
  std::mutex stats_mu;
  TransferCounters stats;

  // Folder summaries, by (peer device id, folder id); then by peer.
  std::mutex mismatches_mu;
  std::map<std::pair<std::string, std::string>, SummaryMismatch> summary_mismatches;
  std::mutex full_index_mu;
  std::map<std::string, std::chrono::steady_clock::time_point> full_index_requested;

  std::atomic<std::uint64_t> folder_generation{0};
  std::atomic<bool> self_revoked{false};
  std::atomic<bool> sessions_paused{false};
  // A live session registered at least this long before a new connection
  // from the same member began its hello is one that member has lost (it
  // restarted, or its path changed), and the new one replaces it. Crossing
  // dials are closer together than this and keep the smaller id's dial.
  // Tests change it to reach either side of the rule.
  std::atomic<std::int64_t> crossing_dial_grace_ms{1'000};

  NodeHooks hooks;  // set before the node is shared

  // Pairing: the one session this device offers, and its LAN announcement.
  PairingSlot pairing;
  LanAnnouncement mdns_advertiser;
};

// Opens the data folder (0700), identity, secrets, database, chunk store,
// keyring and stored log, folds the log and builds the folder engine. Keys
// of another group than the stored log's (an adoption cut off between its
// two writes) cannot read that log: its rows are dropped, with a warning, and
// the device starts from its keys alone. The first error ends the opening.
Result<std::shared_ptr<NodeState>> node_open(EngineConfig config, BlockingPool& pool);

GroupState node_group_snapshot(const NodeState& node);
// The keyring holds keys and the folded group has an id.
bool node_has_group(const NodeState& node);
std::optional<Keyring> node_keyring_copy(const NodeState& node);

LiveSessions::Registration node_hello_register_session(const std::shared_ptr<LiveSessions>& registry,
                                                       std::string device_id);

// Writes secrets.json from node.secrets; the caller holds secrets_mu.
Status node_save_secrets_locked(NodeState& node);

// Pushes copies of the keyring and of the members' names to the folder engine.
void node_publish_to_engine(NodeState& node);

void node_queue_folder_scan(NodeState& node, std::string_view folder);

// Test-only: called with the name of a step once it is done ("revoke-signed",
// "revoke-stored"; when a group is created or adopted "group-wiped",
// "group-keys-saved", "group-committed"), so a test can stop the process there.
class ScopedNodeStepHook {
 public:
  using Fn = std::function<void(std::string_view step)>;
  explicit ScopedNodeStepHook(Fn fn);
  ~ScopedNodeStepHook();
  ScopedNodeStepHook(const ScopedNodeStepHook&) = delete;
  ScopedNodeStepHook& operator=(const ScopedNodeStepHook&) = delete;

 private:
  Fn mine_;
  const Fn* previous_;
};
void node_step(std::string_view step);

}  // namespace zu::sync
