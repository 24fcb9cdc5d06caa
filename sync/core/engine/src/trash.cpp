#include "zu/sync/engine/trash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>

#include "zu/executor.hpp"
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

// What the timer's handlers and the purge tasks share; they hold it, so it
// lives until the last of them has run or been dropped. mu guards the timer
// too: it is set from the pool and cancelled from anywhere.
struct TrashPurgeTask::State : std::enable_shared_from_this<State> {
  State(IoContext& io, std::shared_ptr<FolderEngine> engine, std::function<bool()> in_group, Options options)
      : timer(io.context()), engine(std::move(engine)), in_group(std::move(in_group)), options(options) {}

  // Under mu.
  void arm(std::chrono::milliseconds delay) {
    timer.expires_after(delay);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->on_timer(ec); });
  }

  void on_timer(const boost::system::error_code& ec) {
    {
      std::lock_guard lock(mu);
      if (ec || stopped) return;
      busy = true;
    }
    // The context counts the purge as its work until the next wait is set.
    auto work = boost::asio::make_work_guard(timer.get_executor());
    engine->pool().post(task_or_else(
        [self = shared_from_this(), work = std::move(work)]() -> Status {
          self->purge_once();
          return {};
        },
        // Only a pool that is going away drops it: the loop ends.
        [self = shared_from_this()] { self->finished(false, false); }));
  }

  void purge_once() {
    if (is_stopped()) return finished(false, false);
    bool ran = false;
    try {
      if (in_group && in_group()) {
        ran = true;
        auto counts = purge_trash(*engine);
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
    finished(ran, true);
  }

  bool is_stopped() {
    std::lock_guard lock(mu);
    return stopped;
  }

  void finished(bool ran, bool again) {
    std::lock_guard lock(mu);
    if (ran) ++runs;
    busy = false;
    idle.notify_all();
    if (again && !stopped) arm(options.period);
  }

  boost::asio::steady_timer timer;
  // Let go at the stop: a handler still queued then holds only the rest.
  std::shared_ptr<FolderEngine> engine;
  std::function<bool()> in_group;
  const Options options;
  mutable std::mutex mu;
  std::condition_variable idle;
  bool stopped = false;
  bool busy = false;  // a purge is queued on the pool or running
  std::uint64_t runs = 0;
};

TrashPurgeTask::TrashPurgeTask(IoContext& io, std::shared_ptr<FolderEngine> engine, std::function<bool()> in_group,
                               Options options)
    : state_(std::make_shared<State>(io, std::move(engine), std::move(in_group), options)) {
  std::lock_guard lock(state_->mu);
  state_->arm(options.first_delay);
}

TrashPurgeTask::~TrashPurgeTask() { stop(); }

void TrashPurgeTask::stop() {
  std::unique_lock lock(state_->mu);
  state_->stopped = true;
  state_->timer.cancel();
  state_->idle.wait(lock, [this] { return !state_->busy; });
  state_->engine.reset();
  state_->in_group = nullptr;
}

std::uint64_t TrashPurgeTask::runs() const {
  std::lock_guard lock(state_->mu);
  return state_->runs;
}

}  // namespace zu::sync
