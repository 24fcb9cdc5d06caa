/*
 * Hands each event sent to several receivers through one bounded buffer guarded by a mutex. Events
 * carry no number of their own: the shared State knows the sequence number of the buffer's front,
 * and a receiver keeps the number it wants next, so the difference is its index. A slow receiver
 * doesn't hold up send; the oldest event is dropped and the receiver is told how many it missed.
 * Receivers share ownership of State, so they may outlive the broadcast and then read Closed.
 */
#include "zu/sync/engine/events.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace zu::sync {

struct EventBroadcast::State {
  // A capacity of 0 becomes 1, since send would otherwise drop every event it had just pushed.
  explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Event> buffer;
  std::uint64_t first_seq = 0;  // sequence number of buffer.front()
  std::size_t capacity;
  std::size_t receivers = 0;
  bool closed = false;
  // One past the newest event: first_seq 5 with 3 buffered gives 8, the number the next event
  // gets.
  std::uint64_t end_seq() const { return first_seq + buffer.size(); }
};

EventBroadcast::EventBroadcast(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

EventBroadcast::~EventBroadcast() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->cv.notify_all();
}

bool EventBroadcast::send(Event event) {
  std::lock_guard lock(state_->mu);
  // Nothing is stored or numbered while nobody listens.
  if (state_->receivers == 0) return false;
  state_->buffer.push_back(std::move(event));
  if (state_->buffer.size() > state_->capacity) {
    state_->buffer.pop_front();
    ++state_->first_seq;
  }
  state_->cv.notify_all();
  return true;
}

EventBroadcast::Receiver EventBroadcast::subscribe() {
  std::lock_guard lock(state_->mu);
  ++state_->receivers;
  // Starting at the end means that only events sent from now on are seen.
  return Receiver(state_, state_->end_seq());
}

std::size_t EventBroadcast::receiver_count() const {
  std::lock_guard lock(state_->mu);
  return state_->receivers;
}

void EventBroadcast::notify_waiters() {
  std::lock_guard lock(state_->mu);
  state_->cv.notify_all();
}

EventBroadcast::Receiver::Receiver(std::shared_ptr<State> state, std::uint64_t next)
    : state_(std::move(state)), next_(next) {}

// The subscription moves along uncounted: the emptied state_ keeps the old object's destructor
// from lowering receivers.
EventBroadcast::Receiver::Receiver(Receiver&& other) noexcept
    : state_(std::move(other.state_)), next_(other.next_) {}

EventBroadcast::Receiver& EventBroadcast::Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      --state_->receivers;
    }
    state_ = std::move(other.state_);
    next_ = other.next_;
  }
  return *this;
}

EventBroadcast::Receiver::~Receiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  --state_->receivers;
}

EventBroadcast::Received EventBroadcast::Receiver::recv(std::optional<std::chrono::milliseconds> timeout) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  const auto ready = [&] { return next_ < s.end_seq() || s.closed; };
  if (timeout) {
    if (!s.cv.wait_for(lock, *timeout, ready)) return {};  // Timeout
  } else {
    s.cv.wait(lock, ready);
  }
  return take_locked();
}

EventBroadcast::Received EventBroadcast::Receiver::recv_unless(const std::atomic<bool>& stop) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  // The flag is read under the lock notify_waiters takes: a stop set before
  // the wait begins is seen, one set during it ends it.
  s.cv.wait(lock, [&] { return next_ < s.end_seq() || s.closed || stop.load(); });
  if (next_ >= s.end_seq() && !s.closed) return {};  // Timeout: stopped
  return take_locked();
}

// Needs the lock held. With next_ 3 and first_seq 7 it reports 4 missed and moves to 7, so the
// following call returns event 7. Closed comes last, so buffered events are drained first.
EventBroadcast::Received EventBroadcast::Receiver::take_locked() {
  Received out;
  State& s = *state_;
  if (next_ < s.first_seq) {
    out.kind = Received::Kind::Lagged;
    out.missed = s.first_seq - next_;
    next_ = s.first_seq;
    return out;
  }
  if (next_ < s.end_seq()) {
    out.kind = Received::Kind::Event;
    // Copied, not moved, because other receivers may still read the same slot.
    out.event = s.buffer[static_cast<std::size_t>(next_ - s.first_seq)];
    ++next_;
    return out;
  }
  out.kind = Received::Kind::Closed;
  return out;
}

}  // namespace zu::sync
