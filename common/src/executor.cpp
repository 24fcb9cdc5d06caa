/*
 * Runs an Asio context on a group of threads that can be started again after a stop. stop() only
 * tells the threads to leave, while join() also waits for them, as the destructor does. A handler
 * that throws is reported, and its thread goes back to running handlers.
 */
#include "zu/executor.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <string>

namespace zu {

IoContext::IoContext(unsigned threads, TaskFailureFn on_failure)
    : threads_wanted_(threads), on_failure_(std::move(on_failure)) {}

IoContext::~IoContext() { join(); }

void IoContext::start() {
  std::lock_guard lock(mu_);
  if (!threads_.empty()) return;
  // A stopped context makes run() return at once until it is restarted.
  if (ctx_.stopped()) ctx_.restart();
  // Idle threads wait for handlers instead of returning.
  guard_.emplace(ctx_.get_executor());
  for (unsigned i = 0; i < threads_wanted_; ++i) {
    threads_.emplace_back([this] { run(); });
    ::pthread_setname_np(threads_.back().native_handle(), "zu-io");
  }
}

void IoContext::stop() {
  std::lock_guard lock(mu_);
  guard_.reset();
  ctx_.stop();
}

void IoContext::join() {
  if (on_context_thread()) fatal("an Asio context joined from its own thread");
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    guard_.reset();
    ctx_.stop();
    // The threads are joined outside the lock, so a handler that calls stop() meanwhile can still
    // take the mutex and finish.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void IoContext::run() {
  // Asio lets an exception out of run() and allows calling it again.
  for (;;) {
    std::string what;
    try {
      ctx_.run();
      return;
    } catch (const std::exception& e) {
      what = std::string("handler threw: ") + e.what();
    } catch (...) {
      what = "handler threw";
    }
    if (on_failure_) {
      on_failure_(Error(what));
    } else {
      std::fprintf(stderr, "Asio handler failed: %s\n", what.c_str());
    }
  }
}

}  // namespace zu
