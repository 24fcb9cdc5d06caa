// The queue of folders waiting for a scan: a set of folder ids (each held at
// most once however often it is queued) and a wake-up that stores at most one
// signal, so any number of requests before the next wait wake the rescan loop
// once. The loop either waits for the signal on a thread, or, on an Asio
// context, hears each signal through a hook and takes it without waiting.
// Safe from any thread; the set's mutex is held only for one insertion or for
// taking the whole set, and may be taken under the database mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

namespace zu::sync {

class ScanQueue {
 public:
  // Adds the id without waking anyone (the caller drains the set next).
  void insert(std::string_view folder);
  // Stores the one signal and wakes a waiter.
  void signal();
  // The whole set, leaving it empty.
  std::set<std::string> take_all();
  // A copy of the set, leaving it as it is.
  std::set<std::string> snapshot() const;
  // Waits until the folder is in the set, without touching the signal (for
  // callers that must know a request arrived); false on the time-out.
  bool wait_until_queued(std::string_view folder, std::chrono::milliseconds timeout) const;

  // Consumes the stored signal, if any, without waiting: whether there was one.
  bool take_signal();
  // Called by every signal() from now on, under the signal's lock (so it
  // must be quick and take no lock that is held around signal()); none: no
  // hook. Once this returns, the hook it replaced is no longer running.
  void set_on_signal(std::function<void()> hook);

  // The watcher's word on its events. While they reach every directory of
  // the root, a number (never 0) that changes whenever some may have been
  // lost; 0 while no watcher covers the whole root. Events queue their folder
  // here, so a folder absent from the set under an unchanged epoch saw none.
  std::uint64_t watch_epoch() const;
  // Called by the watcher: covering (a new epoch begins) or not (0).
  void set_watch_covered(bool covered);

  enum class Wake { Signalled, TimedOut, Stopped };
  // Waits for the signal (consuming it), the time-out or a stop request,
  // whichever comes first. A signal stored before the call returns at once.
  Wake wait(std::stop_token stop, std::chrono::milliseconds timeout);

 private:
  mutable std::mutex set_mu_;
  mutable std::condition_variable inserted_cv_;
  std::set<std::string, std::less<>> ids_;
  std::mutex signal_mu_;
  std::condition_variable_any signal_cv_;
  bool signalled_ = false;
  std::function<void()> on_signal_;
  std::atomic<std::uint64_t> watch_epoch_{0};
  std::atomic<std::uint64_t> epochs_begun_{0};
};

// Queues a scan of the folder and wakes the rescan loop. Never fails.
void node_queue_folder_scan(ScanQueue& queue, std::string_view folder);

}  // namespace zu::sync
