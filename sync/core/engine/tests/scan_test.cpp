/*
 * Scans a temporary app folder and compares what the scan left behind: its counters, the file
 * rows, the trash, the held deletions and the events. A typical test puts files, scans once to
 * record them, changes the disk, then scans again and looks at the difference. Events are
 * subscribed to after the setup, so that only those of the scan under test are drained. The
 * fixture's engine and database last from one scan to the next within a test, which is why a
 * repeated scan can show that nothing is recorded twice.
 */
#include "zu/sync/engine/scan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "folder_fixture.hpp"
#include "zu/sync/engine/side_files.hpp"
#include "zu/testing/crash.hpp"

namespace zu::sync {
namespace {

using namespace zu::sync::testing;

class ScanTest : public FolderTest {
 protected:
  // A failed scan fails the test but lets it run on with zero counters. Tests that want the
  // failure itself call engine_scan_folder directly.
  ScanSummary scan(const AppManifest& m) {
    auto r = engine_scan_folder(*engine_, m);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : ScanSummary{};
  }
  ScanSummary scan() { return scan(app_); }
};

// The five numbers go by position: new, changed, deleted, held, unstable. A call such as (0, 0, 0,
// n, 0) therefore means n held and nothing else.
void expect_summary(const ScanSummary& s, std::uint64_t n, std::uint64_t c, std::uint64_t d, std::uint64_t h,
                    std::uint64_t u) {
  EXPECT_EQ(s.new_files, n);
  EXPECT_EQ(s.changed, c);
  EXPECT_EQ(s.deleted, d);
  EXPECT_EQ(s.held, h);
  EXPECT_EQ(s.unstable, u);
}

// With no rows recorded, a missing folder means no vanished files, so the scan creates it and
// neither deletes nor holds anything.
TEST_F(ScanTest, MissingFolderIsCreatedAndGivesZeros) {
  fs::remove_all(app_dir());
  auto events = engine_->events().subscribe();
  expect_summary(scan(), 0, 0, 0, 0, 0);
  EXPECT_TRUE(fs::is_directory(app_dir()));
  EXPECT_TRUE(drain(events).empty());
}

// One folder taken through four scans: first sight, no change, a new time with the same bytes, and
// new bytes. The sequence number in the row shows whether the scan rewrote it.
TEST_F(ScanTest, NewTouchedChangedAndUnchangedFiles) {
  put("b.txt", "bee");
  put("a.txt", "ay");
  put("sub/deeper/c.txt", "sea");
  auto events = engine_->events().subscribe();
  expect_summary(scan(), 3, 0, 0, 0, 0);
  auto got = drain(events);
  // A scan that records something sends two events, Index first and then one Changed for the whole
  // scan. Its paths come sorted, not in the order the files were put.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Event::Index>(got[0].v));
  const auto& changed = std::get<Event::Changed>(got[1].v);
  EXPECT_EQ(changed.app, "test");
  EXPECT_EQ(changed.paths, (std::vector<std::string>{"a.txt", "b.txt", "sub/deeper/c.txt"}));
  const auto a1 = row("a.txt");
  ASSERT_TRUE(a1 && a1->local);
  EXPECT_EQ(a1->rec.sha, sha_hex("ay"));
  EXPECT_EQ(a1->rec.by, kMe);

  // Nothing changed: no row is rewritten and nothing is sent.
  expect_summary(scan(), 0, 0, 0, 0, 0);
  EXPECT_TRUE(drain(events).empty());
  EXPECT_EQ(row("a.txt")->rec.seq, a1->rec.seq);

  // Touched without a content change: read once, only the stat is refreshed.
  struct utimbuf times{1'000'000, 1'000'000};
  // utime takes whole seconds while the row keeps nanoseconds, so 1,000,000 s is expected back as
  // 10^15.
  ASSERT_EQ(::utime((app_dir() / "a.txt").c_str(), &times), 0);
  expect_summary(scan(), 0, 0, 0, 0, 0);
  const auto a2 = row("a.txt");
  EXPECT_EQ(a2->rec.seq, a1->rec.seq);
  EXPECT_EQ(a2->local->mtime, 1'000'000LL * 1'000'000'000);
  EXPECT_TRUE(drain(events).empty());

  put("b.txt", "a new bee");
  expect_summary(scan(), 0, 1, 0, 0, 0);
  EXPECT_EQ(row("b.txt")->rec.sha, sha_hex("a new bee"));
  // Recording the new content moves the replaced version to the trash under the reason "older".
  ASSERT_EQ(trash("b.txt").size(), 1u);
  EXPECT_EQ(trash("b.txt")[0].reason, "older");
  got = drain(events);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<Event::Changed>(got[1].v).paths, std::vector<std::string>{"b.txt"});
}

TEST_F(ScanTest, SkipsTransientNamesLinksAndDeepPaths) {
  put("keep.txt", "k");
  put(".hidden", "h");
  put("notes.swp", "s");
  put("backup~", "b");
  put("real/inner.txt", "i");
  // None of the three links is followed. Otherwise keep.txt and real/inner.txt would be recorded a
  // second time under the link's name.
  fs::create_symlink(app_dir() / "keep.txt", app_dir() / "link-to-file");
  fs::create_symlink(app_dir() / "real", app_dir() / "link-to-folder");
  fs::create_symlink(base_ / "outside-folder", app_dir() / "dangling");
  // 31 folders and a file make 32 components (the most a path may have); one more is too deep.
  std::string deep;
  for (int i = 0; i < 31; ++i) deep += "d/";
  put(deep + "ok.txt", "ok");
  put(deep + "d/too-deep.txt", "no");

  // The walk is called on its own first to see exactly which paths it yields; the scan after it
  // must then record the same three.
  WalkedFiles walked;
  std::vector<std::string> side;
  walk_folder(app_dir().string(), "", walked, side);
  std::vector<std::string> paths;
  for (const auto& [p, l] : walked) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{deep + "ok.txt", "keep.txt", "real/inner.txt"}));
  EXPECT_TRUE(side.empty());
  expect_summary(scan(), 3, 0, 0, 0, 0);
  EXPECT_FALSE(row("link-to-file"));
  EXPECT_FALSE(row("link-to-folder/inner.txt"));
}

