// The end and the reversal of a trashed version's stay: the purge of expired
// trash rows with the sweep of chunks nothing references any more, and the
// restore of a trashed version into its folder as a new local version. Both
// are engine jobs under the job lock; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "zu/error.hpp"
#include "zu/sync/engine/engine.hpp"

namespace zu {
class IoContext;
}  // namespace zu

namespace zu::sync {

struct PurgeCounts {
  std::uint64_t trash_rows = 0;  // expired rows deleted
  std::uint64_t chunks = 0;      // unreferenced chunks removed
};

// Deletes trash rows older than trash_days and every stored chunk that no
// row references. Any row that cannot be read stops the sweep before a chunk
// is removed.
Result<PurgeCounts> purge_trash(FolderEngine& engine);

struct RestoredFile {
  std::string app;
  std::string path;
};

// Writes the trashed version back into its folder, under new_name when given,
// else under its own path (the recovery prefix removed); a taken name gets a
// conflict-copy name. Errors: "not_found", "unknown_app", "bad_path", and
// those of assembling and placing the file.
Result<RestoredFile> engine_restore_from_trash(FolderEngine& engine, std::int64_t trash_id,
                                               const std::optional<std::string>& new_name);

// The purge loop: first run a minute after start, then every hour, only while
// in_group() holds. Its waits are timers on the Asio context and each purge a
// task on the engine's pool (in_group() is asked there too), so it holds no
// thread of its own. Logs what it removed and what failed. stop() and the
// destructor are safe from any thread (not from within in_group); the context
// must outlive the task.
class TrashPurgeTask {
 public:
  struct Options {
    std::chrono::milliseconds first_delay{60'000};
    std::chrono::milliseconds period{3'600'000};
  };
  TrashPurgeTask(IoContext& io, std::shared_ptr<FolderEngine> engine, std::function<bool()> in_group,
                 Options options);
  TrashPurgeTask(IoContext& io, std::shared_ptr<FolderEngine> engine, std::function<bool()> in_group)
      : TrashPurgeTask(io, std::move(engine), std::move(in_group), Options{}) {}
  ~TrashPurgeTask();  // stop()
  TrashPurgeTask(const TrashPurgeTask&) = delete;
  TrashPurgeTask& operator=(const TrashPurgeTask&) = delete;

  // Cancels the pending wait and waits for a purge that runs now; after it,
  // nothing more runs.
  void stop();
  std::uint64_t runs() const;  // purges run so far

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zu::sync
