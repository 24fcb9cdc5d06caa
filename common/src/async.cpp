/*
 * Turns relative sleeps into absolute instants on the clock's own time, so one sleep_until per
 * clock serves both forms. The steady clock waits on an Asio timer; the manual one moves only
 * through advance_to, which wakes the registered sleepers whose instant has come.
 */
#include "zu/async.hpp"

#include <boost/asio/this_coro.hpp>

#include "zu/clock.hpp"

namespace zu {

namespace asio = boost::asio;

Awaitable<void> AsyncClock::sleep_for(std::chrono::milliseconds d) {
  co_await sleep_until(now_ms() + d.count());
}

namespace {

class SteadyAsyncClock final : public AsyncClock {
 public:
  std::int64_t now_ms() override { return monotonic_ms(); }
  Awaitable<void> sleep_until(std::int64_t instant_ms) override {
    const std::int64_t left = instant_ms - now_ms();
    if (left <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(left));
    // as_tuple hands back the wait's error code as a value, dropped here, so a cancelled timer
    // ends the sleep without this wait throwing.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

}  // namespace

AsyncClock& steady_async_clock() {
  static SteadyAsyncClock clock;
  return clock;
}

std::int64_t ManualAsyncClock::now_ms() {
  std::lock_guard lock(mu_);
  return now_;
}

Awaitable<void> ManualAsyncClock::sleep_until(std::int64_t instant_ms) {
  // A one-shot slot rather than a timer: advance_to() may run on any thread,
  // even before this coroutine has begun to wait.
  auto wake = std::make_shared<OneShot<bool>>(co_await asio::this_coro::executor);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    // Checked and registered under one lock, so no advance_to can pass the instant unseen in
    // between.
    if (instant_ms <= now_) co_return;
    id = ++next_id_;
    sleepers_.emplace(id, Sleeper{instant_ms, wake});
  }
  // Woken by advance_to(), or ended early by the caller's cancellation.
  co_await wake->receive();
  std::lock_guard lock(mu_);
  // Needed after a cancellation; after a wake advance_to has already removed the entry and this
  // does nothing.
  sleepers_.erase(id);
}

void ManualAsyncClock::advance_to(std::int64_t instant_ms) {
  std::lock_guard lock(mu_);
  // Time never runs back: at 80, advance_to(50) leaves 80.
  if (instant_ms > now_) now_ = instant_ms;
  for (auto it = sleepers_.begin(); it != sleepers_.end();) {
    if (it->second.instant <= now_) {
      it->second.wake->send(true);
      it = sleepers_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t ManualAsyncClock::sleepers() {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

std::optional<std::int64_t> ManualAsyncClock::next_wake() {
  std::lock_guard lock(mu_);
  std::optional<std::int64_t> out;
  for (const auto& [id, s] : sleepers_) {
    if (!out || s.instant < *out) out = s.instant;
  }
  return out;
}

}  // namespace zu