// The bytes FF and FE occur in no valid UTF-8 text. The warning names the folder and not the file,
// and the valid name beside it is still recorded.
TEST_F(ScanTest, NamesThatAreNotUtf8AreSkippedWithAWarning) {
  LogCapture log;
  put("good.txt", "g");
  put("sub/\xff\xfe.txt", "bad");
  expect_summary(scan(), 1, 0, 0, 0, 0);
  EXPECT_TRUE(log.has(LogLevel::Warn, "nombre que no es UTF-8 en " + (app_dir() / "sub").string() + ": no se sincroniza"));
}

// The prefix is put before each name found, so walking sub/ alone gives the same paths as walking
// from the app folder. Results are added to the map passed in, which is why the count is still 1
// after the second walk.
TEST_F(ScanTest, WalkWithPrefixNamesPathsBelowIt) {
  put("sub/x.txt", "x");
  WalkedFiles walked;
  std::vector<std::string> side;
  walk_folder((app_dir() / "sub").string(), "sub", walked, side);
  ASSERT_EQ(walked.size(), 1u);
  EXPECT_EQ(walked.begin()->first, "sub/x.txt");
  EXPECT_EQ(walked.begin()->second.size, 1);
  // An unreadable folder adds nothing and fails on nothing.
  walk_folder((app_dir() / "missing").string(), "", walked, side);
  EXPECT_EQ(walked.size(), 1u);
}

// Of total recorded files the first removed ones vanish before the next scan; held tells whether
// that scan must hold the deletions or record them.
struct HoldCase {
  int total;
  int removed;
  bool held;
};
// GoogleTest finds this by name and uses it to show the parameter in its messages.
void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.removed << " of " << c.total << (c.held ? ", held" : ", deleted"); }


class ScanHoldTest : public ScanTest, public ::testing::WithParamInterface<HoldCase> {};

