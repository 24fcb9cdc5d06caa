// A bounded queue between tasks of a relay connection that may run on
// different executors: producers wait for room, the consumer waits for an
// item, and after close() the items already queued are still taken before it
// reports closed. Safe from any thread; no lock is held across a wait.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "zu/async.hpp"

namespace zu::net {

template <class T>
class RelayQueue {
 public:
  explicit RelayQueue(std::size_t capacity) : capacity_(capacity) {}

  // False when closed: the item is dropped.
  Awaitable<bool> push(T item) {
    for (;;) {
      std::shared_ptr<OneShot<bool>> wake;
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(item));
          wake_all_locked(item_waiters_);
          co_return true;
        }
        wake = std::make_shared<OneShot<bool>>(co_await boost::asio::this_coro::executor);
        room_waiters_.push_back(wake);
      }
      if (!co_await wake->receive()) co_return false;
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
      std::shared_ptr<OneShot<bool>> wake;
      {
        std::lock_guard lock(mu_);
        if (auto item = take_locked()) co_return item;
        if (closed_) co_return std::nullopt;
        wake = std::make_shared<OneShot<bool>>(co_await boost::asio::this_coro::executor);
        item_waiters_.push_back(wake);
      }
      if (!co_await wake->receive()) co_return std::nullopt;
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
  static void wake_all_locked(std::vector<std::shared_ptr<OneShot<bool>>>& waiters) {
    for (auto& w : waiters) w->send(true);
    waiters.clear();
  }

  mutable std::mutex mu_;
  std::deque<T> items_;
  const std::size_t capacity_;
  bool closed_ = false;
  std::vector<std::shared_ptr<OneShot<bool>>> item_waiters_;
  std::vector<std::shared_ptr<OneShot<bool>>> room_waiters_;
};

}  // namespace zu::net
