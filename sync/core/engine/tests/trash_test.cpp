/*
 * Exercises the trash of a sync engine: expiry of old rows, the sweep of chunks that nothing
 * references, restoring a trashed version into the app folder, and the timer task that repeats the
 * purge. Tests set up state through files and scans or by writing rows straight into the database,
 * then compare the returned counts or errors with rows, stored chunks and files. The task tests
 * mostly count calls of the in_group callback with a Tally, since a later question shows that the
 * earlier round has ended.
 */
#include "zu/sync/engine/trash.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "folder_fixture.hpp"
#include "zu/clock.hpp"
#include "zu/executor.hpp"
#include "zu/testing/io_context.hpp"
#include "zu/sync/engine/scan.hpp"

namespace zu::sync {
namespace {

using namespace zu::sync::testing;
using namespace std::chrono_literals;
using zu::testing::Tally;

constexpr std::int64_t kDay = 86'400'000;

// The engine clock never goes back, so a pinned reading lies ahead of every
// real one this process has handed out.
std::int64_t pinned_time() {
  // Being static, the reading is taken once, one hour ahead, and the parameterised cases that
  // share a process get the same value. A fresh reading per case could differ from one the engine
  // clock has already given out.
  static const std::int64_t t = zu::now_ms() + 3'600'000;
  return t;
}

// The io_ member belongs to this derived class, so it is destroyed before the engine_ that it
// inherits.
class TrashTest : public FolderTest {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    io_.start();
  }

  // Writes a trash row directly, with a chosen time, which a scan could not do. The database guard
  // ends with the function, so a purge can follow at once. A failed insert is reported as a test
  // failure and yields 0.
  std::int64_t trash_row(const FileRec& rec, std::int64_t at, std::string_view reason = "older") {
    auto g = engine_->lock_db();
    auto id = db_insert_trash(g.db, rec, reason, kMe, at);
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : 0;
  }
  Result<RestoredFile> restore(std::int64_t id, std::optional<std::string> name = std::nullopt) {
    return engine_restore_from_trash(*engine_, id, name);
  }
  // Looks at the first chunk alone, and at(0) throws for a record without chunks, so use it with
  // short, non-empty contents.
  bool stored(const FileRec& r) { return store_has_chunk(engine_->store(), r.chunks.at(0).id); }
  std::vector<std::string> side_files() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(app_dir()))
      if (e.path().filename().string().starts_with(".zusync-")) out.push_back(e.path().string());
    return out;
  }

  // A purge task on millisecond waits, whose in_group answers `in_group`
  // and counts the questions.
  std::unique_ptr<TrashPurgeTask> start_purge_task(Tally& asked, bool in_group) {
    // The callback keeps a reference to asked, so the caller's Tally must outlive the task; the
    // tests declare it first for that reason.
    return std::make_unique<TrashPurgeTask>(
        io_, engine_,
        [&asked, in_group] {
          asked.add();
          return in_group;
        },
        TrashPurgeTask::Options{1ms, 1ms});
  }
  // Shows that no timer is set and no purge under way.
  void run_context_until_idle() { EXPECT_TRUE(::zu::testing::run_until_idle(io_)); }

  // Runs the purge task's timers.
  IoContext io_{2};
};