// Holding is all or nothing for one scan: either all n vanished paths wait and their rows stay
// live, or all n become tombstones with a trash entry.
TEST_P(ScanHoldTest, VanishedFilesAreDeletedOrHeld) {
  const HoldCase c = GetParam();
  // Starting at 1000 keeps the numbers at four digits up to 1999, so text order equals number
  // order and the held list and the event paths can be compared with gone index by index.
  for (int i = 0; i < c.total; ++i) put("f" + std::to_string(1000 + i), "content " + std::to_string(i));
  expect_summary(scan(), static_cast<std::uint64_t>(c.total), 0, 0, 0, 0);
  std::vector<std::string> gone;
  for (int i = 0; i < c.removed; ++i) {
    gone.push_back("f" + std::to_string(1000 + i));
    fs::remove(app_dir() / gone.back());
  }
  // Read while the row is still live; the version vector and hash are needed later to check the
  // tombstone and the trash entry against it.
  const auto before = row(gone[0]);
  LogCapture log;
  auto events = engine_->events().subscribe();
  const ScanSummary s = scan();
  const auto got = drain(events);
  const auto n = static_cast<std::uint64_t>(c.removed);
  if (c.held) {
    expect_summary(s, 0, 0, 0, n, 0);
    const auto h = held();
    ASSERT_EQ(h.size(), n);
    for (std::size_t i = 0; i < h.size(); ++i) {
      EXPECT_EQ(h[i].path, gone[i]);  // held in path order
      EXPECT_EQ(h[i].source, "local");
      EXPECT_FALSE(h[i].rec);
    }
    EXPECT_FALSE(row(gone[0])->rec.deleted);
    EXPECT_TRUE(log.has(LogLevel::Warn, "freno: " + std::to_string(n) + " borrado(s) en test retenidos hasta confirmar"));
    ASSERT_EQ(got.size(), 1u);
    const auto& ev = std::get<Event::Held>(got[0].v);
    EXPECT_EQ(ev.app, "test");
    EXPECT_EQ(ev.count, n);
    EXPECT_EQ(ev.source, "local");
    // A held path is left out of later scans: held once, never recorded while it waits.
    expect_summary(scan(), 0, 0, 0, 0, 0);
    EXPECT_EQ(held().size(), n);
  } else {
    expect_summary(s, 0, 0, n, 0, 0);
    EXPECT_TRUE(held().empty());
    // A tombstone keeps neither hash, chunks nor local stat. Its version vector must be newer than
    // the live row's, or the deletion would not win over the file it removes.
    const auto tomb = row(gone[0]);
    ASSERT_TRUE(tomb);
    EXPECT_TRUE(tomb->rec.deleted);
    EXPECT_FALSE(tomb->local);
    EXPECT_TRUE(tomb->rec.sha.empty());
    EXPECT_TRUE(tomb->rec.chunks.empty());
    EXPECT_EQ(tomb->rec.by, kMe);
    EXPECT_EQ(vv_compare(tomb->rec.vv, before->rec.vv), kVvFirstNewer);
    const auto t = trash(gone[0]);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].reason, "deleted_here");
    EXPECT_EQ(t[0].sha, before->rec.sha);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(std::get<Event::Changed>(got[1].v).paths, gone);
    // A deletion is recorded once.
    expect_summary(scan(), 0, 0, 0, 0, 0);
  }
}

// Deletions are held when they exceed 20 % of the files, when there are more than 50, or when
// nothing is left. So 4 of 20, exactly 20 %, goes through and 21 of 100 does not; 51 of 1000 is
// only 5.1 % but is held by its number; 1 of 1 is held although it is a single file.
INSTANTIATE_TEST_SUITE_P(Thresholds, ScanHoldTest,
                         ::testing::Values(HoldCase{20, 3, false},   // below held_min
                                           HoldCase{20, 4, false},
                                           HoldCase{20, 6, true},    // 30 % of 20
                                           HoldCase{100, 20, false},  // exactly 20 % is not above it
                                           HoldCase{100, 21, true},
                                           HoldCase{4, 4, true},      // everything vanished
                                           HoldCase{1, 1, true},
                                           HoldCase{1000, 51, true},  // above held_max
                                           HoldCase{1000, 50, false}),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores here and needs
                           // each name to be unique, giving names such as 6of20.
                           return std::to_string(info.param.removed) + "of" + std::to_string(info.param.total);
                         });

// Two of 20 is 10 %, which would pass as ordinary deletions. The missing vault makes the scan hold
// both, other3 included.
TEST_F(ScanTest, PreciousFileHoldsEveryVanishedPath) {
  const AppManifest pass = *find_app_manifest("pass");
  put_in(pass, "zupass-vault.zupass", "vault");
  for (int i = 0; i < 19; ++i) put_in(pass, "other" + std::to_string(i), "o" + std::to_string(i));
  expect_summary(scan(pass), 20, 0, 0, 0, 0);
  fs::remove(app_dir(pass) / "zupass-vault.zupass");
  fs::remove(app_dir(pass) / "other3");
  expect_summary(scan(pass), 0, 0, 0, 2, 0);
  EXPECT_EQ(held().size(), 2u);
}

