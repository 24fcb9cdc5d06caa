// The runtime of the asynchronous commands: a blocking pool on which each
// command's body runs, followed by its after-steps and its reply, so the
// thread that delivers front-end calls never waits. A body that throws, or a
// task the stopped pool drops, still answers: the call is rejected with
// kBlockingTaskText. Safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "zu/blocking_pool.hpp"
#include "zu/pass/commands/dispatcher.hpp"

namespace zu::pass {

inline constexpr std::string_view kBlockingTaskText = "blocking task";

class CommandRuntime {
 public:
  explicit CommandRuntime(unsigned threads = 4);
  ~CommandRuntime();  // drops the tasks not started, waits for the running ones

  // Runs `task` on the pool; it must answer `reply` itself. When it throws or
  // is dropped unrun, the call is rejected with kBlockingTaskText.
  void spawn(Reply reply, std::function<void()> task);

  BlockingPool& pool() { return pool_; }

 private:
  BlockingPool pool_;
};

}  // namespace zu::pass
