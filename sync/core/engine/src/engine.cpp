/*
 * Owns the state the sync code shares and hands it out under locks. Keys, names and folder errors
 * leave as copies, so callers hold no lock while using them, whereas the database leaves as a
 * reference that is good only while its guard lives. A DbHold keeps the database for one thread
 * over several steps, and lock_db calls made inside it pass straight through. The free functions
 * below build on these accessors to get keyrings, device names, times and paths.
 */
#include "zu/sync/engine/engine.hpp"

namespace zu::sync {

// The pool is kept by address, not owned, so it has to outlive its use by the engine.
FolderEngine::FolderEngine(EngineConfig config, Db db, ChunkStore store, std::optional<GroupKeys> keys,
                           GroupNames names, std::string device_id, BlockingPool& pool)
    : config_(std::move(config)),
      store_(std::move(store)),
      device_id_(std::move(device_id)),
      pool_(&pool),
      db_(std::move(db)),
      keys_(std::move(keys)),
      names_(std::move(names)) {}

// Inside a DbHold of the same thread the guard carries an empty lock and releases nothing, so it
// must not outlive that hold. Two plain guards in one thread still block each other, since only
// DbHold sets db_holder_.
FolderEngine::DbGuard FolderEngine::lock_db() {
  if (db_holder_.load() == std::this_thread::get_id()) return DbGuard{std::unique_lock<std::mutex>(), db_};
  return DbGuard{std::unique_lock(db_mu_), db_};
}

FolderEngine::DbHold::DbHold(FolderEngine& engine) : engine_(engine) {
  // A nested hold leaves lock_ empty, which tells its destructor to leave the outer hold's id
  // alone.
  if (engine_.db_holder_.load() == std::this_thread::get_id()) return;
  lock_ = std::unique_lock(engine_.db_mu_);
  engine_.db_holder_.store(std::this_thread::get_id());
}

FolderEngine::DbHold::~DbHold() {
  if (!lock_.owns_lock()) return;
  // Cleared while the mutex is still held, as lock_ unlocks only after this body. Clearing later
  // could wipe the id of the next holder.
  engine_.db_holder_.store(std::thread::id());
}

void FolderEngine::set_group_keys(std::optional<GroupKeys> keys) {
  std::unique_lock lock(keys_mu_);
  keys_ = std::move(keys);
}

std::optional<GroupKeys> FolderEngine::group_keys_copy() const {
  std::shared_lock lock(keys_mu_);
  return keys_;
}

void FolderEngine::set_group_names(GroupNames names) {
  std::unique_lock lock(names_mu_);
  names_ = std::move(names);
}

GroupNames FolderEngine::group_names_copy() const {
  std::shared_lock lock(names_mu_);
  return names_;
}

// Counts running assemblies per folder. Two begins give 2, the first end leaves 1 and the second
// erases the entry, so early_assembly_running needs only to look for the key. Each begin needs one
// end; the EarlySideFile destructor supplies it, even when its thread could not start.
void FolderEngine::begin_early_assembly(std::string_view folder) {
  std::lock_guard lock(errors_mu_);
  auto it = early_.find(folder);
  if (it == early_.end()) it = early_.emplace(std::string(folder), 0).first;
  ++it->second;
}

void FolderEngine::end_early_assembly(std::string_view folder) {
  std::lock_guard lock(errors_mu_);
  if (auto it = early_.find(folder); it != early_.end() && --it->second <= 0) early_.erase(it);
}

bool FolderEngine::early_assembly_running(std::string_view folder) const {
  std::lock_guard lock(errors_mu_);
  return early_.contains(folder);
}

// A text replaces the folder's earlier error; nullopt clears it, and does nothing when none is
// set.
void FolderEngine::set_folder_error(std::string_view folder, std::optional<std::string> text) {
  std::lock_guard lock(errors_mu_);
  if (text) {
    errors_.insert_or_assign(std::string(folder), std::move(*text));
  } else if (auto it = errors_.find(folder); it != errors_.end()) {
    errors_.erase(it);
  }
}

std::optional<std::string> FolderEngine::folder_error(std::string_view folder) const {
  std::lock_guard lock(errors_mu_);
  auto it = errors_.find(folder);
  if (it == errors_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> FolderEngine::folder_errors() const {
  std::lock_guard lock(errors_mu_);
  return {errors_.begin(), errors_.end()};
}

std::shared_ptr<FolderEngine> engine_new(EngineConfig config, Db db, ChunkStore store,
                                         std::optional<GroupKeys> keys, GroupNames names, std::string device_id,
                                         BlockingPool& pool) {
  return std::make_shared<FolderEngine>(std::move(config), std::move(db), std::move(store), std::move(keys),
                                        std::move(names), std::move(device_id), pool);
}

void engine_emit(FolderEngine& engine, Event event) { engine.events().send(std::move(event)); }

Result<GroupKeys> engine_group_keys(const FolderEngine& engine) {
  auto keys = engine.group_keys_copy();
  if (!keys) return fail("no_group");
  return std::move(*keys);
}

Result<Keyring> engine_group_keyring(const FolderEngine& engine) {
  const GroupKeys keys = ZU_TRY(engine_group_keys(engine));
  return keyring_from_group_keys(keys);
}

void engine_set_folder_error(FolderEngine& engine, std::string_view folder, std::optional<std::string> text) {
  engine.set_folder_error(folder, std::move(text));
}

std::string engine_device_label(const FolderEngine& engine) {
  const GroupNames names = engine.group_names_copy();
  // An empty group name counts as none and falls back to the configured one.
  if (auto it = names.members.find(engine.device_id()); it != names.members.end() && !it->second.empty())
    return it->second;
  return engine.config().name;
}

// Removed devices are looked up too, so a version written by one that has left still gets its
// name; an unknown id stands for itself.
std::string group_device_name(const FolderEngine& engine, std::string_view device_id) {
  const GroupNames names = engine.group_names_copy();
  const std::string id(device_id);
  if (auto it = names.members.find(id); it != names.members.end()) return it->second;
  if (auto it = names.removed.find(id); it != names.removed.end()) return it->second;
  return id;
}

std::int64_t engine_now(const FolderEngine& engine) { return now_ms_skewed(engine.config()); }

std::string engine_app_folder(const FolderEngine& engine, const AppManifest& manifest) {
  return (engine.config().root / manifest.dir).string();
}

// Only joins text and checks nothing. rel_path has to be relative: joining an absolute "/x" would
// drop the root and give "/x".
std::string engine_full_path(const FolderEngine& engine, const AppManifest& manifest, std::string_view rel_path) {
  return (engine.config().root / manifest.dir / rel_path).string();
}

}  // namespace zu::sync