struct CutoffCase {
  std::uint32_t days;
  std::int64_t skew;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the fields instead of raw
// bytes when a case fails.
void PrintTo(const CutoffCase& c, std::ostream* os) { *os << "days " << c.days << ", skew " << c.skew; }


class PurgeCutoffTest : public TrashTest, public ::testing::WithParamInterface<CutoffCase> {};

// The comparison is strict: the rows at cutoff - 1 and cutoff - 400 days go, while those at the
// cutoff and 1 ms after it stay.
TEST_P(PurgeCutoffTest, RowsOlderThanTheCutoffExpire) {
  const CutoffCase c = GetParam();
  reset_engine([&](EngineConfig& config) {
    config.trash_days = c.days;
    config.skew_ms = c.skew;
  });
  const std::int64_t now = pinned_time();
  // With the clock held still, the cutoff worked out here is the very one the purge computes, so a
  // difference of 1 ms can be tested.
  ScopedClock clock([now] { return now; });
  // The skew shifts the engine's idea of now. For 30 days and a skew of +5 days the cutoff is now
  // - 25 days; for a skew of -2 days it is now - 32 days; for 0 days and no skew it is now itself.
  const std::int64_t cutoff = now + c.skew - static_cast<std::int64_t>(c.days) * kDay;
  const FileRec rec = foreign("a.txt", "old");
  const std::int64_t at_cutoff = trash_row(rec, cutoff);
  trash_row(rec, cutoff - 1);
  trash_row(rec, cutoff - 400 * kDay);
  const std::int64_t newer = trash_row(rec, cutoff + 1);
  auto counts = purge_trash(*engine_);
  ASSERT_TRUE(counts) << counts.error().text();
  EXPECT_EQ(counts->trash_rows, 2u);
  EXPECT_EQ(counts->chunks, 0u);  // the chunk is still in the kept rows
  std::vector<std::int64_t> left;
  for (const TrashEntry& t : trash()) left.push_back(t.id);
  // The listing puts the later row first, so the expected order is the reverse of insertion.
  EXPECT_EQ(left, (std::vector<std::int64_t>{newer, at_cutoff}));
  EXPECT_TRUE(stored(rec));
}

INSTANTIATE_TEST_SUITE_P(Cutoffs, PurgeCutoffTest,
                         ::testing::Values(CutoffCase{30, 0}, CutoffCase{1, 0}, CutoffCase{0, 0},
                                           CutoffCase{30, 5 * kDay}, CutoffCase{30, -2 * kDay}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so a minus
                           // sign is spelled out: 30 days with a skew of -2 days becomes
                           // days30_skewminus2.
                           const std::int64_t s = info.param.skew / kDay;
                           return "days" + std::to_string(info.param.days) + "_skew" + (s < 0 ? "minus" : "") +
                                  std::to_string(s < 0 ? -s : s);
                         });

TEST_F(TrashTest, ExtremeSettingsDoNotOverflow) {
  reset_engine([](EngineConfig& config) {
    config.trash_days = std::numeric_limits<std::uint32_t>::max();
    config.skew_ms = std::numeric_limits<std::int64_t>::min();
  });
  const FileRec rec = foreign("a.txt", "old");
  // This row is 1 ms above the lowest representable time. If the subtraction wrapped round, the
  // cutoff would become a huge positive number and the row would be purged.
  trash_row(rec, std::numeric_limits<std::int64_t>::min() + 1);
  auto counts = purge_trash(*engine_);
  ASSERT_TRUE(counts) << counts.error().text();
  EXPECT_EQ(counts->trash_rows, 0u);  // the cutoff saturates at the lowest time
}

// Four records are referenced, by a live file, a trash row, a held deletion and a pending entry.
// The other two, one listed just by a deleted file row and one listed nowhere, make up the
// expected count of 2 chunks.
TEST_F(TrashTest, SweepKeepsEveryReferencedChunk) {
  const FileRec live = foreign("live.txt", "live content");
  const FileRec trashed = foreign("t.txt", "trashed content");
  FileRec held_rec = foreign("h.txt", "held content");
  const FileRec pending = foreign("p.txt", "pending content");
  FileRec dead = foreign("d.txt", "only a deleted row lists me");
  const FileRec orphan = foreign("o.txt", "nobody lists me");
  {
    // The enclosing block releases the database guard before purge_trash needs the database.
    auto g = engine_->lock_db();
    FileRec l = live;
    ASSERT_TRUE(db_put_file(g.db, l, std::nullopt));
    ASSERT_TRUE(db_insert_trash(g.db, trashed, "older", kMe, engine_now(*engine_)));
    ASSERT_TRUE(db_hold_deletion(g.db, "test", "h.txt", kOther, held_rec, 1));
    ASSERT_TRUE(db_queue_pending(g.db, pending, kOther, 1));
    dead.deleted = true;
    ASSERT_TRUE(db_put_file(g.db, dead, std::nullopt));
  }
  LogCapture log;
  auto counts = purge_trash(*engine_);
  ASSERT_TRUE(counts) << counts.error().text();
  EXPECT_EQ(counts->trash_rows, 0u);
  EXPECT_EQ(counts->chunks, 2u);
  EXPECT_TRUE(stored(live));
  EXPECT_TRUE(stored(trashed));
  EXPECT_TRUE(stored(held_rec));
  EXPECT_TRUE(stored(pending));
  EXPECT_FALSE(stored(dead));
  EXPECT_FALSE(stored(orphan));
  EXPECT_TRUE(log.lines().empty());  // the job itself logs nothing

  // Counts belong to a single run: with both chunks already gone, the second purge reports 0
  // rather than repeating the 2.
  counts = purge_trash(*engine_);
  EXPECT_EQ(counts->chunks, 0u);
}

// A row that cannot be read might list any chunk, so the sweep must remove nothing until the row
// is gone. The orphan is the witness: it survives each failed purge and goes in the first one
// after the last repair.
TEST_F(TrashTest, AnyUnreadableRowStopsTheSweep) {
  const FileRec orphan = foreign("o.txt", "nobody lists me");
  // A time far in the future keeps the corrupt trash row from expiring, so the sweep has to read
  // it.
  const std::string far = std::to_string(std::numeric_limits<std::int64_t>::max() / 2);
  // One broken row for each table that can reference chunks. The value '[]' for held is valid JSON
  // but not a record, so parsing as JSON is not enough to pass.
  const std::pair<std::string, std::string> cases[] = {
      {"INSERT INTO files(folder, path, deleted, size, sha, chunks, vv, by, at, seq) "
       "VALUES('test', 'bad', 0, 1, 'x', 'not json', '{}', 'd', 1, 1)",
       "DELETE FROM files WHERE path='bad'"},
      {"INSERT INTO trash(folder, path, size, sha, chunks, reason, by, at) "
       "VALUES('test', 'bad', 1, 'x', '[[\"ab\",1', 'older', 'd', " + far + ")",
       "DELETE FROM trash WHERE path='bad'"},
      {"INSERT INTO pending(folder, path, peer, rec, at) VALUES('test', 'bad', 'p', '{not a record', 1)",
       "DELETE FROM pending WHERE path='bad'"},
      {"INSERT INTO held(folder, path, source, rec, at) VALUES('test', 'bad', 'p', '[]', 1)",
       "DELETE FROM held WHERE path='bad'"},
  };
  for (const auto& [corrupt, repair] : cases) {
    sql(corrupt);
    auto counts = purge_trash(*engine_);
    EXPECT_FALSE(counts) << corrupt;
    EXPECT_TRUE(stored(orphan)) << corrupt;
    // Repairing before the next case ensures that each failure comes from its own row.
    sql(repair);
  }
  auto counts = purge_trash(*engine_);
  ASSERT_TRUE(counts) << counts.error().text();
  EXPECT_FALSE(stored(orphan));
}

TEST_F(TrashTest, RestoreGivesTheExactOldBytes) {
  std::string old_bytes(300'000, '\0');
  // The factor 7 alone would repeat every 256 bytes; adding i / 251 shifts the pattern along the
  // file, so misplaced or swapped parts would change the result. It also produces zero and
  // non-text bytes.
  for (std::size_t i = 0; i < old_bytes.size(); ++i) old_bytes[i] = static_cast<char>(i * 7 + i / 251);
  put("doc.bin", old_bytes);
  put("k1", "1");
  put("k2", "2");
  put("k3", "3");
  ASSERT_TRUE(engine_scan_folder(*engine_, app_));
  fs::remove(app_dir() / "doc.bin");
  ASSERT_EQ(engine_scan_folder(*engine_, app_)->deleted, 1u);
  // The row left by the deletion is kept for comparison: the restored row's version vector must be
  // strictly newer than it, or the deletion would still win.
  const auto tomb = row("doc.bin");
  const auto t = trash("doc.bin");
  ASSERT_EQ(t.size(), 1u);

  // Subscribing after the scans leaves their events out, so the two drained below come from the
  // restore.
  auto events = engine_->events().subscribe();
  auto r = restore(t[0].id);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->app, "test");
  EXPECT_EQ(r->path, "doc.bin");
  EXPECT_EQ(read(app_dir() / "doc.bin"), old_bytes);
  const auto back = row("doc.bin");
  EXPECT_FALSE(back->rec.deleted);
  EXPECT_EQ(back->rec.sha, sha_hex(old_bytes));
  EXPECT_EQ(back->rec.by, kMe);
  EXPECT_EQ(vv_compare(back->rec.vv, tomb->rec.vv), kVvFirstNewer);
  ASSERT_TRUE(back->local);
  // The row must describe the file actually put in place, inode included; that is what lets the
  // later rescan find nothing new.
  EXPECT_EQ(back->local->ino, static_cast<std::int64_t>(inode(app_dir() / "doc.bin")));
  auto got = drain(events);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Event::Index>(got[0].v));
  EXPECT_EQ(std::get<Event::Changed>(got[1].v).paths, std::vector<std::string>{"doc.bin"});
  EXPECT_EQ(trash("doc.bin").size(), 1u);  // the trashed version stays until it expires
  EXPECT_TRUE(side_files().empty());

