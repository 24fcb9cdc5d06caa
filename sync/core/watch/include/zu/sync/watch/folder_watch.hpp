// The folder watcher: inotify over the whole sync root, every directory
// watched (directories created or moved in later too), and each changed path
// turned into a scan request of the app folder it lies in. It does not
// debounce: the scan queue's set and the rescan loop's settle time do. When
// events were lost (the kernel queue overflowed) or a directory cannot be
// watched because the watch limit is reached, every known app folder is
// queued instead.
//
// Set-up (creating the root, the inotify instance and the watches) happens in
// the constructor; a failure is logged once and leaves the watcher stopped,
// and the periodic rescans remain. Events are read on a thread of its own
// until destruction. The queue must outlive the watcher.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "zu/fd.hpp"
#include "zu/sync/store/config.hpp"
#include "zu/sync/watch/scan_queue.hpp"

namespace zu::sync {

// The folder id for a path relative to the sync root: its first component
// names an app's folder (byte for byte), and its last is not one of the
// engine's own side files (".zusync-…"). The root itself ("") has none.
std::optional<std::string> folder_for_watch_path(std::string_view rel_path);

struct FolderWatchOptions {
  // Stands in for inotify_add_watch (tests make it fail); same contract:
  // a watch descriptor, or -1 with errno set.
  std::function<int(int fd, const std::string& path, std::uint32_t mask)> add_watch;
  // Hears every path under the root that a change reached, after its scan
  // request (if any) was queued; called on the watcher's thread.
  std::function<void(const std::string& rel_path)> on_path;
};

class FolderWatcher {
 public:
  FolderWatcher(const EngineConfig& config, ScanQueue& queue, FolderWatchOptions options = {});
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // False when set-up failed (the failure was logged).
  bool running() const noexcept { return thread_.joinable(); }

  // Test seam: handled on the watcher's thread as a kernel queue overflow.
  void inject_overflow();

 private:
  void run();
  void drain_events();
  void handle_overflow();
  // Watches the directory and every directory below it; with emit, every
  // entry found is reported too (they may have appeared before the watch).
  void add_tree(const std::string& rel, bool emit);
  void forget_tree(const std::string& rel);
  void emit(const std::string& rel);
  void watch_limit_reached(const std::string& rel, int err);
  std::string full_path(const std::string& rel) const;

  std::string root_;
  ScanQueue& queue_;
  FolderWatchOptions options_;
  UniqueFd inotify_fd_;
  UniqueFd wake_fd_;
  std::unordered_map<int, std::string> watches_;  // watch descriptor -> path under the root
  bool overflow_logged_ = false;
  bool limit_logged_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint32_t> injected_overflows_{0};
  std::thread thread_;
};

}  // namespace zu::sync
