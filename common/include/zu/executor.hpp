// The Asio context a program runs its timers, sockets and coroutines on, and
// the threads that run it. Handlers must not block: file and SQLite work goes
// to a BlockingPool (zu/blocking_pool.hpp). start(), stop() and join() are
// safe from any thread (join() not from the context's own); the context
// itself is as thread-safe as Asio makes it.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "zu/blocking_pool.hpp"

namespace zu {

class IoContext {
 public:
  // threads: how many run the context once started. An exception that
  // escapes a handler is reported to on_failure (default: stderr) and the
  // thread runs on.
  explicit IoContext(unsigned threads, TaskFailureFn on_failure = {});
  ~IoContext();  // stop() and join()
  IoContext(const IoContext&) = delete;
  IoContext& operator=(const IoContext&) = delete;

  boost::asio::io_context& context() noexcept { return ctx_; }
  boost::asio::io_context::executor_type executor() const noexcept { return executor_; }
  unsigned threads() const noexcept { return threads_wanted_; }

  // Starts the threads, which run handlers, idle or not, until stop(). A
  // context not started runs only where a caller runs it by hand (tests).
  // A second start() while the threads run does nothing; after join(), it
  // starts them again on what was left queued.
  void start();
  // Makes every thread return as soon as its current handler ends; handlers
  // not yet run stay queued, and are destroyed with the context.
  void stop();
  // stop() and waiting for the threads to end.
  void join();
  // Whether the calling thread is running this context.
  bool on_context_thread() const noexcept { return executor_.running_in_this_thread(); }

 private:
  void run();

  boost::asio::io_context ctx_;
  const boost::asio::io_context::executor_type executor_ = ctx_.get_executor();
  const unsigned threads_wanted_;
  TaskFailureFn on_failure_;
  std::mutex mu_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace zu