  // Again: the version is in place, nothing is written.
  auto again = restore(t[0].id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path, "doc.bin");
  EXPECT_EQ(row("doc.bin")->rec.seq, back->rec.seq);
  EXPECT_TRUE(drain(events).empty());
  // A rescan finds nothing new.
  EXPECT_EQ(engine_scan_folder(*engine_, app_)->new_files, 0u);
}

TEST_F(TrashTest, RestoreOntoAnotherFileMakesACopyAndKeepsALocalEdit) {
  put("a.txt", "version one");
  record("a.txt");
  put("a.txt", "version two");
  record("a.txt");
  const auto older = trash("a.txt");
  ASSERT_EQ(older.size(), 1u);
  // There is no record() after this put, so the index still holds "version two" while the disk
  // holds the edit.
  put("a.txt", "edited, not scanned yet");

  auto r = restore(older[0].id);
  ASSERT_TRUE(r) << r.error().text();
  // Only the fixed start and the ending of the copy's name are checked, because the part between
  // them varies.
  EXPECT_EQ(r->path.rfind("a (Zu Sync Office-PC-restored ", 0), 0u) << r->path;
  EXPECT_TRUE(r->path.ends_with(").txt")) << r->path;
  EXPECT_EQ(read(app_dir() / r->path), "version one");
  EXPECT_EQ(read(app_dir() / "a.txt"), "edited, not scanned yet");
  // The restore also took the unscanned edit into the index, which in turn moved "version two" to
  // the trash, as the loop below confirms.
  EXPECT_EQ(row("a.txt")->rec.sha, sha_hex("edited, not scanned yet"));
  EXPECT_EQ(row(r->path)->rec.sha, sha_hex("version one"));
  bool two_trashed = false;
  for (const TrashEntry& t : trash("a.txt")) two_trashed |= t.sha == sha_hex("version two");
  EXPECT_TRUE(two_trashed);
}

