#include "zu/sync/engine/trash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <limits>

#include "zu/saturate.hpp"
#include "zu/sync/engine/apply.hpp"
#include "zu/sync/engine/apps.hpp"
#include "zu/sync/engine/conflict.hpp"
#include "zu/sync/engine/local_files.hpp"
#include "zu/sync/log.hpp"
#include "zu/sync/store/held_rows.hpp"

namespace zu::sync {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;

// Rows strictly older than this expire; one exactly trash_days old stays.
std::int64_t purge_cutoff(const EngineConfig& config) {
  const std::int64_t now = now_ms_skewed(config);
  // trash_days is 32-bit, so the product fits in 64 bits.
  return saturating_add(now, -static_cast<std::int64_t>(config.trash_days) * kDayMs);
}

// The trashed path with every leading recovery prefix taken off. A recovered
// side file keeps its side-file name there, which no folder may hold; it comes
// back as "recuperado-" and its digits, beside where it was.
std::string default_restore_path(std::string_view path) {
  while (path.starts_with(kRecoveredPrefix)) path.remove_prefix(kRecoveredPrefix.size());
  std::string out(path);
  const std::size_t slash = out.rfind('/');
  const std::size_t at = slash == std::string::npos ? 0 : slash + 1;
  const std::string_view last = std::string_view(out).substr(at);
  if (side_file_kind(last)) out = out.substr(0, at) + "recuperado-" + std::string(last.substr(last.size() - 16));
  return out;
}

}  // namespace

Result<PurgeCounts> purge_trash(FolderEngine& engine) {
  auto job = engine.lock_job();
  PurgeCounts counts;
  std::unordered_set<std::string> live;
  {
    auto guard = engine.lock_db();
    counts.trash_rows = ZU_TRY(db_purge_trash_before(guard.db, purge_cutoff(engine.config())));
    // Any row it cannot read is an error: nothing is swept on a guess.
    live = ZU_TRY(db_live_chunk_ids(guard.db));
  }
  for (const std::string& id : store_list_chunk_ids(engine.store())) {
    if (live.contains(id)) continue;
    store_remove_chunk(engine.store(), id);
    ++counts.chunks;
  }
  return counts;
}

Result<RestoredFile> engine_restore_from_trash(FolderEngine& engine, std::int64_t trash_id,
                                               const std::optional<std::string>& new_name) {
  auto job = engine.lock_job();
  const Keyring ring = ZU_TRY(engine_group_keyring(engine));
  std::optional<TrashEntry> entry;
  {
    auto guard = engine.lock_db();
    entry = ZU_TRY(db_get_trash_entry(guard.db, trash_id));
  }
  if (!entry) return fail("not_found");
  const AppManifest* manifest = app_manifest_by_id(entry->folder);
  if (!manifest) return fail("unknown_app");
  const std::string target = new_name ? *new_name : default_restore_path(entry->path);
  if (!is_valid_rel_path(target)) return fail("bad_path");

  ZU_TRY(engine_check_path_links(engine, *manifest, target));
  // A local edit not scanned yet goes to the trash rather than being lost.
  ZU_TRY(engine_record_local_file_stable(engine, ring, *manifest, target));
  {
    const NodeKind kind = ZU_TRY(engine_node_kind(engine, *manifest, target));
    auto guard = engine.lock_db();
    const auto row = ZU_TRY(db_get_file(guard.db, manifest->id, target));
    if (row && !row->rec.deleted && row->rec.sha == entry->sha && kind != NodeKind::Absent)
      return RestoredFile{manifest->id, target};
  }

  FileRec rec;
  rec.folder = manifest->id;
  rec.path = target;
  rec.size = entry->size;
  rec.sha = entry->sha;
  rec.chunks = entry->chunks;
  rec.by = engine.device_id();
  rec.at = engine_now(engine);
  const BeneathPath at = ZU_TRY(engine_make_parent(engine, *manifest, target));
  const std::string side = ZU_TRY(engine_write_verified_temp_at(engine, ring, at, rec));
  auto placed = engine_free_name(engine, at, side, target, engine_device_label(engine) + " restored");
  if (!placed) {
    ::unlinkat(at.dir.get(), side.c_str(), 0);  // still there unless it was moved
    return fail(std::move(placed.error()));
  }
  {
    auto guard = engine.lock_db();
    const auto current = ZU_TRY(db_get_file(guard.db, manifest->id, placed->rel_path));
    rec.vv = ZU_TRY(vv_bump_local(engine, guard.db, current ? &current->rec.vv : nullptr));
    rec.path = placed->rel_path;
    rec.at = engine_now(engine);
    ZU_TRY(db_put_file(guard.db, rec, placed->local));
  }
  engine_emit(engine, Event{Event::Index{}});
  engine_emit(engine, Event{Event::Changed{manifest->id, {placed->rel_path}}});
  return RestoredFile{manifest->id, placed->rel_path};
}

TrashPurgeTask::TrashPurgeTask(std::shared_ptr<FolderEngine> engine, std::function<bool()> in_group,
                               Options options)
    : engine_(std::move(engine)), in_group_(std::move(in_group)), options_(options) {
  thread_ = std::thread([this] { loop(); });
}

TrashPurgeTask::~TrashPurgeTask() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t TrashPurgeTask::runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

void TrashPurgeTask::loop() {
  std::unique_lock lock(mu_);
  if (cv_.wait_for(lock, options_.first_delay, [this] { return stop_; })) return;
  for (;;) {
    lock.unlock();
    bool ran = false;
    try {
      if (in_group_ && in_group_()) {
        ran = true;
        auto counts = purge_trash(*engine_);
        if (!counts) {
          log_warn("limpieza: " + counts.error().text());
        } else if (counts->trash_rows + counts->chunks > 0) {
          log_info("Papelera: " + std::to_string(counts->trash_rows) + " caducada(s); " +
                   std::to_string(counts->chunks) + " trozo(s) sin uso quitados");
        }
      }
    } catch (...) {
      // A run that ended abnormally is not logged; the next one comes as usual.
    }
    lock.lock();
    if (ran) ++runs_;
    if (cv_.wait_for(lock, options_.period, [this] { return stop_; })) return;
  }
}

}  // namespace zu::sync
