#include "zu/sync/engine/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <filesystem>
#include <system_error>

#include "zu/sync/engine/apps.hpp"
#include "zu/sync/engine/fsops.hpp"
#include "zu/sync/engine/hold_rule.hpp"
#include "zu/sync/engine/local_files.hpp"
#include "zu/sync/engine/side_files.hpp"
#include "zu/sync/log.hpp"
#include "zu/sync/store/held_rows.hpp"
#include "zu/sync/store/transaction.hpp"
#include "zu/utf8.hpp"

namespace zu::sync {
namespace {

namespace fs = std::filesystem;

// Paths deeper than this are refused by is_valid_rel_path, so the walk does
// not go below it (a deep or looping tree costs nothing).
constexpr int kMaxDepth = 32;

constexpr std::string_view kSidePrefixes[] = {".zusync-tmp-", ".zusync-old-", ".zusync-del-"};

bool is_side_name(std::string_view name) {
  if (name.size() < 12) return false;
  for (std::string_view p : kSidePrefixes)
    if (name.starts_with(p)) return true;
  return false;
}

void walk_dir(int dir_fd, const std::string& folder, std::string_view prefix, int depth, WalkedFiles& files,
              std::vector<std::string>& side_files) {
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return;
  }
  struct Sub {
    std::string name;
    std::string rel;
  };
  std::vector<Sub> subs;
  while (const dirent* ent = ::readdir(dir)) {
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    if (!utf8_valid(name)) {
      log_warn("nombre que no es UTF-8 en " + folder + ": no se sincroniza");
      continue;
    }
    if (is_side_name(name)) {
      side_files.push_back(folder + "/" + std::string(name));
      continue;
    }
    if (is_transient_file_name(name)) continue;
    struct stat st{};
    if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string rel = prefix.empty() ? std::string(name) : std::string(prefix) + "/" + std::string(name);
    if (S_ISDIR(st.st_mode)) {
      if (depth < kMaxDepth) subs.push_back(Sub{std::string(name), std::move(rel)});
    } else if (S_ISREG(st.st_mode)) {
      if (!is_valid_rel_path(rel)) continue;
      FileStat fst;
      fst.size = static_cast<std::uint64_t>(st.st_size);
      fst.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      fst.ino = static_cast<std::uint64_t>(st.st_ino);
      files.insert_or_assign(std::move(rel), to_local_stat(fst));
    }
  }
  // Sub-folders are opened relative to this one, never through a link that
  // replaced a folder after it was read.
  for (const Sub& s : subs) {
    const int fd = ::openat(::dirfd(dir), s.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    walk_dir(fd, folder + "/" + s.name, s.rel, depth + 1, files, side_files);
  }
  ::closedir(dir);
}

int component_count(std::string_view prefix) {
  if (prefix.empty()) return 0;
  int n = 1;
  for (char c : prefix)
    if (c == '/') ++n;
  return n;
}

// How many files are read in parallel before their rows are written. Each
// batch flushes every chunk folder it wrote into (up to 256 of them): a
// larger batch shares those folder flushes among more files.
constexpr std::size_t kBatch = 4096;
// The batch's chunks are flushed once, at its end, unless they pass the bytes bound.
constexpr ChunkBatchLimits kReadBatchChunks{2 * kBatch, 256ull << 20};

// Files being read ahead on the engine's pool, their new chunks written into
// one group commit, which the last reader to finish flushes: so a batch's
// flush runs while the batch before it is recorded. Its readers are done
// before it goes away; when the scan returns early, those not started never
// run, and chunks never flushed are dropped with the batch.
struct ReadBatch {
  ReadBatch(BlockingPool& pool, const ChunkStore& store) : chunks(store, kReadBatchChunks), readers(&pool) {}
  std::size_t from = 0;
  std::size_t to = 0;
  std::vector<Result<std::optional<ChunkedFile>>> read;
  ChunkBatch chunks;
  Status flushed;  // the flush's outcome, once the readers are joined
  std::atomic<std::size_t> next = 0;
  std::atomic<std::size_t> reading = 0;
  TaskGroup readers;  // last: gone first, while what it reads into is still there
  // Readers report through `read`; the waiting thread reads too.
  void join() { (void)readers.wait(); }
};

struct ScanEvents {
  std::optional<Event::Held> held;
  std::vector<std::string> changed;
};

struct WalkedFolder {
  WalkedFiles files;
  std::vector<std::string> side_files;
};

// Walk: the app folder's regular files with their identity on disk, and the
// side files an interrupted application left there.
Result<WalkedFolder> walk_app_folder(FolderEngine& engine, const AppManifest& manifest) {
  const std::string folder = engine_app_folder(engine, manifest);
  ZU_TRY(make_app_folder_private(folder));
  WalkedFolder walked;
  walk_folder(folder, "", walked.files, walked.side_files);
  return walked;
}

// Recover: each side file goes to the trash or away; one that cannot be
// dealt with stays for the next scan.
void recover_side_files(FolderEngine& engine, const Keyring& ring, const AppManifest& manifest,
                        const std::vector<std::string>& side_files) {
  for (const std::string& side : side_files) {
    auto outcome = engine_recover_side_file(engine, ring, manifest, side);
    if (!outcome || *outcome == SideFileRecovery::Left) log_warn("no se pudo recoger " + side);
  }
}

// Files whose stored stat does not describe them any more, in path order.
std::vector<std::string> stale_paths(const WalkedFiles& walked, const std::map<std::string, LocalRow>& rows) {
  std::vector<std::string> todo;
  for (const auto& [path, local] : walked) {
    auto it = rows.find(path);
    if (it != rows.end() && !it->second.deleted && it->second.local && *it->second.local == local) continue;
    todo.push_back(path);
  }
  return todo;
}

// Hash: todo[from, from + kBatch) is read, its new chunks written and then
// flushed together on the engine's pool, while the batch before it is
// recorded. What the readers hold at once stays within the chunker's budget
// for the process, however many threads and however large the files: a
// reader waits for its share.
std::unique_ptr<ReadBatch> start_read_batch(FolderEngine& engine, const Keyring& ring, const AppManifest& manifest,
                                            const std::vector<std::string>& todo, std::size_t from) {
  const unsigned threads = std::clamp(engine.pool().size(), 1u, 16u);
  auto b = std::make_unique<ReadBatch>(engine.pool(), engine.store());
  b->from = from;
  b->to = std::min(todo.size(), from + kBatch);
  b->read.resize(b->to - b->from, std::optional<ChunkedFile>{});
  b->next = from;
  const std::size_t n = std::min<std::size_t>(threads, b->to - b->from);
  ReadBatch* raw = b.get();
  raw->reading = n;
  for (std::size_t t = 0; t < n; ++t)
    b->readers.post([&engine, &ring, &manifest, &todo, raw]() -> Status {
      for (std::size_t i; (i = raw->next.fetch_add(1)) < raw->to;)
        raw->read[i - raw->from] = engine_chunk_rel_file(engine, ring, manifest, todo[i], raw->chunks);
      if (raw->reading.fetch_sub(1) == 1) raw->flushed = raw->chunks.flush();
      return {};
    });
  return b;
}

// Record: the batch's rows in path order, in one transaction (a commit per
// row would cost more than the reading). Its readers are joined first, the
// last of them having flushed its chunks together (no database lock held
// meanwhile), so every chunk its rows name is durable before the commit. A
// failure keeps the rows before it and is returned: exactly the files before
// it are recorded, and a crash loses at most this batch, which the next scan
// records again.
Status record_batch(FolderEngine& engine, const AppManifest& manifest, const std::vector<std::string>& todo,
                    const std::map<std::string, LocalRow>& rows, ReadBatch& batch, ScanSummary& summary,
                    ScanEvents& events) {
  batch.join();
  ZU_TRY(std::move(batch.flushed));
  // A reader that ended by an exception never counted itself out, so no
  // reader flushed: what it left unflushed goes now (nothing, otherwise).
  ZU_TRY(batch.chunks.flush());
  auto& read = batch.read;
  auto guard = engine.lock_db();
  const std::size_t announced = events.changed.size();
  Transaction tx = ZU_TRY(Transaction::begin(guard.db));
  Status written = [&]() -> Status {
    for (std::size_t i = batch.from; i < batch.to; ++i) {
      auto& chunked = read[i - batch.from];
      if (!chunked) return fail(std::move(chunked.error()));
      if (!*chunked) {
        ++summary.unstable;
        continue;
      }
      // A path without a row at the start of the scan has none now: rows
      // change only under the job lock, which the scan holds.
      std::optional<FileRow> row;
      if (rows.contains(todo[i])) row = ZU_TRY(db_get_file(guard.db, manifest.id, todo[i]));
      const bool was_live = row && !row->rec.deleted;
      const RecordOutcome outcome =
          ZU_TRY(engine_record_chunked_file(engine, guard.db, manifest, todo[i], row, std::move(**chunked)));
      if (outcome == RecordOutcome::Recorded) {
        ++(was_live ? summary.changed : summary.new_files);
        events.changed.push_back(todo[i]);
      }
    }
    return {};
  }();
  // What was written before a failure stays written; a failed commit keeps
  // nothing of the batch (the transaction rolls back as it goes).
  if (Status done = tx.commit(); !done) {
    events.changed.resize(announced);
    return done;
  }
  return written;
}

// Hash in batches and record each: the next batch is read while this one is
// recorded.
Status hash_and_record(FolderEngine& engine, const Keyring& ring, const AppManifest& manifest,
                       const std::vector<std::string>& todo, const std::map<std::string, LocalRow>& rows,
                       ScanSummary& summary, ScanEvents& events) {
  std::unique_ptr<ReadBatch> batch = todo.empty() ? nullptr : start_read_batch(engine, ring, manifest, todo, 0);
  while (batch) {
    std::unique_ptr<ReadBatch> ahead =
        batch->to < todo.size() ? start_read_batch(engine, ring, manifest, todo, batch->to) : nullptr;
    ZU_TRY(record_batch(engine, manifest, todo, rows, *batch, summary, events));
    batch = std::move(ahead);
  }
  return {};
}

// Hold rule: a local hold whose file is back goes; files gone since the last
// scan become deletions, or are all held when too many of the folder's
// counted files, or a precious one, went at once.
Status apply_hold_rule(FolderEngine& engine, const AppManifest& manifest, const WalkedFiles& walked,
                       const std::map<std::string, LocalRow>& rows, ScanSummary& summary, ScanEvents& events) {
  auto guard = engine.lock_db();
  Db& db = guard.db;
  for (const HeldEntry& h : ZU_TRY(db_list_held(db, std::string_view(manifest.id))))
    if (h.source == kHeldSourceLocal && walked.contains(h.path)) ZU_TRY(db_delete_held(db, h.id));

  std::vector<std::string> vanished;
  std::uint64_t counted_live = 0;
  std::uint64_t counted_gone = 0;
  bool precious = false;
  for (const auto& [path, r] : rows) {
    if (r.deleted) continue;
    const bool counts = manifest_counts_file(manifest, path);
    if (counts) ++counted_live;
    if (!r.local || walked.contains(path)) continue;
    if (ZU_TRY(db_count_held_path(db, manifest.id, path))) continue;
    vanished.push_back(path);
    if (!counts) continue;
    ++counted_gone;
    for (const std::string& p : manifest.precious)
      if (glob_match_ci(p, path)) precious = true;
  }
  if (vanished.empty()) return {};

  const std::int64_t now = engine_now(engine);
  if (deletions_are_held(counted_gone, counted_live, precious, engine.config())) {
    for (const std::string& path : vanished)
      ZU_TRY(db_hold_deletion(db, manifest.id, path, kHeldSourceLocal, std::nullopt, now));
    log_warn("freno: " + std::to_string(vanished.size()) + " borrado(s) en " + manifest.id +
             " retenidos hasta confirmar");
    events.held = Event::Held{manifest.id, vanished.size(), std::string(kHeldSourceLocal)};
    summary.held = vanished.size();
    return {};
  }
  for (const std::string& path : vanished) {
    const auto row = ZU_TRY(db_get_file(db, manifest.id, path));
    if (!row || row->rec.deleted) continue;
    ZU_TRY(record_local_deletion(engine, db, row->rec, 0, "deleted_here"));
    events.changed.push_back(path);
    ++summary.deleted;
  }
  return {};
}

// The scan's phases in order, under the job lock; the events are sent by the
// caller once it returns.
Result<ScanSummary> scan_locked(FolderEngine& engine, const AppManifest& manifest, ScanEvents& events) {
  const Keyring ring = ZU_TRY(engine_group_keyring(engine));
  const WalkedFolder walked = ZU_TRY(walk_app_folder(engine, manifest));
  // A version assembled while its chunks arrive writes a side file without
  // the job lock: the next scan after it recovers what was left.
  if (!engine.early_assembly_running(manifest.id)) recover_side_files(engine, ring, manifest, walked.side_files);
  std::map<std::string, LocalRow> rows;
  {
    auto guard = engine.lock_db();
    rows = ZU_TRY(db_folder_local_rows(guard.db, manifest.id));
  }
  const std::vector<std::string> todo = stale_paths(walked.files, rows);
  ScanSummary summary;
  ZU_TRY(hash_and_record(engine, ring, manifest, todo, rows, summary, events));
  ZU_TRY(apply_hold_rule(engine, manifest, walked.files, rows, summary, events));
  return summary;
}

}  // namespace

void walk_folder(const std::string& folder, std::string_view prefix, WalkedFiles& files,
                 std::vector<std::string>& side_files) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  const int depth = component_count(prefix);
  if (depth >= kMaxDepth + 1) {
    ::close(fd);
    return;
  }
  walk_dir(fd, folder, prefix, depth + 1, files, side_files);
}