// Eight of nine files vanish, about 89 %, and still none is held, because these copies do not
// count towards the thresholds.
TEST_F(ScanTest, UncountedFilesAreNeverHeld) {
  const AppManifest pass = *find_app_manifest("pass");
  put_in(pass, "zupass-vault.zupass", "vault");
  for (int i = 0; i < 8; ++i) put_in(pass, "zupass-vault (copia " + std::to_string(i) + ").zupass", "c" + std::to_string(i));
  expect_summary(scan(pass), 9, 0, 0, 0, 0);
  for (int i = 0; i < 8; ++i) fs::remove(app_dir(pass) / ("zupass-vault (copia " + std::to_string(i) + ").zupass"));
  expect_summary(scan(pass), 0, 0, 8, 0, 0);
  EXPECT_TRUE(held().empty());
}

// The only file vanishing is 1 of 1, hence held. Moving it away and back instead of rewriting it
// keeps its bytes and modification time, so the last scan finds the file as recorded and counts
// nothing.
TEST_F(ScanTest, HeldDeletionWhoseFileComesBackIsDropped) {
  put("only.txt", "one");
  scan();
  fs::rename(app_dir() / "only.txt", base_ / "away");
  expect_summary(scan(), 0, 0, 0, 1, 0);
  ASSERT_EQ(held().size(), 1u);
  // A held row from a peer for the same path stays: only local holds are settled here.
  {
    auto g = engine_->lock_db();
    ASSERT_TRUE(db_hold_deletion(g.db, "test", "only.txt", kOther, std::nullopt, 5));
  }
  fs::rename(base_ / "away", app_dir() / "only.txt");
  expect_summary(scan(), 0, 0, 0, 0, 0);
  const auto h = held();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].source, kOther);
}

// A row without a local stat describes a file this device has not had on disk. Taking its absence
// for a deletion would send a tombstone for another device's file.
TEST_F(ScanTest, RowWithoutLocalStatIsNotAVanishedFile) {
  FileRec r = foreign("never-here.txt", "theirs");
  {
    auto g = engine_->lock_db();
    ASSERT_TRUE(db_put_file(g.db, r, std::nullopt));
  }
  put("mine.txt", "m");
  expect_summary(scan(), 1, 0, 0, 0, 0);
  EXPECT_FALSE(row("never-here.txt")->rec.deleted);
}

// The three other files matter: a.txt alone would be 1 of 1 and held. One of four is 25 %, above
// the share, but too few files for the share to apply, so the deletion is recorded.
TEST_F(ScanTest, FileBackAfterDeletionDominatesTheTombstone) {
  put("a.txt", "one");
  put("keep1", "1");
  put("keep2", "2");
  put("keep3", "3");
  scan();
  fs::remove(app_dir() / "a.txt");
  expect_summary(scan(), 0, 0, 1, 0, 0);
  const auto tomb = row("a.txt");
  put("a.txt", "two");
  expect_summary(scan(), 1, 0, 0, 0, 0);  // no live row before: counted as new
  const auto back = row("a.txt");
  EXPECT_FALSE(back->rec.deleted);
  // The file must be newer than its own tombstone, or a device that already has the deletion would
  // keep it deleted.
  EXPECT_EQ(vv_compare(back->rec.vv, tomb->rec.vv), kVvFirstNewer);
}