TEST_F(TrashTest, RestoreUnderANewName) {
  put("a.txt", "one");
  record("a.txt");
  put("a.txt", "two");
  record("a.txt");
  // The given name replaces the default path, and its folder, which did not exist, is created on
  // the way.
  auto r = restore(trash("a.txt")[0].id, "elsewhere/b.txt");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->path, "elsewhere/b.txt");
  EXPECT_EQ(read(app_dir() / "elsewhere/b.txt"), "one");
}

TEST_F(TrashTest, DefaultPathsOfRecoveredEntries) {
  const FileRec content = foreign("x", "recovered bytes");
  // Repeated markers are stripped at the very start of the path; one that follows "sub/" is part
  // of the name and stays. A side file name trades its dot prefix for "recuperado-", keeping its
  // 16 digits and its folder.
  const std::pair<std::string, std::string> cases[] = {
      {"(recuperado) (recuperado) a.txt", "a.txt"},
      {"sub/(recuperado) b.txt", "sub/(recuperado) b.txt"},
      {"(recuperado) .zusync-old-0123456789abcdef", "recuperado-0123456789abcdef"},
      {"(recuperado) deep/er/.zusync-tmp-fedcba9876543210", "deep/er/recuperado-fedcba9876543210"},
  };
  for (const auto& [path, want] : cases) {
    FileRec rec = content;
    rec.path = path;
    auto r = restore(trash_row(rec, engine_now(*engine_), "recovered"));
    ASSERT_TRUE(r) << path << ": " << r.error().text();
    EXPECT_EQ(r->path, want);
    EXPECT_EQ(read(app_dir() / want), "recovered bytes");
  }
}