Result<ScanSummary> engine_scan_folder(FolderEngine& engine, const AppManifest& manifest) {
  auto job = engine.lock_job();
  ScanEvents events;
  auto summary = scan_locked(engine, manifest, events);
  // Events go out with the database mutex released (scan_locked has returned).
  // A scan that failed part-way still announces what it recorded before.
  if (events.held) engine_emit(engine, Event{*events.held});
  if (!events.changed.empty()) {
    engine_emit(engine, Event{Event::Index{}});
    engine_emit(engine, Event{Event::Changed{manifest.id, std::move(events.changed)}});
  }
  if (!summary) {
    engine_set_folder_error(engine, manifest.id, "scan:" + classify_io_error(summary.error()));
    return summary;
  }
  if (auto text = engine.folder_error(manifest.id); text && text->starts_with("scan:"))
    engine_set_folder_error(engine, manifest.id, std::nullopt);
  return summary;
}

Status record_local_deletion(FolderEngine& engine, Db& db, const FileRec& row, std::uint32_t flags,
                             std::string_view reason) {
  const VersionVector vv = ZU_TRY(vv_bump_local(engine, db, &row.vv));
  const std::int64_t now = engine_now(engine);
  ZU_TRY(db_insert_trash(db, row, reason, engine.device_id(), now));
  FileRec tomb;
  tomb.folder = row.folder;
  tomb.path = row.path;
  tomb.deleted = true;
  tomb.size = 0;
  tomb.vv = vv;
  tomb.by = engine.device_id();
  tomb.at = now;
  tomb.flags = flags;
  return db_put_file(db, tomb, std::nullopt);
}

}  // namespace zu::sync
