// Test support (GoogleTest) for code that runs on a blocking pool or an Asio
// context: one pool for the whole test program (engines made by fixtures
// share it), and waits for events that end at a generous deadline instead of
// sleeping. Everything here is safe from any thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <type_traits>
#include <string>
#include <vector>

#include "zu/blocking_pool.hpp"
#include "zu/testing/wait.hpp"

namespace zu::testing {

namespace detail {
inline std::atomic<BlockingPool*> g_test_pool{nullptr};

// Joins the shared pool once every test has run, before the exit handlers:
// a library's own (OpenSSL's) would otherwise free what the threads still
// need, and their thread-local state would be left behind.
class EndTestPool : public ::testing::Environment {
 public:
  void TearDown() override {
    if (BlockingPool* pool = g_test_pool.load()) pool->join();
  }
};
inline ::testing::Environment* const g_end_test_pool = ::testing::AddGlobalTestEnvironment(new EndTestPool);
}  // namespace detail

// Four threads, alive until every test has run.
inline BlockingPool& test_pool() {
  static BlockingPool pool(4);
  detail::g_test_pool = &pool;
  return pool;
}

// Counts events; a waiter sees the count reach a number.
class Tally {
 public:
  // Notified under the lock: a waiter may destroy the tally as soon as it sees the count.
  void add() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  int count() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  // False when the deadline passed first.
  bool wait_for(int n, std::chrono::milliseconds deadline = kEventDeadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return count_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int count_ = 0;
};

// Closed until opened, then open for good.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds deadline = kEventDeadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return open_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = false;
};

// The failures a pool or a context reported, as texts.
class FailureLog {
 public:
  TaskFailureFn sink() {
    return [this](const Error& e) {
      std::lock_guard lock(mu_);
      texts_.push_back(e.text());
    };
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};

// Waits for a result that a stuck thread would never give; past the deadline
// the program ends, since the threads holding it could never be joined.
template <class T>
T get_or_end(std::future<T>& f, const char* what) {
  if (f.wait_for(kEventDeadline) != std::future_status::ready) {
    std::fprintf(stderr, "no result within the deadline: %s\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }
  return f.get();
}

// Runs f on one of the pool's threads and gives what it returns.
template <class F>
auto result_on(BlockingPool& pool, F f, const char* what) {
  std::promise<std::invoke_result_t<F&>> done;
  auto result = done.get_future();
  pool.post([&]() -> Status {
    done.set_value(f());
    return {};
  });
  return get_or_end(result, what);
}

}  // namespace zu::testing
