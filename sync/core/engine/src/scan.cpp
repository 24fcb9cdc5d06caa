#include "zu/sync/engine/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <filesystem>
#include <system_error>

#include "zu/sync/engine/apps.hpp"
#include "zu/sync/engine/fsops.hpp"
#include "zu/sync/engine/hold_rule.hpp"
#include "zu/sync/engine/local_files.hpp"
#include "zu/sync/engine/side_files.hpp"
#include "zu/sync/log.hpp"
#include "zu/sync/store/held_rows.hpp"
#include "zu/sync/store/sqlite.hpp"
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

// What the scan needs of a stored row; the whole records of a large folder
// would cost many times the memory.
struct SlimRow {
  bool deleted = false;
  std::optional<LocalStat> local;
};

Result<std::map<std::string, SlimRow>> read_slim_rows(Db& db, std::string_view folder) {
  auto st = ZU_TRY(
      sql::Statement::prepare(db.conn(), "SELECT path, deleted, lsize, lmtime, lino FROM files WHERE folder=?1"));
  ZU_TRY(st.bind_text(1, folder));
  std::map<std::string, SlimRow> out;
  while (ZU_TRY(st.step())) {
    SlimRow r;
    r.deleted = ZU_TRY(st.column_i64(1)) != 0;
    if (auto size = ZU_TRY(st.column_opt_i64(2))) {
      const auto mtime = ZU_TRY(st.column_opt_i64(3));
      const auto ino = ZU_TRY(st.column_opt_i64(4));
      r.local = LocalStat{*size, mtime.value_or(0), ino.value_or(0)};
    }
    out.insert_or_assign(st.column_text(0), r);
  }
  return out;
}

// How many files are read in parallel before their rows are written.
constexpr std::size_t kBatch = 256;

// Files being read ahead; its threads are joined before it goes away, also
// when the scan returns early.
struct ReadBatch {
  std::size_t from = 0;
  std::size_t to = 0;
  std::vector<Result<std::optional<ChunkedFile>>> read;
  std::atomic<std::size_t> next = 0;
  std::vector<std::thread> pool;
  void join() {
    for (auto& t : pool)
      if (t.joinable()) t.join();
  }
  ~ReadBatch() { join(); }
};

struct ScanEvents {
  std::optional<Event::Held> held;
  std::vector<std::string> changed;
};

Result<ScanSummary> scan_locked(FolderEngine& engine, const AppManifest& manifest, ScanEvents& events) {
  const Keyring ring = ZU_TRY(engine_group_keyring(engine));
  const std::string folder = engine_app_folder(engine, manifest);
  ZU_TRY(make_app_folder_private(folder));

  WalkedFiles walked;
  std::vector<std::string> side_files;
  walk_folder(folder, "", walked, side_files);

  for (const std::string& side : side_files) {
    auto outcome = engine_recover_side_file(engine, ring, manifest, side);
    if (!outcome || *outcome == SideFileRecovery::Left) log_warn("no se pudo recoger " + side);
  }

  std::map<std::string, SlimRow> rows;
  {
    auto guard = engine.lock_db();
    rows = ZU_TRY(read_slim_rows(guard.db, manifest.id));
  }

  // Files whose stored stat does not describe them any more, in path order.
  std::vector<std::string> todo;
  for (const auto& [path, local] : walked) {
    auto it = rows.find(path);
    if (it != rows.end() && !it->second.deleted && it->second.local && *it->second.local == local) continue;
    todo.push_back(path);
  }

  ScanSummary summary;
  // Reading and storing (a flush per new chunk) run on several threads, one
  // batch ahead of the rows, which are written in path order: a failure
  // leaves exactly the files before it recorded. What the readers hold at
  // once stays within the chunker's budget for the process, however many
  // threads and however large the files: a reader waits for its share.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 4u, 16u);
  auto start_batch = [&](std::size_t from) {
    auto b = std::make_unique<ReadBatch>();
    b->from = from;
    b->to = std::min(todo.size(), from + kBatch);
    b->read.resize(b->to - b->from, std::optional<ChunkedFile>{});
    b->next = from;
    const std::size_t n = std::min<std::size_t>(threads, b->to - b->from);
    ReadBatch* raw = b.get();
    for (std::size_t t = 0; t < n; ++t)
      b->pool.emplace_back([&engine, &ring, &manifest, &todo, raw] {
        for (std::size_t i; (i = raw->next.fetch_add(1)) < raw->to;)
          raw->read[i - raw->from] = engine_chunk_rel_file(engine, ring, manifest, todo[i]);
      });
    return b;
  };
  std::unique_ptr<ReadBatch> batch = todo.empty() ? nullptr : start_batch(0);
  while (batch) {
    std::unique_ptr<ReadBatch> ahead = batch->to < todo.size() ? start_batch(batch->to) : nullptr;
    batch->join();
    const std::size_t from = batch->from;
    const std::size_t to = batch->to;
    auto& read = batch->read;
    // One transaction per batch: a commit per row would cost more than the reading.
    auto guard = engine.lock_db();
    const std::size_t announced = events.changed.size();
    ZU_TRY(guard.db.conn().exec_batch("BEGIN"));
    Status written = [&]() -> Status {
      for (std::size_t i = from; i < to; ++i) {
        auto& chunked = read[i - from];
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
    // What was written before a failure stays written.
    if (Status done = guard.db.conn().exec_batch("COMMIT"); !done) {
      (void)guard.db.conn().exec_batch("ROLLBACK");
      events.changed.resize(announced);
      return fail(std::move(done.error()));
    }
    ZU_TRY(written);
    batch = std::move(ahead);
  }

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
  if (vanished.empty()) return summary;

  const std::int64_t now = engine_now(engine);
  if (deletions_are_held(counted_gone, counted_live, precious, engine.config())) {
    for (const std::string& path : vanished)
      ZU_TRY(db_hold_deletion(db, manifest.id, path, kHeldSourceLocal, std::nullopt, now));
    log_warn("freno: " + std::to_string(vanished.size()) + " borrado(s) en " + manifest.id +
             " retenidos hasta confirmar");
    events.held = Event::Held{manifest.id, vanished.size(), std::string(kHeldSourceLocal)};
    summary.held = vanished.size();
    return summary;
  }
  for (const std::string& path : vanished) {
    const auto row = ZU_TRY(db_get_file(db, manifest.id, path));
    if (!row || row->rec.deleted) continue;
    ZU_TRY(record_local_deletion(engine, db, row->rec, 0, "deleted_here"));
    events.changed.push_back(path);
    ++summary.deleted;
  }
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
