#include "zu/sync/engine/jobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "zu/os_error.hpp"
#include "zu/saturate.hpp"
#include "zu/sync/engine/apply.hpp"
#include "zu/sync/engine/beneath.hpp"
#include "zu/sync/engine/apps.hpp"
#include "zu/sync/engine/conflict.hpp"
#include "zu/sync/engine/fsops.hpp"
#include "zu/sync/engine/hold_rule.hpp"
#include "zu/sync/engine/local_files.hpp"
#include "zu/sync/engine/scan.hpp"
#include "zu/sync/log.hpp"
#include "zu/sync/store/chunk_store.hpp"
#include "zu/sync/store/held_rows.hpp"
#include "zu/sync/store/peer_rows.hpp"
#include "zu/sync/store/transaction.hpp"

namespace zu::sync {
namespace {

void emit_changes(FolderEngine& engine, const std::string& folder, std::vector<std::string> paths) {
  engine_emit(engine, Event{Event::Index{}});
  engine_emit(engine, Event{Event::Changed{folder, std::move(paths)}});
}

// Parks a record whose application failed, with the failure, for the next pending pass.
Status park_failed(FolderEngine& engine, const FileRec& rec, std::string_view from, const Error& err) {
  const std::string text = err.text();
  log_warn(rec.folder + ": no se pudo aplicar una versión de " + std::string(from) + ": " + text);
  engine_set_folder_error(engine, rec.folder, classify_io_error(err));
  const std::int64_t now = engine_now(engine);
  auto guard = engine.lock_db();
  ZU_TRY(db_queue_pending(guard.db, rec, from, now));
  return db_mark_pending_failed(guard.db, rec.folder, rec.path, from, text, now);
}

constexpr std::int64_t kFirstRetryMs = 2'000;
constexpr std::int64_t kLongestRetryMs = 600'000;

// Whether a failed row's wait is over.
bool retry_due(const PendingEntry& row, std::int64_t now) {
  const auto due = checked_add(row.at, pending_retry_delay_ms(row.tries));
  return due && now >= *due;
}

Result<std::vector<HeldEntry>> list_held(FolderEngine& engine, const AppManifest& manifest) {
  auto guard = engine.lock_db();
  return db_list_held(guard.db, std::string_view(manifest.id));
}

// Nothing at the path below the app folder. A path that cannot be looked at,
// or leads through a link, is not known to be gone.
bool gone(const FolderEngine& engine, const AppManifest& manifest, std::string_view rel_path) {
  const auto kind = engine_node_kind(engine, manifest, rel_path);
  return kind && *kind == NodeKind::Absent;
}

// Records of one folder applied together, at most this many: a page's
// flushes of its side files and folders are shared by this many records, its
// descriptors stay few (one per folder it writes into), and a crash loses at
// most one page's bookkeeping, which the next scan and ingest redo.
constexpr std::size_t kApplyPage = 512;

// One page: its side files assembled and flushed together, each record
// applied (or held, when held is given and names its path), the clean-up
// of redundant copies once per changed path, the folders flushed once, and
// only then the page's rows committed in one transaction. Rows written
// before a failure are committed all the same: their files are in place.
Status apply_page(FolderEngine& engine, const Keyring& ring, const AppManifest& manifest,
                  std::string_view from_device, const std::vector<const FileRec*>& recs,
                  const std::set<std::string>* held_paths, std::uint64_t& held, std::vector<std::string>& changed) {
  std::vector<const FileRec*> to_apply;
  for (const FileRec* rec : recs)
    if (!held_paths || !held_paths->contains(rec->path)) to_apply.push_back(rec);
  // The page's reads as well as its writes run in its transaction, and the
  // database stays held for the page: no other thread reads its rows (and
  // announces their sequence numbers) before they are committed, nor finds
  // the transaction open when it begins its own.
  auto hold = engine.hold_db();
  Transaction tx = ZU_TRY(Transaction::begin(hold.db()));
  ApplyPage page;
  Status done = [&]() -> Status {
    ZU_TRY(page.prepare(engine, ring, manifest, to_apply));
    for (const FileRec* rec : recs) {
      if (held_paths && held_paths->contains(rec->path)) {
        auto guard = engine.lock_db();
        ZU_TRY(db_hold_deletion(guard.db, manifest.id, rec->path, from_device, *rec, engine_now(engine)));
        ++held;
        continue;
      }
      auto r = engine_apply_remote_record(engine, ring, manifest, from_device, *rec, page);
      if (!r) ZU_TRY(park_failed(engine, *rec, from_device, r.error()));
    }
    return engine_remove_redundant_copies(engine, manifest, page.changed());
  }();
  // What went into place is flushed before its rows are committed, after a
  // failure as well.
  if (Status flushed = page.flush_folders(); done && !flushed) done = std::move(flushed);
  // A failed commit rolls back when tx goes, still under the hold.
  ZU_TRY(tx.commit());
  changed.insert(changed.end(), page.changed().begin(), page.changed().end());
  return done;
}

// One pending version placed from a side file assembled outside its apply,
// as a page of one: the folder it goes into is flushed before its row is
// committed, after a failure as well.
Result<ApplyResult> apply_with_side_file(FolderEngine& engine, const Keyring& ring, const AppManifest& manifest,
                                         std::string_view from_device, const FileRec& rec,
                                         ApplyPage::Outside side) {
  // The side file's folder was opened when its assembly began: it is used
  // only while it is still the one at the record's path (a folder moved
  // away meanwhile would take the file out of the app folder).
  {
    auto parent = engine_open_parent(engine, manifest, rec.path, false);
    struct stat now{}, then{};
    const bool same = parent && *parent && ::fstat((*parent)->dir.get(), &now) == 0 &&
                      ::fstat(side.dir.get(), &then) == 0 && now.st_dev == then.st_dev && now.st_ino == then.st_ino;
    if (!same) {
      ::unlinkat(side.dir.get(), side.name.c_str(), 0);
      return engine_apply_remote_record(engine, ring, manifest, from_device, rec);
    }
  }
  auto hold = engine.hold_db();
  Transaction tx = ZU_TRY(Transaction::begin(hold.db()));
  ApplyPage page;
  page.adopt(rec.path, std::move(side));
  auto r = engine_apply_remote_record(engine, ring, manifest, from_device, rec, page);
  Status done = r ? engine_remove_redundant_copies(engine, manifest, page.changed()) : Status{};
  if (Status flushed = page.flush_folders(); done && !flushed) done = std::move(flushed);
  ZU_TRY(tx.commit());
  ZU_TRY(std::move(done));
  return r;
}

}  // namespace

namespace {

// Whether the sender's own entry is the only one in which the received
// vector goes past the local row's: then the version is the sender's own
// change, whoever it names as its author. A version relayed for another
// device advances that device's entry, which this device cannot check.
bool only_sender_advanced(const VersionVector& received, const VersionVector* local, std::string_view sender) {
  bool advanced = false;
  for (const auto& [device, counter] : received) {
    std::uint64_t known = 0;
    if (local)
      if (const auto it = local->find(device); it != local->end()) known = it->second;
    if (counter <= known) continue;
    if (device != sender) return false;
    advanced = true;
  }
  return advanced;
}

}  // namespace

Result<std::int64_t> engine_ingest_remote_records(FolderEngine& engine, std::string_view from_device,
                                                  const std::vector<FileRec>& received) {
  auto job = engine.lock_job();
  const Keyring ring = ZU_TRY(engine_group_keyring(engine));
  std::vector<std::string> enabled;
  {
    auto guard = engine.lock_db();
    enabled = ZU_TRY(db_enabled_folders(guard.db));
  }
  std::int64_t max_seq = 0;
  std::vector<FileRec> records = received;
  std::map<std::string, std::vector<const FileRec*>> by_folder;
  std::map<std::string, const AppManifest*> manifests;
  for (FileRec& rec : records) {
    max_seq = std::max(max_seq, rec.seq);
    if (std::find(enabled.begin(), enabled.end(), rec.folder) == enabled.end()) continue;
    const AppManifest* manifest = app_manifest_by_id(rec.folder);
    if (!manifest) continue;
    if (!is_valid_rel_path(rec.path)) {
      log_warn("ruta no válida de " + std::string(from_device) + ": se ignora");
      continue;
    }
    if (rec.by != from_device) {
      std::optional<FileRow> local;
      {
        auto guard = engine.lock_db();
        local = ZU_TRY(db_get_file(guard.db, rec.folder, rec.path));
      }
      // The content this device holds already from the author named (a
      // conflict's winner sent back with the merged vector) is nothing new in
      // that author's name.
      const bool held_already = local && local->rec.by == rec.by && local->rec.deleted == rec.deleted &&
                                local->rec.sha == rec.sha;
      if (!held_already && only_sender_advanced(rec.vv, local ? &local->rec.vv : nullptr, from_device)) {
        log_warn(rec.folder + ": " + rec.path + ": " + std::string(from_device) + " envía un cambio suyo a nombre de " +
                 rec.by + "; se le atribuye a quien lo envió");
        rec.by = std::string(from_device);
      }
    }
    manifests.emplace(rec.folder, manifest);
    by_folder[rec.folder].push_back(&rec);
  }

  for (const auto& [folder, recs] : by_folder) {
    const AppManifest& manifest = *manifests.at(folder);
    std::set<std::string> candidates;
    std::uint64_t counted = 0;
    {
      auto guard = engine.lock_db();
      for (const FileRec* rec : recs) {
        if (!rec->deleted || (rec->flags & 1u) != 0 || !manifest_counts_file(manifest, rec->path)) continue;
        const auto row = ZU_TRY(db_get_file(guard.db, folder, rec->path));
        if (row && !row->rec.deleted && vv_compare(rec->vv, row->rec.vv) == kVvFirstNewer)
          candidates.insert(rec->path);
      }
      // The folder's size matters only when something would be deleted.
      if (!candidates.empty())
        for (const std::string& p : ZU_TRY(db_list_live_paths(guard.db, folder)))
          if (manifest_counts_file(manifest, p)) ++counted;
    }
    bool precious = false;
    for (const std::string& p : candidates)
      for (const std::string& pattern : manifest.precious) precious = precious || glob_match_ci(pattern, p);
    const bool hold = deletions_are_held(candidates.size(), counted, precious, engine.config());

    std::uint64_t held = 0;
    std::vector<std::string> changed;
    Status applied;
    for (std::size_t from = 0; from < recs.size() && applied; from += kApplyPage) {
      const std::vector<const FileRec*> page(recs.begin() + static_cast<std::ptrdiff_t>(from),
                                             recs.begin() + static_cast<std::ptrdiff_t>(
                                                                std::min(recs.size(), from + kApplyPage)));
      applied = apply_page(engine, ring, manifest, from_device, page, hold ? &candidates : nullptr, held, changed);
    }
    if (held > 0) {
      log_warn("freno: " + std::to_string(held) + " borrado(s) de " + std::string(from_device) + " en " + folder +
               " retenidos hasta confirmar");
      engine_emit(engine, Event{Event::Held{folder, held, std::string(from_device)}});
    }
    if (!changed.empty()) emit_changes(engine, folder, std::move(changed));
    ZU_TRY(std::move(applied));
  }
  return max_seq;
}

std::int64_t pending_retry_delay_ms(std::int64_t tries) {
  if (tries <= 0) return 0;
  std::int64_t delay = kFirstRetryMs;
  for (std::int64_t i = 1; i < tries && delay < kLongestRetryMs; ++i) delay *= 2;
  return std::min(delay, kLongestRetryMs);
}

std::vector<std::string> missing_chunk_ids(const FolderEngine& engine, const FileRec& rec) {
  std::vector<std::string> out;
  if (rec.deleted) return out;
  std::set<std::string_view> seen;
  for (const ChunkRef& c : rec.chunks) {
    if (!seen.insert(c.id).second) continue;
    if (!store_has_chunk(engine.store(), c.id)) out.push_back(c.id);
  }
  return out;
}

Result<std::uint64_t> engine_apply_pending(FolderEngine& engine) { return engine_apply_pending(engine, {}); }

Result<std::uint64_t> engine_apply_pending(FolderEngine& engine, const EarlySideFiles& early) {
  std::vector<PendingEntry> rows;
  {
    auto guard = engine.lock_db();
    rows = ZU_TRY(db_list_pending(guard.db));
  }
  std::uint64_t applied = 0;
  for (const PendingEntry& row : rows) {
    const FileRec& rec = row.rec;
    if (!missing_chunk_ids(engine, rec).empty()) continue;
    if (!retry_due(row, engine_now(engine))) {
      // Still failing as far as anyone knows: a success elsewhere in the
      // folder must not hide it until the next try. The row keeps only the
      // failure's text, so its system error is read back from that.
      if (app_manifest_by_id(rec.folder) && !engine.folder_error(rec.folder))
        engine_set_folder_error(engine, rec.folder,
                                classify_io_error(Error(row.err).set_os_error(os_error_in_stored_text(row.err))));
      continue;
    }
    auto job = engine.lock_job();
    const Keyring ring = ZU_TRY(engine_group_keyring(engine));
    const AppManifest* manifest = app_manifest_by_id(rec.folder);
    if (!manifest) {
      auto guard = engine.lock_db();
      ZU_TRY(db_delete_pending_if_seq(guard.db, rec.folder, rec.path, row.peer, rec.seq));
      continue;
    }
    {
      // A folder switched off keeps its rows until it is switched on again.
      auto guard = engine.lock_db();
      const auto enabled = ZU_TRY(db_enabled_folders(guard.db));
      if (std::find(enabled.begin(), enabled.end(), rec.folder) == enabled.end()) continue;
    }
    std::optional<ApplyPage::Outside> side;
    if (early) side = early(rec);
    auto r = side ? apply_with_side_file(engine, ring, *manifest, row.peer, rec, std::move(*side))
                  : engine_apply_remote_record(engine, ring, *manifest, row.peer, rec);
    if (!r) {
      engine_set_folder_error(engine, rec.folder, classify_io_error(r.error()));
      const std::int64_t now = engine_now(engine);
      auto guard = engine.lock_db();
      ZU_TRY(db_mark_pending_failed(guard.db, rec.folder, rec.path, row.peer, r.error().text(), now));
      continue;
    }
    // Parked again (a chunk went missing meanwhile): the row waits for it.
    if (r->kind == ApplyResult::Kind::Parked) continue;
    {
      auto guard = engine.lock_db();
      ZU_TRY(db_delete_pending_if_seq(guard.db, rec.folder, rec.path, row.peer, rec.seq));
    }
    // Refused for good: the row goes, and counts as nothing applied.
    if (r->kind == ApplyResult::Kind::Refused) continue;
    ++applied;
    log_debug(rec.folder + ": versión pendiente de " + rec.path + " aplicada");
    if (r->kind == ApplyResult::Kind::Changed) emit_changes(engine, rec.folder, std::move(r->paths));
  }
  return applied;
}

Result<std::uint64_t> resolve_held_deletion(FolderEngine& engine, const AppManifest& manifest) {
  auto job = engine.lock_job();
  const Keyring ring = ZU_TRY(engine_group_keyring(engine));
  const std::vector<HeldEntry> held = ZU_TRY(list_held(engine, manifest));
  std::uint64_t count = 0;
  std::vector<std::string> changed;
  for (const HeldEntry& h : held) {
    if (h.source == kHeldSourceLocal) {
      auto guard = engine.lock_db();
      const auto row = ZU_TRY(db_get_file(guard.db, manifest.id, h.path));
      if (row && !row->rec.deleted && is_valid_rel_path(h.path) && gone(engine, manifest, h.path)) {
        ZU_TRY(record_local_deletion(engine, guard.db, row->rec, 1, "deleted_here"));
        changed.push_back(h.path);
        ++count;
      }
      ZU_TRY(db_delete_held(guard.db, h.id));
      continue;
    }
    if (!h.rec) {
      auto guard = engine.lock_db();
      ZU_TRY(db_delete_held(guard.db, h.id));
      continue;
    }
    // The held row goes only once the deletion was carried out, so a failure
    // leaves the user's decision to be taken again.
    const ApplyResult r = ZU_TRY(engine_apply_remote_record(engine, ring, manifest, h.source, *h.rec));
    {
      auto guard = engine.lock_db();
      ZU_TRY(db_delete_held(guard.db, h.id));
    }
    if (r.kind == ApplyResult::Kind::Changed) changed.insert(changed.end(), r.paths.begin(), r.paths.end());
    ++count;
  }
  if (count > 0) emit_changes(engine, manifest.id, std::move(changed));
  return count;
}

Result<std::uint64_t> reject_held_deletions(FolderEngine& engine, const AppManifest& manifest) {
  auto job = engine.lock_job();
  const Keyring ring = ZU_TRY(engine_group_keyring(engine));
  const std::vector<HeldEntry> held = ZU_TRY(list_held(engine, manifest));
  std::uint64_t count = 0;
  std::vector<std::string> changed;
  for (const HeldEntry& h : held) {
    FileRec r;
    {
      auto guard = engine.lock_db();
      const auto row = ZU_TRY(db_get_file(guard.db, manifest.id, h.path));
      if (!row || row->rec.deleted || !is_valid_rel_path(h.path)) {
        ZU_TRY(db_delete_held(guard.db, h.id));
        continue;
      }
      VersionVector v = h.rec ? vv_merge(row->rec.vv, h.rec->vv) : row->rec.vv;
      r = row->rec;
      r.vv = ZU_TRY(vv_bump_local(engine, guard.db, &v));
      r.by = engine.device_id();
      r.at = engine_now(engine);
    }
    std::optional<LocalStat> local;
    std::optional<PlacedFile> copy;
    // Below the app folder only: a link on the way leaves the row held.
    auto at = ZU_TRY(engine_open_parent(engine, manifest, h.path, false));
    const NodeKind kind = at ? ZU_TRY(node_kind_at(at->dir.get(), at->name, at->full)) : NodeKind::Absent;
    if (kind != NodeKind::Absent) {
      if (auto st = local_stat_at(at->dir.get(), at->name, at->full)) local = *st;
    } else {
      if (!at) at = ZU_TRY(engine_make_parent(engine, manifest, h.path));
      const std::string tmp = ZU_TRY(engine_write_verified_temp_at(engine, ring, *at, r));
      auto placed = engine_free_name(engine, *at, tmp, h.path, engine_device_label(engine));
      if (!placed) {
        ::unlinkat(at->dir.get(), tmp.c_str(), 0);
        return fail(std::move(placed).error());
      }
      if (placed->rel_path == h.path) {
        local = placed->local;
      } else {
        copy = *placed;
      }
    }
    {
      auto guard = engine.lock_db();
      FileRec stored = r;
      ZU_TRY(db_put_file(guard.db, stored, local));
      if (copy) {
        // Something took the path meanwhile: the brought-back content keeps a row of its own.
        const auto row = ZU_TRY(db_get_file(guard.db, manifest.id, copy->rel_path));
        FileRec c = r;
        c.path = copy->rel_path;
        c.vv = ZU_TRY(vv_bump_local(engine, guard.db, row ? &row->rec.vv : nullptr));
        ZU_TRY(db_put_file(guard.db, c, copy->local));
        changed.push_back(copy->rel_path);
      }
      ZU_TRY(db_delete_held(guard.db, h.id));
    }
    changed.push_back(h.path);
    ++count;
  }
  if (count > 0) emit_changes(engine, manifest.id, std::move(changed));
  return count;
}

}  // namespace zu::sync