TEST_F(TrashTest, RecoveredSideFileRestoresBesideWhereItWas) {
  put("k.txt", "k");
  // Here the scan itself finds the leftover side file and files it in the trash under the marker,
  // so this covers the whole way that the previous test shortens with hand-made rows.
  put("sub/.zusync-old-0123456789abcdef", "the previous file");
  ASSERT_TRUE(engine_scan_folder(*engine_, app_));
  const auto t = trash("(recuperado) sub/.zusync-old-0123456789abcdef");
  ASSERT_EQ(t.size(), 1u);
  auto r = restore(t[0].id);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->path, "sub/recuperado-0123456789abcdef");
  EXPECT_EQ(read(app_dir() / r->path), "the previous file");
}

TEST_F(TrashTest, RestoreErrors) {
  const FileRec content = foreign("x", "bytes");
  EXPECT_EQ(restore(424242).error().message(), "not_found");

  FileRec unknown = content;
  unknown.folder = "nope";
  EXPECT_EQ(restore(trash_row(unknown, 1)).error().message(), "unknown_app");

  FileRec only_prefix = content;
  // Stripping the markers leaves an empty path.
  only_prefix.path = "(recuperado) (recuperado) ";
  EXPECT_EQ(restore(trash_row(only_prefix, 1)).error().message(), "bad_path");
  FileRec odd_side = content;
  // "xyz" is not a 16-digit ending, so the name is not turned into a "recuperado-" one and is
  // refused.
  odd_side.path = "(recuperado) .zusync-old-xyz";
  EXPECT_EQ(restore(trash_row(odd_side, 1)).error().message(), "bad_path");

  FileRec fine = content;
  fine.path = "fine.txt";
  const std::int64_t id = trash_row(fine, 1);
  // The row's own path is valid, so the refusal is due to the requested name. An empty string
  // counts as a bad name, unlike nullopt, which means the default path.
  for (const std::string name : {"..", "/etc/passwd", "a/../b", "", "a//b", ".hidden"})
    EXPECT_EQ(restore(id, name).error().message(), "bad_path") << name;

  engine_->set_group_keys(std::nullopt);
  EXPECT_EQ(restore(id).error().message(), "no_group");
  // The keys go back so that the last case gets past the group check and fails on the chunk.
  engine_->set_group_keys(keys_);

  // A chunk gone from the store: nothing is written, no side file stays.
  store_remove_chunk(engine_->store(), content.chunks[0].id);
  auto r = restore(id);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(app_dir() / "fine.txt"));
  EXPECT_FALSE(row("fine.txt"));
  EXPECT_TRUE(side_files().empty());
}

