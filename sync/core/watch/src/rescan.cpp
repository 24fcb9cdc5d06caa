#include "zu/sync/watch/rescan.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "zu/clock.hpp"
#include "zu/sync/engine/apps.hpp"
#include "zu/sync/log.hpp"
#include "zu/sync/store/peer_rows.hpp"

namespace zu::sync {
namespace {

// A read error counts as no folders: the loop goes on and tries again later.
std::vector<std::string> enabled_folders(Db& db) {
  auto folders = db_enabled_folders(db);
  return folders ? std::move(*folders) : std::vector<std::string>{};
}

}  // namespace

RescanTask::RescanTask(std::shared_ptr<FolderEngine> engine, ScanQueue& queue, MayScanFunction may_scan,
                       ScanFunction scan, RescanOptions options)
    : engine_(std::move(engine)),
      queue_(queue),
      may_scan_(std::move(may_scan)),
      scan_(std::move(scan)),
      options_(options),
      thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

RescanTask::~RescanTask() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t RescanTask::cycles() const {
  std::lock_guard lock(cycles_mu_);
  return cycles_;
}

bool RescanTask::wait_for_cycles(std::uint64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(cycles_mu_);
  return cycles_cv_.wait_for(lock, timeout, [&] { return cycles_ >= n; });
}

void RescanTask::cycle_done() {
  {
    std::lock_guard lock(cycles_mu_);
    ++cycles_;
  }
  cycles_cv_.notify_all();
}

void RescanTask::pause(std::stop_token stop, std::chrono::milliseconds d) {
  std::unique_lock lock(pause_mu_);
  pause_cv_.wait_for(lock, stop, d, [] { return false; });
}

// Lock order: the database, then the queue's set.
void RescanTask::queue_enabled_folders(bool signal) {
  auto g = engine_->lock_db();
  for (const auto& folder : enabled_folders(g.db)) {
    if (signal) {
      node_queue_folder_scan(queue_, folder);
    } else {
      queue_.insert(folder);
    }
  }
}

void RescanTask::scan_one(const std::string& folder) {
  const AppManifest* manifest = app_manifest_by_id(folder);
  if (!manifest) return;
  std::string failure;
  try {
    auto summary = scan_(*manifest);
    if (!summary) {
      failure = summary.error().text();
    } else if (summary->unstable > 0) {
      // Files kept changing while they were read: look again shortly.
      node_queue_folder_scan(queue_, folder);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "la tarea terminó de forma anómala";
  }
  if (!failure.empty()) log_warn("repaso de " + folder + ": " + failure);
}

void RescanTask::run(std::stop_token stop) {
  queue_enabled_folders(true);
  std::int64_t last_full = monotonic_ms();
  while (!stop.stop_requested()) {
    const auto wake = queue_.wait(stop, options_.tick);
    if (wake == ScanQueue::Wake::Stopped) break;
    if (wake == ScanQueue::Wake::Signalled) {
      pause(stop, options_.settle);
      if (stop.stop_requested()) break;
    }
    if (!may_scan_()) {
      cycle_done();
      continue;
    }
    const std::int64_t now = monotonic_ms();
    const std::int64_t elapsed_s = (now - last_full) / 1000;  // whole seconds
    if (static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed_s, 0)) >= engine_->config().scan_secs) {
      last_full = now;
      queue_enabled_folders(false);
    }
    const auto taken = queue_.take_all();
    std::vector<std::string> enabled;
    {
      auto g = engine_->lock_db();
      enabled = enabled_folders(g.db);
    }
    for (const auto& folder : taken) {
      if (stop.stop_requested()) break;
      // Disabled folders and unknown apps are dropped, not kept.
      if (std::find(enabled.begin(), enabled.end(), folder) == enabled.end()) continue;
      scan_one(folder);
    }
    cycle_done();
  }
}

}  // namespace zu::sync
