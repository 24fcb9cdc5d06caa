// The runtime of the asynchronous commands: a blocking pool on which each
// command's body runs, followed by its after-steps and its reply, so the
// thread that delivers front-end calls never waits. The pool starts a thread
// whenever a task finds none idle (up to `max_threads`), so a body that waits
// long on the engine never holds up unlocking or a file dialog; a thread idle
// for a while ends. No thread runs before the first task. A body that throws,
// or a task the stopped pool drops, still answers: the call is rejected with
// kBlockingTaskText. Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>

#include "zu/pass/commands/dispatcher.hpp"

namespace zu::pass {

inline constexpr std::string_view kBlockingTaskText = "blocking task";

class CommandRuntime {
 public:
  explicit CommandRuntime(unsigned max_threads = 512,
                          std::chrono::milliseconds idle_end = std::chrono::seconds(10));
  ~CommandRuntime();  // drops the tasks not started, waits for the running ones
  CommandRuntime(const CommandRuntime&) = delete;
  CommandRuntime& operator=(const CommandRuntime&) = delete;

  // Runs `task` on the pool; it must answer `reply` itself. When it throws or
  // is dropped unrun, the call is rejected with kBlockingTaskText.
  void spawn(Reply reply, std::function<void()> task);

  // Ends the pool: tasks not started are rejected, later ones at once.
  void stop();
  // Threads alive now (running a task or idle).
  unsigned threads() const;

 private:
  struct Task {
    Reply reply;
    std::function<void()> run;
  };
  void work(std::list<std::thread>::iterator self);
  void join_finished();

  const unsigned max_threads_;
  const std::chrono::milliseconds idle_end_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Task> queue_;
  std::list<std::thread> threads_;   // alive
  std::list<std::thread> finished_;  // ended on idleness, still to be joined
  unsigned idle_ = 0;
  bool stopping_ = false;
};

}  // namespace zu::pass
