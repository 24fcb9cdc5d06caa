// The rescan loop: drains the scan queue one folder at a time, about 0.3 s
// after a request (so a burst of file events folds into one scan), and queues
// every enabled folder again once per rescan period (EngineConfig::scan_secs).
// A periodic rescan of a folder that no event asked for, while the watcher
// has covered the root since the folder's last scan, is a stat walk compared
// with the walk before that scan; only a difference brings the full scan.
// It holds no thread: its waits are timers on the Asio context, woken early by
// the queue's signal, and each pass (the database reads and the scans) is a
// task on the engine's pool. stop() and the destructor end it at its next
// wait, after the scan that runs then, if any; they are safe from any thread
// but from within a scan. The context, the engine and the queue must outlive
// the task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "zu/error.hpp"
#include "zu/sync/api_records.hpp"
#include "zu/sync/engine/engine.hpp"
#include "zu/sync/watch/scan_queue.hpp"

namespace zu {
class IoContext;
}  // namespace zu

namespace zu::sync {

struct RescanOptions {
  // The longest wait for a request before looking at the rescan period.
  std::chrono::milliseconds tick{1000};
  // How long a request waits for more of its burst before the queue is taken.
  std::chrono::milliseconds settle{300};
  // When longer than tick: a wait with nothing queued lasts until the rescan
  // period is due, between tick and this long. Requests cut any wait short,
  // so an idle loop need not wake every tick.
  std::chrono::milliseconds idle_tick{0};
};

// Scans one folder; the node passes engine_scan_folder. May block for long;
// an exception counts as the scan job ending abnormally and is logged.
using ScanFunction = std::function<Result<ScanSummary>(const AppManifest&)>;
// Whether scans may run now: the device is in a group and not revoked.
using MayScanFunction = std::function<bool()>;

class RescanTask {
 public:
  RescanTask(IoContext& io, std::shared_ptr<FolderEngine> engine, ScanQueue& queue, MayScanFunction may_scan,
             ScanFunction scan, RescanOptions options = {});
  ~RescanTask();  // stop()
  RescanTask(const RescanTask&) = delete;
  RescanTask& operator=(const RescanTask&) = delete;

  // Ends the loop: no pass starts after it returns, and a pass that runs
  // now ends after its current scan. The queue keeps what it holds.
  void stop();

  // Passes of the loop completed so far (each wait and what followed it,
  // scans or none).
  std::uint64_t cycles() const;
  // Waits until at least n passes have completed; false on the time-out.
  bool wait_for_cycles(std::uint64_t n, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zu::sync
