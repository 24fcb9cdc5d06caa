/*
 * Runs blocking tasks on a fixed set of threads fed from one queue, and lets callers group tasks
 * and wait for them. A thread takes a task under the lock, runs it outside with exceptions turned
 * into errors, and destroys it before reporting a failure. A group keeps its own queue and gives
 * the pool only requests to run one entry, so a waiting thread can run entries too. Stopping drops
 * what is queued but lets running tasks finish.
 */
#include "zu/blocking_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <utility>

namespace zu {

// Counts the cores the affinity mask allows: a process pinned to 2 cores of 16 gets 2. If the mask
// cannot be read it falls back to hardware_concurrency, which may be 0, hence the floor of 1.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int allowed = ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
  return allowed > 0 ? static_cast<unsigned>(allowed) : std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// The pool whose thread this is, null elsewhere; join uses it to refuse a thread that would wait
// for itself.
thread_local const BlockingPool* t_pool = nullptr;

// An exception is a failure like any other: the thread goes on.
Status run_guarded(BlockingTask& task) {
  try {
    return task();
  } catch (const std::exception& e) {
    return fail(std::string("task threw: ") + e.what());
  } catch (...) {
    return fail("task threw");
  }
}

// Moved-from, it holds no on_drop and calls nothing.
class TaskOrElse {
 public:
  TaskOrElse(BlockingTask task, std::move_only_function<void()> on_drop)
      : task_(std::move(task)), on_drop_(std::move(on_drop)) {}
  // The exchange matters: a moved-from move_only_function has an unspecified value, and on_drop
  // could otherwise run twice.
  TaskOrElse(TaskOrElse&& other) noexcept
      : task_(std::move(other.task_)), on_drop_(std::exchange(other.on_drop_, nullptr)) {}
  TaskOrElse& operator=(TaskOrElse&&) = delete;
  ~TaskOrElse() {
    if (on_drop_) on_drop_();
  }
  Status operator()() {
    // Cleared before the task runs, so a task that fails or throws has still been started and does
    // not trigger on_drop.
    on_drop_ = nullptr;
    return task_();
  }

 private:
  BlockingTask task_;
  std::move_only_function<void()> on_drop_;
};

}  // namespace

BlockingTask task_or_else(BlockingTask task, std::move_only_function<void()> on_drop) {
  return TaskOrElse(std::move(task), std::move(on_drop));
}

BlockingPool::BlockingPool(unsigned threads, TaskFailureFn on_failure) : on_failure_(std::move(on_failure)) {
  if (threads == 0) fatal("a blocking pool needs a thread");
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { run(); });
    ::pthread_setname_np(threads_.back().native_handle(), "zu-pool");
  }
}

BlockingPool::~BlockingPool() { join(); }

bool BlockingPool::post(BlockingTask task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
  return true;
}

void BlockingPool::stop() {
  std::deque<BlockingTask> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  ready_.notify_all();
  // Destroyed here, outside the lock: what they hold may post again (and be refused).
}

void BlockingPool::join() {
  if (on_pool_thread()) fatal("a blocking pool joined from its own thread");
  stop();
  // Lets several threads call join at once: the later ones wait here, then find nothing joinable.
  std::lock_guard lock(join_mu_);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

bool BlockingPool::on_pool_thread() const noexcept { return t_pool == this; }

std::uint64_t BlockingPool::failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

void BlockingPool::report(const Error& error) {
  {
    std::lock_guard lock(mu_);
    ++failures_;
  }
  if (on_failure_) {
    on_failure_(error);
  } else {
    std::fprintf(stderr, "blocking task failed: %s\n", error.text().c_str());
  }
}

void BlockingPool::run() {
  t_pool = this;
  for (;;) {
    BlockingTask task;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Tested before the queue, so a stopping pool starts no further task.
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    Status done = run_guarded(task);
    // Frees what the task captured before the failure is reported and before this thread sleeps
    // again.
    task = nullptr;
    if (!done) report(done.error());
  }
}

struct TaskGroup::State {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::pair<std::uint64_t, BlockingTask>> pending;
  std::size_t running = 0;
  std::uint64_t next_index = 0;
  // The failure with the lowest posting index, not the earliest in time: if task 2 fails and then
  // task 0, task 0's error is kept.
  std::optional<std::pair<std::uint64_t, Error>> first_failure;

  bool run_one() {
    std::pair<std::uint64_t, BlockingTask> item;
    {
      std::lock_guard lock(mu);
      if (pending.empty()) return false;
      item = std::move(pending.front());
      pending.pop_front();
      ++running;
    }
    Status done = run_guarded(item.second);
    // Gone before the group counts it done: a waiter may free what it refers to.
    item.second = nullptr;
    {
      std::lock_guard lock(mu);
      --running;
      if (!done && (!first_failure || item.first < first_failure->first))
        first_failure.emplace(item.first, std::move(done).error());
    }
    changed.notify_all();
    return true;
  }

  // Until nothing runs; with drop, tasks not started are dropped on the way,
  // else they are run here.
  void settle(bool drop) {
    // Loops because a running task may post more to the group, so one pass does not prove it
    // finished.
    for (;;) {
      if (drop) {
        std::deque<std::pair<std::uint64_t, BlockingTask>> dropped;
        // Declared after dropped, so the lock is released before the dropped tasks are destroyed,
        // whose destructors may use the group.
        std::lock_guard lock(mu);
        dropped.swap(pending);
      } else {
        while (run_one()) {
        }
      }
      std::unique_lock lock(mu);
      // Also wakes for new entries, so the waiter runs or drops them instead of relying on a pool
      // thread.
      changed.wait(lock, [this] { return running == 0 || !pending.empty(); });
      if (running == 0 && pending.empty()) return;
    }
  }
};

// With a null pool nothing runs until someone calls run_one or wait, which then run the tasks on
// the calling thread.
TaskGroup::TaskGroup(BlockingPool* pool) : pool_(pool), state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() { state_->settle(true); }

void TaskGroup::post(BlockingTask task) {
  {
    std::lock_guard lock(state_->mu);
    state_->pending.emplace_back(state_->next_index++, std::move(task));
  }
  state_->changed.notify_all();
  // The pool's thread may find the task already taken by a waiter: then it
  // has nothing to do. The state outlives the group for it.
  if (pool_) pool_->post([state = state_]() -> Status {
    // If the pool refuses or drops this request, the entry stays pending and wait still runs it.
    state->run_one();
    return {};
  });
}

bool TaskGroup::run_one() { return state_->run_one(); }

Status TaskGroup::wait() {
  state_->settle(false);
  std::lock_guard lock(state_->mu);
  auto failure = std::move(state_->first_failure);
  // Clears the failure so that the group can be used again; indexes go on counting.
  state_->first_failure.reset();
  if (failure) return fail(std::move(failure->second));
  return {};
}

// Drops only tasks not yet started and does not wait for running ones; they are destroyed on
// return, outside the lock.
void TaskGroup::cancel() {
  std::deque<std::pair<std::uint64_t, BlockingTask>> dropped;
  {
    std::lock_guard lock(state_->mu);
    dropped.swap(state_->pending);
  }
  state_->changed.notify_all();
}

}  // namespace zu