// Of five side files left in the folder, the three with content no row knows go to the trash as
// recovered. The one whose bytes match live.txt and the empty one are just removed, since nothing
// would be lost.
TEST_F(ScanTest, SideFilesAreRecoveredOrRemoved) {
  put("live.txt", "known content");
  scan();
  const std::string old_top = ".zusync-old-0123456789abcdef";
  const std::string old_sub = ".zusync-del-00000000000000ff";
  const std::string tmp_known = ".zusync-tmp-1111111111111111";
  const std::string tmp_unknown = ".zusync-tmp-2222222222222222";
  const std::string tmp_empty = ".zusync-tmp-3333333333333333";
  put(old_top, "old bytes");
  put("sub/" + old_sub, "deleted bytes");
  put(tmp_known, "known content");
  put("sub/" + tmp_unknown, "replaced, never recorded");
  put(tmp_empty, "");

  WalkedFiles walked;
  std::vector<std::string> side;
  walk_folder(app_dir().string(), "", walked, side);
  // Side files are listed apart from the user's files, so they do not become rows of their own.
  EXPECT_EQ(side.size(), 5u);
  EXPECT_EQ(walked.size(), 1u);

  auto events = engine_->events().subscribe();
  expect_summary(scan(), 0, 0, 0, 0, 0);
  EXPECT_TRUE(drain(events).empty());
  for (const auto& p : {old_top, "sub/" + old_sub, tmp_known, "sub/" + tmp_unknown, tmp_empty})
    EXPECT_FALSE(fs::exists(app_dir() / p)) << p;

  std::map<std::string, TrashEntry> by_path;
  for (const TrashEntry& t : trash()) by_path[t.path] = t;
  ASSERT_EQ(by_path.size(), 3u);
  for (const auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
           {"(recuperado) " + old_top, "old bytes"},
           {"(recuperado) sub/" + old_sub, "deleted bytes"},
           {"(recuperado) sub/" + tmp_unknown, "replaced, never recorded"}}) {
    ASSERT_TRUE(by_path.contains(path)) << path;
    const TrashEntry& t = by_path[path];
    EXPECT_EQ(t.reason, "recovered");
    EXPECT_EQ(t.by, kMe);
    EXPECT_EQ(t.folder, "test");
    // Reading the bytes back by id shows that the content itself was kept, not only an entry
    // naming it.
    auto bytes = engine_read_trash_content(*engine_, t.id);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content);
  }
}

// Chunks for an assembly that stops the process at one of them, as a crash
// during a large receive does.
class CrashingSource : public ChunkSource {
 public:
  // crash_at counts from 1: with 3, the first two calls return a chunk and the third stops the
  // process.
  explicit CrashingSource(std::size_t crash_at) : crash_at_(crash_at) {}
  // The chunk id is ignored. Each call gives 64 KiB of one letter, 'b' for the first and 'c' for
  // the second, the size that the record's chunk references state.
  Result<SecretBuffer> open_chunk(std::string_view) override {
    if (++opened_ == crash_at_) zu::testing::crash_here();
    return SecretBytes(64 * 1024, static_cast<std::uint8_t>('a' + opened_));
  }

 private:
  std::size_t crash_at_;
  std::size_t opened_ = 0;
};

// A side file the engine was writing when it died is part of a received
// version, nothing of the user's: the next scan removes it and puts nothing
// in the trash, while a whole side file of unknown content is still kept.
TEST_F(ScanTest, ASideFileTheEngineDiedWritingIsRemovedNotTrashed) {
  scan();
  FileRec rec;
  rec.folder = "test";
  rec.path = "big.bin";
  rec.size = 3 * 64 * 1024;
  // A placeholder is enough: the process stops at the third chunk, before the whole content could
  // be compared with this hash.
  rec.sha = std::string(64, '0');
  for (char c : {'1', '2', '3'}) rec.chunks.push_back(ChunkRef{std::string(64, c), 64 * 1024});
  const std::string folder = app_dir().string();
  const auto crash = zu::testing::run_until_crash([&] {
    CrashingSource source(3);
    (void)write_verified_temp(folder, rec, source);
  });
  ASSERT_TRUE(crash.crashed()) << crash.describe();
  WalkedFiles walked;
  std::vector<std::string> side;
  walk_folder(folder, "", walked, side);
  ASSERT_EQ(side.size(), 1u);
  EXPECT_EQ(fs::file_size(side[0]), 2u * 64 * 1024);  // two chunks of three written
  // The counterpart to the partial file: complete, but with content no row knows, so it must end
  // up in the trash.
  put(".zusync-tmp-4444444444444444", "a replaced file, never recorded");

  scan();
  EXPECT_FALSE(fs::exists(side[0]));
  EXPECT_FALSE(fs::exists(app_dir() / ".zusync-tmp-4444444444444444"));
  const auto entries = trash();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, "(recuperado) .zusync-tmp-4444444444444444");
}

