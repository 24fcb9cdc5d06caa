// A watcher of one folder's entries (not of its subfolders), on inotify: each
// change reaches the callback as an event with its kind and paths, a lost
// queue as an error. The callback runs on the watcher's own thread and must not
// destroy its watcher; destroying the watcher elsewhere stops that thread and
// waits for a callback in progress. Create and destroy from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zu/error.hpp"

namespace zu::pass {

struct FolderEvent {
  // Access: a file was only opened or read; Change: anything else.
  enum class Kind { Access, Change };
  Kind kind = Kind::Change;
  std::vector<std::filesystem::path> paths;
};

using FolderWatchResult = std::expected<FolderEvent, std::string>;

class FolderWatcher {
 public:
  using Callback = std::function<void(const FolderWatchResult&)>;

  // Fails with the system's text when no inotify instance can be made.
  static Result<std::unique_ptr<FolderWatcher>> create(Callback callback);
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Starts watching the folder (one folder per watcher); fails when the folder
  // cannot be watched (missing, not a folder, no permission).
  Status watch(const std::filesystem::path& folder);

  struct Impl;

 private:
  explicit FolderWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zu::pass
