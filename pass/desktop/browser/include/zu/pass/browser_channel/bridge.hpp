// The browser channel's state, one per program: the pairings of the open vault,
// the pending pairing requests, the seen-nonce queue and the pending passkey
// requests, each under its own lock (never two held at once, never together
// with the session lock), plus the window operations the channel asks of the
// GUI thread and the reply queues of the connections. Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zu/json.hpp"
#include "zu/secret.hpp"

namespace zu::pass {

// One connection's queue of reply lines: many senders, one writer. Lines
// pushed after the writer stopped are dropped.
class ReplyQueue {
 public:
  // Called (from any thread) whenever a line arrives or the last sender goes.
  explicit ReplyQueue(std::function<void()> wake = {}) : wake_(std::move(wake)) {}
  struct Next {
    std::optional<std::string> line;
    bool finished = false;  // no line and no sender left
  };
  Next take();
  void stop();  // the writer gave up: drop what is queued and what comes
  bool push(std::string line);
  void add_sender();
  void drop_sender();

 private:
  std::function<void()> wake_;
  std::mutex mu_;
  std::deque<std::string> lines_;
  std::size_t senders_ = 0;
  bool stopped_ = false;
};

// A sending end of a connection's reply queue; copies are further senders.
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<ReplyQueue> q) : q_(std::move(q)) {
    if (q_) q_->add_sender();
  }
  ReplySender(const ReplySender& o) : ReplySender(o.q_) {}
  ReplySender(ReplySender&& o) noexcept : q_(std::move(o.q_)) {}
  ReplySender& operator=(ReplySender o) noexcept {
    std::swap(q_, o.q_);
    return *this;
  }
  ~ReplySender() { reset(); }
  void reset() {
    if (q_) q_->drop_sender();
    q_.reset();
  }
  // False when the connection's writer is gone: the line is dropped.
  bool push(std::string line) const { return q_ && q_->push(std::move(line)); }

 private:
  std::shared_ptr<ReplyQueue> q_;
};

struct Pairing {
  std::string id;
  std::string name;
  std::string browser;
  SecretBytes key;
  std::int64_t created = 0;
  std::int64_t last_used = 0;
};

struct PendingPairing {
  Pairing pairing;
  std::string code;
  ReplySender reply;
};

struct PasskeyDecision {
  std::optional<std::string> credential_id;
  bool allow = false;
};

// The decision channel of one passkey request: at most one decision; closing
// it (the pending entry dropped) wakes the waiter with nothing.
class DecisionSlot {
 public:
  enum class Outcome { Decided, TimedOut, Closed };
  void send(PasskeyDecision d);
  void close();
  // Waits until a decision, the close or the monotonic deadline (ms).
  std::pair<Outcome, PasskeyDecision> wait_until(std::int64_t deadline_ms);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<PasskeyDecision> decision_;
  bool closed_ = false;
};

// The pending table's hold on a slot: dropping it closes the channel.
struct PendingPasskey {
  std::shared_ptr<DecisionSlot> slot;
  json::Value payload;
  PendingPasskey(std::shared_ptr<DecisionSlot> s, json::Value p) : slot(std::move(s)), payload(std::move(p)) {}
  PendingPasskey(PendingPasskey&&) = default;
  PendingPasskey& operator=(PendingPasskey&&) = default;
  ~PendingPasskey() {
    if (slot) slot->close();
  }
};

// What the channel asks of the main window, through the GUI thread; each may fail.
struct BrowserWindow {
  std::function<void()> show;
  // Visible and not minimized; false when there is no window or it cannot tell.
  std::function<bool()> in_front;
  std::function<void()> hide;
};

struct BridgeState : std::enable_shared_from_this<BridgeState> {
  std::mutex pairings_mutex;
  std::optional<std::vector<Pairing>> pairings;  // none: not loaded
  // The id of the vault the slot's pairings were carried into while
  // browsers.bin does not hold them yet (their save failed).
  std::optional<std::string> unsaved_carry;

  std::mutex pending_mutex;
  std::unordered_map<std::string, PendingPairing> pending;

  std::mutex nonce_mutex;
  std::deque<std::pair<std::int64_t, std::string>> nonces;
  std::unordered_multiset<std::string> nonce_set;

  std::mutex passkeys_mutex;
  std::unordered_map<std::string, PendingPasskey> pending_passkeys;

  BrowserWindow window;
};

}  // namespace zu::pass
