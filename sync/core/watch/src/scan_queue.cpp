/*
 * Keeps the set of folder ids to scan and a separate wake-up flag, each under its own mutex.
 * node_queue_folder_scan stores the id before signalling, so a consumer that takes the signal and
 * then calls take_all finds it. Signals merge: several before one take count once.
 */
#include "zu/sync/watch/scan_queue.hpp"

#include <utility>

namespace zu::sync {

void ScanQueue::insert(std::string_view folder) {
  {
    std::lock_guard lock(set_mu_);
    if (ids_.find(folder) == ids_.end()) ids_.emplace(folder);
  }
  inserted_cv_.notify_all();
}

void ScanQueue::signal() {
  {
    std::lock_guard lock(signal_mu_);
    signalled_ = true;
    // Runs under signal_mu_, so a hook that called take_signal here would deadlock; RescanTask's
    // only posts.
    if (on_signal_) on_signal_();
  }
  signal_cv_.notify_all();
}

bool ScanQueue::take_signal() {
  std::lock_guard lock(signal_mu_);
  return std::exchange(signalled_, false);
}

void ScanQueue::set_on_signal(std::function<void()> hook) {
  std::lock_guard lock(signal_mu_);
  // The old hook leaves with the parameter, after the lock.
  on_signal_.swap(hook);
}

std::set<std::string> ScanQueue::take_all() {
  std::set<std::string, std::less<>> taken;
  {
    std::lock_guard lock(set_mu_);
    // Ids inserted after the swap wait for the next take.
    taken.swap(ids_);
  }
  return std::set<std::string>(std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
}

std::set<std::string> ScanQueue::snapshot() const {
  std::lock_guard lock(set_mu_);
  return std::set<std::string>(ids_.begin(), ids_.end());
}

bool ScanQueue::wait_until_queued(std::string_view folder, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(set_mu_);
  return inserted_cv_.wait_for(lock, timeout, [&] { return ids_.find(folder) != ids_.end(); });
}

ScanQueue::Wake ScanQueue::wait(std::stop_token stop, std::chrono::milliseconds timeout) {
  std::unique_lock lock(signal_mu_);
  signal_cv_.wait_for(lock, stop, timeout, [this] { return signalled_; });
  // Checked before the stop, so a signal already stored wins over it.
  if (signalled_) {
    signalled_ = false;
    return Wake::Signalled;
  }
  return stop.stop_requested() ? Wake::Stopped : Wake::TimedOut;
}

std::uint64_t ScanQueue::watch_epoch() const { return watch_epoch_.load(); }

void ScanQueue::set_watch_covered(bool covered) {
  // Covered, uncovered, covered from a count of 4 gives 5, 0, 6: fingerprints kept under 5 no
  // longer match.
  watch_epoch_.store(covered ? epochs_begun_.fetch_add(1) + 1 : 0);
}

void node_queue_folder_scan(ScanQueue& queue, std::string_view folder) {
  queue.insert(folder);
  queue.signal();
}

}  // namespace zu::sync
