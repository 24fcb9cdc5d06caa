// The engine's async building blocks on Boost.Asio's C++20 coroutines: a
// one-shot slot that one task awaits and any thread fills, and a clock whose
// sleeps tests drive by hand instead of waiting. The slot is safe from any
// thread; a ManualAsyncClock is advanced from the thread that runs its context.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zu {

template <class T>
using Awaitable = boost::asio::awaitable<T>;

// One value, sent once, received once. The sending side may close the slot
// without a value (the receiver then sees nothing); a second send is refused.
template <class T>
class OneShot {
 public:
  explicit OneShot(boost::asio::any_io_executor ex) : channel_(std::move(ex), 1) {}

  // False when a value was already sent or the slot is closed.
  bool send(T value) {
    std::lock_guard lock(mu_);
    if (done_) return false;
    done_ = true;
    return channel_.try_send(boost::system::error_code{}, std::move(value));
  }
  // Ends the slot without a value; a value already sent stays readable.
  void close() {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    channel_.close();
  }
  // The value, or nothing when the slot was closed without one (or the wait
  // was cancelled).
  Awaitable<std::optional<T>> receive() {
    auto [ec, value] = co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(value));
  }
  // The value if one is there now.
  std::optional<T> try_receive() {
    std::optional<T> out;
    channel_.try_receive([&](boost::system::error_code ec, T value) {
      if (!ec) out = std::move(value);
    });
    return out;
  }

 private:
  std::mutex mu_;
  bool done_ = false;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)> channel_;
};

// Milliseconds of a monotonic clock and sleeps against it.
class AsyncClock {
 public:
  virtual ~AsyncClock() = default;
  virtual std::int64_t now_ms() = 0;
  // Returns at or after the instant (at once for one already past). A
  // cancelled sleep returns early.
  virtual Awaitable<void> sleep_until(std::int64_t instant_ms) = 0;
  Awaitable<void> sleep_for(std::chrono::milliseconds d);
};

// monotonic_ms() (zu/clock.hpp) and Asio's steady timers.
AsyncClock& steady_async_clock();

// Time stands still until the test moves it; sleepers whose instant is
// reached wake then (their completions run on their own executors).
class ManualAsyncClock final : public AsyncClock {
 public:
  explicit ManualAsyncClock(std::int64_t start_ms = 0) : now_(start_ms) {}
  std::int64_t now_ms() override;
  Awaitable<void> sleep_until(std::int64_t instant_ms) override;

  void advance_to(std::int64_t instant_ms);
  void advance(std::chrono::milliseconds d) { advance_to(now_ms() + d.count()); }
  std::size_t sleepers();
  // The earliest instant a sleeper waits for, if any sleeps.
  std::optional<std::int64_t> next_wake();

 private:
  struct Sleeper {
    std::int64_t instant;
    std::shared_ptr<OneShot<bool>> wake;
  };
  std::mutex mu_;
  std::int64_t now_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Sleeper> sleepers_;
};

}  // namespace zu
