// The rescan loop: drains the scan queue one folder at a time, about 0.3 s
// after a request (so a burst of file events folds into one scan), and queues
// every enabled folder again once per rescan period (EngineConfig::scan_secs).
// It runs on a thread of its own from construction until destruction; the
// destructor stops it at its next wait, after the scan that runs then, if any.
// The engine and the queue must outlive the task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "zu/error.hpp"
#include "zu/sync/api_records.hpp"
#include "zu/sync/engine/engine.hpp"
#include "zu/sync/watch/scan_queue.hpp"

namespace zu::sync {

struct RescanOptions {
  // The longest wait for a request before looking at the rescan period.
  std::chrono::milliseconds tick{1000};
  // How long a request waits for more of its burst before the queue is taken.
  std::chrono::milliseconds settle{300};
};

// Scans one folder; the node passes engine_scan_folder. May block for long;
// an exception counts as the scan job ending abnormally and is logged.
using ScanFunction = std::function<Result<ScanSummary>(const AppManifest&)>;
// Whether scans may run now: the device is in a group and not revoked.
using MayScanFunction = std::function<bool()>;

class RescanTask {
 public:
  RescanTask(std::shared_ptr<FolderEngine> engine, ScanQueue& queue, MayScanFunction may_scan, ScanFunction scan,
             RescanOptions options = {});
  ~RescanTask();
  RescanTask(const RescanTask&) = delete;
  RescanTask& operator=(const RescanTask&) = delete;

  // Passes of the loop completed so far (each wait and what followed it,
  // scans or none).
  std::uint64_t cycles() const;
  // Waits until at least n passes have completed; false on the time-out.
  bool wait_for_cycles(std::uint64_t n, std::chrono::milliseconds timeout) const;

 private:
  void run(std::stop_token stop);
  void queue_enabled_folders(bool signal);
  void scan_one(const std::string& folder);
  void pause(std::stop_token stop, std::chrono::milliseconds d);
  void cycle_done();

  std::shared_ptr<FolderEngine> engine_;
  ScanQueue& queue_;
  MayScanFunction may_scan_;
  ScanFunction scan_;
  RescanOptions options_;
  std::mutex pause_mu_;
  std::condition_variable_any pause_cv_;
  mutable std::mutex cycles_mu_;
  mutable std::condition_variable cycles_cv_;
  std::uint64_t cycles_ = 0;
  std::jthread thread_;  // last: starts once everything above exists
};

}  // namespace zu::sync
