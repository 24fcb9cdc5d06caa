// A bounded queue between tasks of a relay connection that may run on
// different executors: producers wait for room, the consumer waits for an
// item, and after close() the items already queued are still taken before it
// reports closed. Safe from any thread; no lock is held across a wait; the
// waiting tasks run on strands (see RelayWaker).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "zu/async.hpp"

namespace zu::net {

// One wake-up that one task awaits and any thread fires. The wait is a timer
// that never expires, cancelled on the waiter's own executor by fire() or by
// the task's cancellation (Asio 1.81's channels mishandle a cancelled wait, so
// they are not used for this). The waiting task must run on a strand, so that
// a fire() cannot run between its check of the queue and the start of its wait.
class RelayWaker {
 public:
  explicit RelayWaker(boost::asio::any_io_executor ex) : timer_(std::move(ex), boost::asio::steady_timer::time_point::max()) {}
  void fire(const std::shared_ptr<RelayWaker>& self) {
    boost::asio::post(timer_.get_executor(), [self] {
      self->fired_ = true;
      self->timer_.cancel();
    });
  }
  // True when woken by fire(), false when the task was cancelled.
  Awaitable<bool> wait() {
    if (!fired_) (void)co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() == boost::asio::cancellation_type::none;
  }

 private:
  boost::asio::steady_timer timer_;
  bool fired_ = false;  // on the waiter's executor only
};

template <class T>
class RelayQueue {
 public:
  explicit RelayQueue(std::size_t capacity) : capacity_(capacity) {}

  // False when closed: the item is dropped.
  Awaitable<bool> push(T item) {
    for (;;) {
      std::shared_ptr<RelayWaker> wake;
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(item));
          wake_all_locked(item_waiters_);
          co_return true;
        }
        wake = std::make_shared<RelayWaker>(co_await boost::asio::this_coro::executor);
        room_waiters_.push_back(wake);
      }
      if (!co_await wake->wait()) co_return false;
    }
  }
  // False when full or closed.
  bool try_push(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    wake_all_locked(item_waiters_);
    return true;
  }
  // Nothing once closed and empty (or when the wait is cancelled).
  Awaitable<std::optional<T>> pop() {
    for (;;) {
      std::shared_ptr<RelayWaker> wake;
      {
        std::lock_guard lock(mu_);
        if (auto item = take_locked()) co_return item;
        if (closed_) co_return std::nullopt;
        wake = std::make_shared<RelayWaker>(co_await boost::asio::this_coro::executor);
        item_waiters_.push_back(wake);
      }
      if (!co_await wake->wait()) co_return std::nullopt;
    }
  }
  std::optional<T> try_pop() {
    std::lock_guard lock(mu_);
    return take_locked();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    wake_all_locked(item_waiters_);
    wake_all_locked(room_waiters_);
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Closed and drained: nothing more will come.
  bool finished() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> take_locked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    wake_all_locked(room_waiters_);
    return out;
  }
  static void wake_all_locked(std::vector<std::shared_ptr<RelayWaker>>& waiters) {
    for (auto& w : waiters) w->fire(w);
    waiters.clear();
  }

  mutable std::mutex mu_;
  std::deque<T> items_;
  const std::size_t capacity_;
  bool closed_ = false;
  std::vector<std::shared_ptr<RelayWaker>> item_waiters_;
  std::vector<std::shared_ptr<RelayWaker>> room_waiters_;
};

}  // namespace zu::net
