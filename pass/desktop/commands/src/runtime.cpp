/*
 * Runs tasks on threads that are added on demand up to a limit and end after staying idle. spawn
 * queues a task and wakes a thread, and work takes tasks from the front of the queue. A thread
 * that idles out moves its own handle to finished_, where a later spawn or the destructor joins
 * it. One mutex guards the queue, both lists and the idle count. stop rejects what is still
 * queued; running tasks finish.
 */
#include "zu/pass/commands/runtime.hpp"

#include <pthread.h>

#include <exception>

namespace zu::pass {

CommandRuntime::CommandRuntime(unsigned max_threads, std::chrono::milliseconds idle_end)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_end_(idle_end) {}

CommandRuntime::~CommandRuntime() {
  stop();
  std::list<std::thread> all;
  {
    std::lock_guard lock(mu_);
    all.splice(all.end(), threads_);
    all.splice(all.end(), finished_);
  }
  // Joined without mu_, since a waiting thread must take it again to see stopping_ and end.
  for (auto& t : all)
    if (t.joinable()) t.join();
}

void CommandRuntime::stop() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  ready_.notify_all();
  for (auto& t : dropped) t.reply.reject(kBlockingTaskText);
}

unsigned CommandRuntime::threads() const {
  std::lock_guard lock(mu_);
  return static_cast<unsigned>(threads_.size());
}

void CommandRuntime::spawn(Reply reply, std::function<void()> task) {
  join_finished();
  {
    std::unique_lock lock(mu_);
    if (!stopping_) {
      queue_.push_back(Task{reply, std::move(task)});
      // Every queued task has an idle thread of its own, or a new one.
      if (idle_ < queue_.size() && threads_.size() < max_threads_) {
        // The empty node comes first because the thread needs its own position in the list. mu_ is
        // held, so work cannot use that position before the handle is stored.
        threads_.emplace_back();
        auto self = std::prev(threads_.end());
        *self = std::thread([this, self] { work(self); });
        ::pthread_setname_np(self->native_handle(), "zu-commands");
      }
      lock.unlock();
      ready_.notify_one();
      return;
    }
  }
  reply.reject(kBlockingTaskText);
}

void CommandRuntime::work(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool woke = ready_.wait_for(lock, idle_end_, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;  // the destructor joins this thread
    if (!woke) {
      // Idle long enough: the next spawn (or the destructor) joins it.
      finished_.splice(finished_.end(), threads_, self);
      return;
    }
    {
      Task t = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        t.run();
      } catch (...) {
        // An abnormal end must still answer, or the page would wait forever.
        t.reply.reject(kBlockingTaskText);
      }
    }
    lock.lock();
  }
}

void CommandRuntime::join_finished() {
  std::list<std::thread> done;
  {
    std::lock_guard lock(mu_);
    done.splice(done.end(), finished_);
  }
  for (auto& t : done)
    if (t.joinable()) t.join();
}

}  // namespace zu::pass