// Without group keys the scan fails and leaves its own mark, scan:error, on the folder. The next
// scan that succeeds takes that mark away.
TEST_F(ScanTest, WithoutAGroupTheScanFailsAndMarksTheFolder) {
  engine_->set_group_keys(std::nullopt);
  auto r = engine_scan_folder(*engine_, app_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no_group");
  EXPECT_EQ(engine_->folder_error("test"), "scan:error");
  engine_->set_group_keys(keys_);
  scan();
  EXPECT_FALSE(engine_->folder_error("test"));

  // An error another job set is not the scan's to clear.
  engine_set_folder_error(*engine_, "test", "disk_full");
  scan();
  EXPECT_EQ(engine_->folder_error("test"), "disk_full");
}

// With a plain file in place of the root, the app folder below it cannot be made. The rfind at
// position 0 checks only how the message starts, leaving the system's own reason open.
TEST_F(ScanTest, FolderThatCannotBeCreatedFailsTheScan) {
  fs::remove_all(base_ / "root");
  std::ofstream(base_ / "root") << "a file where the root should be";
  auto r = engine_scan_folder(*engine_, app_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("crear " + app_dir().string() + ": ", 0), 0u) << r.error().text();
  EXPECT_EQ(engine_->folder_error("test"), "scan:error");
}

// The names sort as a, b, c, and files are recorded in that order. Turning the store's tmp folder
// into a file makes storing a chunk fail, which only b.txt needs: the 300 before it stay recorded
// and the 300 after it are not reached.
TEST_F(ScanTest, FailurePartWayKeepsTheFilesBeforeItRecorded) {
  // Empty files need no chunk; the one file with content cannot be stored.
  for (int i = 0; i < 300; ++i) put("a" + std::to_string(1000 + i), "");
  put("b.txt", "needs a chunk");
  for (int i = 0; i < 300; ++i) put("c" + std::to_string(1000 + i), "");
  fs::remove_all(base_ / "data" / "store" / "tmp");
  std::ofstream(base_ / "data" / "store" / "tmp") << "not a folder";
  auto events = engine_->events().subscribe();
  auto r = engine_scan_folder(*engine_, app_);
  ASSERT_FALSE(r);
  EXPECT_EQ(engine_->folder_error("test"), "scan:error");
  for (int i = 0; i < 300; ++i) EXPECT_TRUE(row("a" + std::to_string(1000 + i))) << i;
  EXPECT_FALSE(row("b.txt"));
  for (int i = 0; i < 300; ++i) EXPECT_FALSE(row("c" + std::to_string(1000 + i))) << i;
  // What was recorded is announced.
  auto got = drain(events);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<Event::Changed>(got[1].v).paths.size(), 300u);

  fs::remove(base_ / "data" / "store" / "tmp");
  fs::create_directories(base_ / "data" / "store" / "tmp");
  // Once the store works again, the scan picks up b.txt and the 300 c files, 301 in all; the a
  // files already have their rows.
  expect_summary(scan(), 301, 0, 0, 0, 0);
  EXPECT_FALSE(engine_->folder_error("test"));
}

TEST_F(ScanTest, RecordLocalDeletionWritesTrashAndTombstone) {
  put("gone.txt", "bytes");
  scan();
  const auto live = row("gone.txt");
  {
    // The deletion is written under the database lock, which the block releases before the rows
    // are read again.
    auto g = engine_->lock_db();
    ASSERT_TRUE(record_local_deletion(*engine_, g.db, live->rec, 1, "deleted_here"));
  }
  const auto tomb = row("gone.txt");
  EXPECT_TRUE(tomb->rec.deleted);
  // The 1 passed to record_local_deletion ends up in the tombstone's flags.
  EXPECT_EQ(tomb->rec.flags, 1u);
  EXPECT_EQ(tomb->rec.size, 0u);
  // Peers ask for rows above the last number they were sent, so the tombstone needs a higher one
  // than the live row to reach them.
  EXPECT_GT(tomb->rec.seq, live->rec.seq);
  EXPECT_GT(tomb->rec.vv.at(kMe), live->rec.vv.at(kMe));
  EXPECT_FALSE(tomb->local);
  const auto t = trash("gone.txt");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].reason, "deleted_here");
  // The trash entry names the same chunks as the deleted version, which is what its content can be
  // rebuilt from.
  EXPECT_EQ(t[0].chunks, live->rec.chunks);
}

}  // namespace
}  // namespace zu::sync
