/*
 * Carries work between threads: reply lines wait in a queue that handlers fill and a connection's
 * writer drains, and a passkey decision reaches its waiting thread through a one-shot slot. The
 * queue counts its senders, so the writer can tell an empty queue from a finished one. Each class
 * guards its state with its own mutex.
 */
#include "zu/pass/browser_channel/bridge.hpp"

#include "zu/clock.hpp"

namespace zu::pass {

ReplyQueue::Next ReplyQueue::take() {
  std::lock_guard lock(mu_);
  Next n;
  if (!lines_.empty()) {
    n.line = std::move(lines_.front());
    lines_.pop_front();
  } else {
    // Set only when no line is left, so queued replies still go out after the last sender has
    // gone.
    n.finished = senders_ == 0;
  }
  return n;
}

void ReplyQueue::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  lines_.clear();
}

bool ReplyQueue::push(std::string line) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    lines_.push_back(std::move(line));
  }
  // Runs after the lock is released, so a wake-up that comes back into the queue cannot deadlock.
  if (wake_) wake_();
  return true;
}

void ReplyQueue::add_sender() {
  std::lock_guard lock(mu_);
  ++senders_;
}

void ReplyQueue::drop_sender() {
  bool last;
  {
    std::lock_guard lock(mu_);
    last = --senders_ == 0;
  }
  if (last && wake_) wake_();
}

void DecisionSlot::send(PasskeyDecision d) {
  std::lock_guard lock(mu_);
  if (decision_ || closed_) return;
  decision_ = std::move(d);
  cv_.notify_all();
}

void DecisionSlot::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::pair<DecisionSlot::Outcome, PasskeyDecision> DecisionSlot::wait_until(std::int64_t deadline_ms) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Checked before closed_, so a decision sent just before the close is still delivered.
    if (decision_) return {Outcome::Decided, *decision_};
    if (closed_) return {Outcome::Closed, {}};
    std::int64_t left = deadline_ms - monotonic_ms();
    if (left <= 0) return {Outcome::TimedOut, {}};
    // Short steps, so a test clock that jumps ahead is seen soon.
    cv_.wait_for(lock, std::chrono::milliseconds(std::min<std::int64_t>(left, 50)));
  }
}

}  // namespace zu::pass
