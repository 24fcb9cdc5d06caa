// The anchor side of the relay: one long-lived registration as `host` per
// configured relay (hello with candidates and the allow list, channel and
// hole punching for each permitted `incoming`, allow and candidate refreshes,
// back-off 2 s doubling to 60 s), the set of those tasks with one status
// record per relay, and the pruning of idle channels. The tasks run on the
// caller's executor; the status list is behind one lock, held only to copy or
// change a record; a RelayHandle is owned by one holder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "zu/async.hpp"
#include "zu/error.hpp"
#include "zu/log.hpp"
#include "zu/net/identity.hpp"
#include "zu/net/relay/session.hpp"
#include "zu/sync/relay.hpp"

namespace zu::net {

inline constexpr std::size_t kRelayAllowLimit = 256;
inline constexpr std::int64_t kRelayBackoffFirstMs = 2'000;
inline constexpr std::int64_t kRelayBackoffMaxMs = 60'000;
inline constexpr std::string_view kAnchorApp = "zusync-anchor/0.2.0";

// What the relay paths need of the node's network (its Mux and STUN).
class RelayNetwork : public RelayDatagramPort {
 public:
  // A new datagram queue (512 datagrams, 1 MiB) for one relay connection.
  virtual std::shared_ptr<RelayDatagramSource> open_datagram_queue() = 0;
  // This device's candidates from the STUN servers (never fails).
  virtual Awaitable<sync::Cands> gather_candidates(std::vector<std::string> stun) = 0;
  // Registers the channel for the queue; its virtual address as text.
  virtual std::string register_channel(RelayDatagramSource& queue, std::uint64_t channel) = 0;
  // Starts probing the direct candidates of `cands` on its own (nobody waits
  // for it); returns how many there are.
  virtual std::size_t start_punching(const sync::Cands& cands, std::chrono::milliseconds delay,
                                     std::chrono::milliseconds window, std::uint64_t nonce) = 0;
  // Drops the channel routes idle for longer than `idle`.
  virtual void prune_idle_channels(std::chrono::milliseconds idle) = 0;
};

struct RelayStatus {
  std::string url;
  std::string region;
  std::string state = "connecting";
  std::string nat;
  std::uint64_t allowed = 0;
  bool cut = false;
  friend bool operator==(const RelayStatus&, const RelayStatus&) = default;
};

class RelayStatusList {
 public:
  explicit RelayStatusList(std::vector<RelayStatus> records) : records_(std::move(records)) {}
  std::vector<RelayStatus> snapshot() const;
  // Each changes one record; an index past the end changes nothing.
  void set_connecting(std::size_t i);
  void set_online(std::size_t i, std::string nat, std::uint64_t allowed, bool cut);
  void set_allowed(std::size_t i, std::uint64_t allowed, bool cut);
  void set_nat(std::size_t i, std::string nat);
  void set_error(std::size_t i);

 private:
  template <class F>
  void update(std::size_t i, F&& f);
  mutable std::mutex mu_;
  std::vector<RelayStatus> records_;
};

// Keys url, region, state, nat, allowed, cut, in this order.
std::string serialize_relay_status(const RelayStatus& status);
std::string relay_statuses_to_json(const std::vector<RelayStatus>& statuses);

struct RelayAllowList {
  std::vector<std::string> fingerprints;  // sorted, distinct, at most 256
  bool cut = false;
};
// How a key written as hex is read (the configuration's one rule, given by the node).
using RelayKeyReader = std::function<std::optional<std::array<std::uint8_t, 32>>(std::string_view)>;
// SHA-256 of each key that `read_key` reads, as lower-case hex.
RelayAllowList build_relay_allow_list(const std::vector<std::string>& member_keys, const RelayKeyReader& read_key);

// Wakes one waiting relay task per signal; a signal with nobody waiting lets
// the next wait pass at once.
class RelayWake {
 public:
  void signal() { (void)queue_.try_push(true); }
  Awaitable<void> wait() { (void)co_await queue_.pop(); }

 private:
  RelayQueue<bool> queue_{1};
};

struct RelayTaskInputs {
  DeviceIdentity identity;
  std::shared_ptr<RelayNetwork> network;
  RelayPathTarget target;
  std::vector<std::string> stun;
  bool force_relay = false;
  // Every other member's public key as hex.
  std::function<std::vector<std::string>()> member_keys;
  RelayKeyReader read_key;
  std::shared_ptr<RelayStatusList> statuses;
  std::size_t index = 0;
  std::shared_ptr<RelayWake> group_changed;
  LogSink log;
  AsyncClock* clock = &steady_async_clock();
  RelayConnectLimits limits;
};

// Never ends by itself; stops when its task is cancelled.
Awaitable<void> run_relay_task(RelayTaskInputs in);
// One session, from the connect to its end: the error, or success for a
// normal end. Exposed for tests.
Awaitable<Status> run_relay_session(RelayTaskInputs& in);

// The running set; dropping it stops every task.
class RelayHandle {
 public:
  RelayHandle(std::shared_ptr<RelayStatusList> statuses, std::shared_ptr<RelayWake> wake,
              std::vector<std::function<void()>> stops);
  ~RelayHandle();
  RelayHandle(const RelayHandle&) = delete;
  RelayHandle& operator=(const RelayHandle&) = delete;
  std::vector<RelayStatus> snapshot() const { return statuses_->snapshot(); }
  // The group changed: the allow lists are rebuilt now.
  void group_changed() { wake_->signal(); }

 private:
  std::shared_ptr<RelayStatusList> statuses_;
  std::shared_ptr<RelayWake> wake_;
  std::vector<std::function<void()>> stops_;
};

struct RelaySetInputs {
  DeviceIdentity identity;
  std::shared_ptr<RelayNetwork> network;
  std::vector<RelayPathTarget> relays;
  std::vector<std::string> stun;
  bool force_relay = false;
  std::function<std::vector<std::string>()> member_keys;
  RelayKeyReader read_key;
  LogSink log;
};

// One task per relay and the channel pruning (every 30 s, idle > 120 s).
std::unique_ptr<RelayHandle> spawn_relay_tasks(boost::asio::any_io_executor ex, RelaySetInputs in);

}  // namespace zu::net