TEST_F(TrashTest, PurgeTaskRunsWhileInAGroupAndLogs) {
  LogCapture log;
  const FileRec orphan = foreign("o.txt", "nobody lists me");
  Tally asked;
  {
    // The block destroys the task before the store and the log are checked.
    auto task = start_purge_task(asked, true);
    // The second question comes after the first purge has been counted.
    ASSERT_TRUE(asked.wait_for(3));
    // Three questions mean that at least two purges have finished.
    EXPECT_GE(task->runs(), 2u);
  }
  EXPECT_FALSE(stored(orphan));
  int info = 0;
  for (const auto& [level, text] : log.lines()) {
    EXPECT_EQ(level, LogLevel::Info) << text;
    EXPECT_EQ(text, "Papelera: 0 caducada(s); 1 trozo(s) sin uso quitados");
    ++info;
  }
  EXPECT_EQ(info, 1);  // later runs removed nothing and said nothing
}

// Three questions, each answered no, show that the timer keeps going while no purge is started or
// counted.
TEST_F(TrashTest, PurgeTaskOutsideAGroupNeverPurges) {
  const FileRec orphan = foreign("o.txt", "nobody lists me");
  Tally asked;
  {
    auto task = start_purge_task(asked, false);
    ASSERT_TRUE(asked.wait_for(3));
    EXPECT_EQ(task->runs(), 0u);
  }
  EXPECT_TRUE(stored(orphan));
}

TEST_F(TrashTest, PurgeTaskLogsAFailureAndGoesOn) {
  LogCapture log;
  // The corrupt row is never repaired, so each purge fails; a second log line proves that the task
  // went on after the first failure.
  sql("INSERT INTO files(folder, path, deleted, size, sha, chunks, vv, by, at, seq) "
      "VALUES('test', 'bad', 0, 1, 'x', 'not json', '{}', 'd', 1, 1)");
  Tally asked;
  {
    auto task = start_purge_task(asked, true);
    ASSERT_TRUE(asked.wait_for(3));
  }
  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, LogLevel::Warn);
  // The row is still there, so a direct call fails in the same way and supplies the expected text.
  EXPECT_EQ(lines[0].second, "limpieza: " + purge_trash(*engine_).error().text());
  EXPECT_EQ(lines[0].second.rfind("limpieza: referencias de trozos", 0), 0u) << lines[0].second;
}

TEST_F(TrashTest, PurgeTaskStopsDuringItsFirstWait) {
  std::atomic<bool> asked = false;
  const auto start = std::chrono::steady_clock::now();
  {
    // No Options are passed, so the default waits apply. Destroying the task at once must cancel
    // the first wait instead of sitting it out.
    TrashPurgeTask task(io_, engine_, [&] {
      asked = true;
      return true;
    });
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(asked);
}

TEST_F(TrashTest, AStoppedPurgeTaskDoesNoMoreWork) {
  Tally asked;
  auto task = start_purge_task(asked, true);
  ASSERT_TRUE(asked.wait_for(3));
  task->stop();
  // Both counts are read after stop() has returned, so a purge still running beyond it would show
  // up as a change below.
  const int asked_then = asked.count();
  const std::uint64_t runs_then = task->runs();
  run_context_until_idle();
  EXPECT_EQ(asked.count(), asked_then);
  EXPECT_EQ(task->runs(), runs_then);
  EXPECT_EQ(engine_.use_count(), 1);  // the stopped task let go of the engine
}

TEST_F(TrashTest, APurgeTaskWhoseContextDoesNotRunCanBeDestroyedWithItsTimerSet) {
  // Joining first leaves no thread to run handlers, so the timer set next stays pending while the
  // task is destroyed.
  io_.join();
  Tally asked;
  start_purge_task(asked, true).reset();
  // The engine is released by the destruction itself, before the cancelled handler has had a
  // chance to run.
  EXPECT_EQ(engine_.use_count(), 1);
  // The cancelled wait still reaches its handler, which does nothing.
  run_context_until_idle();
  EXPECT_EQ(asked.count(), 0);
}

}  // namespace
}  // namespace zu::sync
