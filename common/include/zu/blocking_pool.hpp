// A fixed set of threads for work that blocks (files, SQLite), kept apart from
// the Asio context so that no context thread waits on a disk. Tasks run in the
// order posted; a TaskGroup waits for exactly its own tasks, and while it
// waits it runs those no thread has started yet, so groups nest to any depth
// even on a pool of one thread that is itself waiting. Every member of both
// classes is safe from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "zu/error.hpp"

namespace zu {

// A task for the pool: an error it returns, or an exception that escapes it,
// is reported (never dropped silently), but stops nothing else.
using BlockingTask = std::move_only_function<Status()>;
// Hears the failures of tasks posted to a pool directly; called on the thread
// that ran the task. None: each is written to stderr.
using TaskFailureFn = std::function<void(const Error&)>;

// The task, which calls on_drop instead when it is destroyed without having
// run: refused by a stopped pool, or dropped by stop(). For callers that wait
// for a task they posted. on_drop runs on the thread that drops the task
// (inside post() for a refusal), so it must not take a lock held around post.
BlockingTask task_or_else(BlockingTask task, std::move_only_function<void()> on_drop);

// The cores this process may run on (its affinity), not all the machine has;
// at least 1.
unsigned usable_cores();

class BlockingPool {
 public:
  explicit BlockingPool(unsigned threads, TaskFailureFn on_failure = {});
  ~BlockingPool();  // stop(), then waits for the threads
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  unsigned size() const noexcept { return static_cast<unsigned>(threads_.size()); }

  // Queues the task; false, with the task dropped unrun, once stop() began.
  bool post(BlockingTask task);

  // Ends the pool: nothing more is queued, tasks not started are dropped
  // (destroyed unrun), and each thread ends after the task it runs now.
  // Returns at once; join() waits.
  void stop();
  // stop() and waiting until every thread has ended. Not from a pool thread.
  void join();

  // Whether the calling thread is one of this pool's.
  bool on_pool_thread() const noexcept;
  // Tasks posted directly that failed so far.
  std::uint64_t failures() const;

 private:
  void run();
  void report(const Error& error);

  TaskFailureFn on_failure_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<BlockingTask> queue_;
  bool stopping_ = false;
  std::uint64_t failures_ = 0;
  std::mutex join_mu_;
  std::vector<std::thread> threads_;
};

// Tasks that belong together, posted to a pool (or to none: then they run on
// the thread that waits). wait() gives the first failure in posting order.
// Destroying a group drops the tasks no thread has started and waits for the
// running ones; so what a task refers to may live beside the group, declared
// before it.
class TaskGroup {
 public:
  explicit TaskGroup(BlockingPool* pool);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Queues the task in the group and asks the pool for a thread to run it;
  // with no pool, or a stopped one, it waits for a thread of the group's own.
  void post(BlockingTask task);
  // Runs one task of the group that no thread has started, on this thread;
  // false when there is none. For a caller that would otherwise sit waiting
  // on what the group's tasks produce.
  bool run_one();
  // Runs the group's tasks not started on this thread and waits for those
  // that run elsewhere, including any they post meanwhile. The first failure
  // (in posting order) among the tasks since the previous wait, if any.
  Status wait();
  // Drops the tasks not started; the running ones go on.
  void cancel();

 private:
  struct State;
  BlockingPool* pool_;
  std::shared_ptr<State> state_;
};

}  // namespace zu
