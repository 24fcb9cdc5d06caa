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
// and the periodic rescans remain. The Asio context reads the inotify
// descriptor (which never blocks); handling what was read (directory walks
// and new watches are file work) is a task on the blocking pool, one at a
// time, after which the context reads again. stop() and the destructor are
// safe from any thread but from within on_path; the context, the pool and the
// queue must outlive the watcher.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zu/blocking_pool.hpp"
#include "zu/sync/store/config.hpp"
#include "zu/sync/watch/scan_queue.hpp"

namespace zu {
class IoContext;
}  // namespace zu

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
  // request (if any) was queued; called on a pool thread, one call at a time.
  std::function<void(const std::string& rel_path)> on_path;
};

class FolderWatcher {
 public:
  FolderWatcher(IoContext& io, BlockingPool& pool, const EngineConfig& config, ScanQueue& queue,
                FolderWatchOptions options = {});
  ~FolderWatcher();  // stop()
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // False when set-up failed (the failure was logged), or once stopped.
  bool running() const;

  // Closes the inotify instance; an event being handled is finished first.
  // After it, nothing more is read, watched or queued.
  void stop();

  // Test seam: handled on the pool as a kernel queue overflow.
  void inject_overflow();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zu::sync
