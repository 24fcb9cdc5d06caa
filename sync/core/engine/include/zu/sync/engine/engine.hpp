// FolderEngine: the one object through which the device reads and changes its
// app folders. It owns the state database (behind its mutex), the chunk store,
// a copy of the group keys and of the members' names (each behind a read-write
// lock, updated by the node when the group changes), the job lock that keeps
// folder-changing jobs from interleaving, the folders' last errors, and the
// change broadcast. Its file work runs on the blocking pool its creator
// gives it, which must outlive it. Shared by reference count; every member is
// safe from any thread. Lock order: job lock, then the keys' lock (only to
// copy them), then the database mutex; the names' and folder errors' locks
// are taken alone.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "zu/blocking_pool.hpp"
#include "zu/error.hpp"
#include "zu/sync/api_records.hpp"
#include "zu/sync/engine/events.hpp"
#include "zu/sync/keys.hpp"
#include "zu/sync/store/chunk_store.hpp"
#include "zu/sync/store/config.hpp"
#include "zu/sync/store/db.hpp"
#include "zu/sync/store/keyring.hpp"

namespace zu::sync {

inline constexpr std::size_t kEventCapacity = 1024;

// What the engine needs of the group's state: device names by device id, of
// the current members and of removed devices.
struct GroupNames {
  std::map<std::string, std::string> members;
  std::map<std::string, std::string> removed;
};

class FolderEngine {
 public:
  FolderEngine(EngineConfig config, Db db, ChunkStore store, std::optional<GroupKeys> keys, GroupNames names,
               std::string device_id, BlockingPool& pool);
  FolderEngine(const FolderEngine&) = delete;
  FolderEngine& operator=(const FolderEngine&) = delete;

  const EngineConfig& config() const noexcept { return config_; }
  const ChunkStore& store() const noexcept { return store_; }
  const std::string& device_id() const noexcept { return device_id_; }
  EventBroadcast& events() noexcept { return events_; }
  // Where scans read files and chunking runs its tasks.
  BlockingPool& pool() const noexcept { return *pool_; }

  // The database for one step; hold the guard no longer than the step. The
  // Db is a handle for the store's row operations (file_rows.hpp,
  // held_rows.hpp, peer_rows.hpp, transaction.hpp): it gives no way to its
  // connection, so the engine writes no SQL of its own. On the thread that
  // holds the database (hold_db) the guard locks nothing: that thread's
  // steps are part of its hold.
  struct DbGuard {
    std::unique_lock<std::mutex> lock;
    Db& db;
  };
  DbGuard lock_db();

  // The database for a transaction that spans many steps of one job (a page
  // of received records): every other thread waits until it goes, so none
  // sees the transaction's rows before its commit, and none begins a
  // transaction of its own inside it. The holding thread's lock_db steps
  // pass through; a hold inside a hold of the same thread is part of it.
  class DbHold {
   public:
    explicit DbHold(FolderEngine& engine);
    ~DbHold();
    DbHold(const DbHold&) = delete;
    DbHold& operator=(const DbHold&) = delete;
    Db& db() noexcept { return engine_.db_; }

   private:
    FolderEngine& engine_;
    std::unique_lock<std::mutex> lock_;  // none when a hold of this thread is already open
  };
  DbHold hold_db() { return DbHold(*this); }

  // Held for the whole of a job that changes folders.
  std::unique_lock<std::mutex> lock_job() { return std::unique_lock(job_mu_); }

  void set_group_keys(std::optional<GroupKeys> keys);
  std::optional<GroupKeys> group_keys_copy() const;
  void set_group_names(GroupNames names);
  GroupNames group_names_copy() const;

  void set_folder_error(std::string_view folder, std::optional<std::string> text);
  std::optional<std::string> folder_error(std::string_view folder) const;
  std::map<std::string, std::string> folder_errors() const;

  // Received versions being assembled in an app folder outside the job lock
  // (while their chunks still arrive): meanwhile a scan of that folder
  // leaves its ".zusync-tmp-" side files alone, one of them being written.
  void begin_early_assembly(std::string_view folder);
  void end_early_assembly(std::string_view folder);
  bool early_assembly_running(std::string_view folder) const;

 private:
  EngineConfig config_;
  ChunkStore store_;
  std::string device_id_;
  BlockingPool* pool_;
  EventBroadcast events_{kEventCapacity};
  std::mutex db_mu_;
  std::atomic<std::thread::id> db_holder_{};  // the thread inside a DbHold, if any
  Db db_;
  mutable std::shared_mutex keys_mu_;
  std::optional<GroupKeys> keys_;
  mutable std::shared_mutex names_mu_;
  GroupNames names_;
  std::mutex job_mu_;
  mutable std::mutex errors_mu_;
  std::map<std::string, std::string, std::less<>> errors_;
  std::map<std::string, int, std::less<>> early_;  // under errors_mu_
};

std::shared_ptr<FolderEngine> engine_new(EngineConfig config, Db db, ChunkStore store,
                                         std::optional<GroupKeys> keys, GroupNames names, std::string device_id,
                                         BlockingPool& pool);

// Sends one event; with nobody subscribed it is dropped, which is no error.
void engine_emit(FolderEngine& engine, Event event);

// A copy of the group keys, or "no_group" while the device is in no group.
Result<GroupKeys> engine_group_keys(const FolderEngine& engine);
// The same copy as a keyring, ready for sealing and naming chunks.
Result<Keyring> engine_group_keyring(const FolderEngine& engine);

// A text replaces the folder's error; none clears it.
void engine_set_folder_error(FolderEngine& engine, std::string_view folder, std::optional<std::string> text);

// This device's name in the group, else the configured name.
std::string engine_device_label(const FolderEngine& engine);
// Another device's name: among the members, else among removed devices, else its id.
std::string group_device_name(const FolderEngine& engine, std::string_view device_id);

// The engine clock: never lower than a time already handed out, plus the test skew.
std::int64_t engine_now(const FolderEngine& engine);

// sync root / app folder name, and that joined with a relative path. The
// joined path names a file in messages; file work below the app folder goes
// through beneath.hpp, which follows no link.
std::string engine_app_folder(const FolderEngine& engine, const AppManifest& manifest);
std::string engine_full_path(const FolderEngine& engine, const AppManifest& manifest, std::string_view rel_path);

}  // namespace zu::sync
