/*
 * Exercises how the engine applies file records received from another device, from the pure
 * decision up to a real folder, database and trash. Most cases record some local content, build a
 * remote record whose version vector is newer, older or concurrent, apply it, and then compare the
 * files on disk with the row, the trash and any leftover side files. Some send whole pages through
 * the ingest instead of single records. Hooks on apply steps and on the rename call let a test
 * change the folder, throw, or kill a child process at an exact moment. The parameterized suites
 * at the end repeat one scenario for each way of resolving paths and for each crash step.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "device_fixture.hpp"
#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "folder_fixture.hpp"
#include "zu/sync/engine/apply.hpp"
#include "zu/sync/engine/fsops.hpp"
#include "zu/sync/engine/jobs.hpp"
#include "zu/sync/engine/scan.hpp"
#include "zu/sync/engine/side_files.hpp"
#include "zu/testing/crash.hpp"

namespace zu::sync {
namespace {

using testing::Device;
namespace fs = std::filesystem;

using testing::kMe;
using testing::kOther;

// Builds a record without chunks or size, so its sha can be any text. That is enough for the
// decision tests and for deletions, which need no content; a test that writes a file takes its
// record from the device instead. Deletion tests set the path themselves afterwards.
FileRec rec_of(std::string sha, VersionVector vv, bool deleted = false, std::string by = kOther,
               std::int64_t at = 10) {
  FileRec r;
  r.folder = "test";
  r.path = "f.txt";
  r.sha = std::move(sha);
  r.deleted = deleted;
  r.vv = std::move(vv);
  r.by = std::move(by);
  r.at = at;
  return r;
}

// Each key counts only when the ones before it are equal: "devz" beats "deva" because both shas
// are "a", and 20 beats 10 because sha and author match. As a signed char "\xff" would be -1 and
// lose to "a", which is 97, so that case pins the unsigned comparison.
TEST(VersionWins, ShaThenAuthorThenTime) {
  struct Case {
    FileRec a, b;
    bool wins;
  } cases[] = {
      {rec_of("b", {}), rec_of("a", {}), true},
      {rec_of("a", {}), rec_of("b", {}), false},
      {rec_of("ab", {}), rec_of("a", {}), true},  // the prefix is the smaller
      {rec_of("\xff", {}), rec_of("a", {}), true},  // bytes compare unsigned
      {rec_of("a", {}, false, "devz"), rec_of("a", {}, false, "deva"), true},
      {rec_of("a", {}, false, "devb", 20), rec_of("a", {}, false, "devb", 10), true},
      {rec_of("a", {}, false, "devb", 10), rec_of("a", {}, false, "devb", 10), false},  // tie: b wins
  };
  // The table mixes expected wins and losses, so the message prints the sha and author of the
  // first record to tell which case failed.
  for (const auto& c : cases) EXPECT_EQ(version_wins(c.a, c.b), c.wins) << c.a.sha << " " << c.a.by;
}

// Walks the decision through no row, equal, older, newer and concurrent vectors without touching a
// disk. StoreOnly means that only the row changes, Apply that the file must change too, and
// Conflict that two different live contents compete.
TEST(DecideRemoteRecord, TheVersionVectorTable) {
  using D = ApplyDecision;
  // `two` is ahead of `one` because the same counter is higher. `one` and `mine` are concurrent,
  // since each has a counter that the other lacks. `merged` takes the higher value of each counter
  // and so is ahead of both.
  const VersionVector one{{kOther, 1}}, two{{kOther, 2}}, mine{{kMe, 1}};
  const VersionVector merged{{kMe, 1}, {kOther, 1}};
  auto row = [](FileRec r) { return std::optional<FileRow>(FileRow{std::move(r), std::nullopt}); };

  // With no row there is no known file to remove, so a deletion is just stored, while a live
  // record has content to put in place.
  EXPECT_TRUE(std::holds_alternative<D::StoreOnly>(decide_remote_record(rec_of("", one, true), std::nullopt).v));
  EXPECT_TRUE(std::holds_alternative<D::Apply>(decide_remote_record(rec_of("s", one), std::nullopt).v));
  // Equal or older: ignored.
  EXPECT_TRUE(std::holds_alternative<D::Ignore>(decide_remote_record(rec_of("s", one), row(rec_of("s", one))).v));
  EXPECT_TRUE(std::holds_alternative<D::Ignore>(decide_remote_record(rec_of("t", one), row(rec_of("s", two))).v));
  // Newer.
  EXPECT_TRUE(std::holds_alternative<D::StoreOnly>(
      decide_remote_record(rec_of("", two, true), row(rec_of("", one, true))).v));
  // The row was live, so this deletion has a file to remove and needs Apply; the case above went
  // from deleted to deleted and changed only the row.
  EXPECT_TRUE(std::holds_alternative<D::Apply>(decide_remote_record(rec_of("", two, true), row(rec_of("s", one))).v));
  EXPECT_TRUE(std::holds_alternative<D::Apply>(decide_remote_record(rec_of("t", two), row(rec_of("", one, true))).v));

  // Concurrent: a live local version survives a deletion, with the merged vector.
  auto d = decide_remote_record(rec_of("", one, true), row(rec_of("s", mine, false, kMe)));
  ASSERT_TRUE(std::holds_alternative<D::StoreOnly>(d.v));
  EXPECT_EQ(std::get<D::StoreOnly>(d.v).rec.sha, "s");
  // With both counters in the vector, the surviving local version is now newer than the deletion,
  // so the device that deleted the file will take it back as an update.
  EXPECT_EQ(std::get<D::StoreOnly>(d.v).rec.vv, merged);
  // Same content: the winner by the order, merged.
  d = decide_remote_record(rec_of("s", one, false, "devz"), row(rec_of("s", mine, false, kMe)));
  ASSERT_TRUE(std::holds_alternative<D::StoreOnly>(d.v));
  // Equal shas leave the choice to the author. The content is already the right one, so a conflict
  // copy would only duplicate it.
  EXPECT_EQ(std::get<D::StoreOnly>(d.v).rec.by, "devz");
  EXPECT_EQ(std::get<D::StoreOnly>(d.v).rec.vv, merged);
  // Other content: the greater sha wins on every side.
  d = decide_remote_record(rec_of("b", one), row(rec_of("a", mine, false, kMe)));
  ASSERT_TRUE(std::holds_alternative<D::Conflict>(d.v));
  EXPECT_TRUE(std::get<D::Conflict>(d.v).received_won);
  EXPECT_EQ(std::get<D::Conflict>(d.v).winner.vv, merged);
  EXPECT_EQ(std::get<D::Conflict>(d.v).loser.sha, "a");
  // Only the winner gets the merged vector; the loser keeps the one it was made with.
  EXPECT_EQ(std::get<D::Conflict>(d.v).loser.vv, mine);
  d = decide_remote_record(rec_of("a", one), row(rec_of("b", mine, false, kMe)));
  // The same two shas with the sides exchanged: "b" wins again, this time as the local version.
  // Two devices that each receive the other's record therefore pick the same winner.
  EXPECT_FALSE(std::get<D::Conflict>(d.v).received_won);
  EXPECT_EQ(std::get<D::Conflict>(d.v).winner.sha, "b");
  // Two deletions converge; a live version over a local deletion is applied merged.
  d = decide_remote_record(rec_of("", one, true, "devz"), row(rec_of("", mine, true, kMe)));
  ASSERT_TRUE(std::holds_alternative<D::StoreOnly>(d.v));
  EXPECT_EQ(std::get<D::StoreOnly>(d.v).rec.by, "devz");
  EXPECT_EQ(std::get<D::StoreOnly>(d.v).rec.vv, merged);
  d = decide_remote_record(rec_of("t", one), row(rec_of("", mine, true, kMe)));
  ASSERT_TRUE(std::holds_alternative<D::Apply>(d.v));
  // The record to apply already carries the merged vector, so the row written from it is ahead of
  // both the local deletion and the received version.
  EXPECT_EQ(std::get<D::Apply>(d.v).rec.vv, merged);
}

// Fixture with one real device. The other device never runs: it exists only as the peer name
// kOther and as the author of the records that the tests build.
class ApplyTest : public testing::OneDeviceTest {
 protected:
  ApplyTest() : OneDeviceTest("apply") {}
  // Gives back the raw result, for tests that expect an error or want to look at a refusal.
  Result<ApplyResult> apply(const FileRec& r) {
    return engine_apply_remote_record(*me_->engine, me_->ring, me_->app, kOther, r);
  }
  // For records that must apply. A failure is reported but does not end the test, and an empty
  // ApplyResult stands in so that the caller can go on. The error text is read only on failure,
  // since the streamed message is not evaluated when the check passes.
  ApplyResult apply_ok(const FileRec& r) {
    auto out = apply(r);
    EXPECT_TRUE(out) << out.error().text();
    return out ? *out : ApplyResult{};
  }
  void recorded(const std::string& rel, const std::string& content) { me_->record(rel, content); }
  // A page of n new files from the other device: <prefix>i.txt holding <text>i.
  std::vector<FileRec> new_files_page(const std::string& prefix, const std::string& text, int n) {
    std::vector<FileRec> page;
    for (int i = 0; i < n; ++i) {
      page.push_back(me_->record_for(prefix + std::to_string(i) + ".txt", text + std::to_string(i), {{kOther, 1}},
                                     kOther));
      // Sequence numbers follow the page order starting at 1, so a page of 3 carries 1, 2 and 3.
      page.back().seq = i + 1;
    }
    return page;
  }
  // Applies `r` as the device would after a restart, in a child that dies at
  // the apply step `stop_at` (with the kernel's exchange of names refused
  // unless `exchange`).
  zu::testing::CrashResult apply_until_crash(const FileRec& r, std::string_view stop_at, bool exchange = true) {
    return zu::testing::run_until_crash([&] {
      // Opens the same folder with the same id and keys as me_, so what the child leaves on disk
      // is what the parent examines afterwards.
      Device again(base_ / "me", kMe, "Office PC", keys_);
      // Declared outside the `if` so that the refusal stays in force during the apply below; left
      // empty, renames go to the kernel as usual.
      std::optional<ScopedRenameSeam> seam;
      if (!exchange)
        seam.emplace([](int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
          // EINVAL is what renameat2 reports when the filesystem does not support a flag, so the
          // engine sees the same answer as on such a filesystem. Renames without the exchange flag
          // still go through.
          if (flags & kRenameExchange) {
            errno = EINVAL;
            return -1;
          }
          return ::renameat2(from_dir, from, to_dir, to, flags);
        });
      // If no step has this name, the child runs to its end, and the callers see that as crashed()
      // being false.
      ScopedApplyStepHook hook([&](std::string_view s) {
        if (s == stop_at) zu::testing::crash_here();
      });
      (void)engine_apply_remote_record(*again.engine, again.ring, again.app, kOther, r);
    });
  }
  // Looks at the last name component of each file on disk, so a side file left in a subfolder is
  // found as well. Most tests end by expecting this list to be empty.
  std::vector<std::string> side_files() const {
    std::vector<std::string> out;
    for (const auto& [p, c] : me_->disk())
      if (side_file_kind(fs::path(p).filename().string())) out.push_back(p);
    return out;
  }
};

TEST_F(ApplyTest, NewFileThenRepeatsAndOlderAreIgnored) {
  const FileRec r = me_->record_for("docs/a.txt", "hello", {{kOther, 2}}, kOther);
  auto out = apply_ok(r);
  EXPECT_EQ(out.kind, ApplyResult::Kind::Changed);
  EXPECT_EQ(out.paths, std::vector<std::string>{"docs/a.txt"});
  EXPECT_EQ(me_->read("docs/a.txt"), "hello");
  auto row = me_->row("docs/a.txt");
  ASSERT_TRUE(row && row->local);
  EXPECT_EQ(row->rec.vv, r.vv);
  EXPECT_EQ(row->local->size, 5);
  // Kept to show that ignored records do not rewrite the row: a rewrite could give it a new
  // sequence number, and the file would look changed to whoever asks for records since the old
  // one.
  const std::int64_t seq = row->rec.seq;

  EXPECT_EQ(apply_ok(r).kind, ApplyResult::Kind::Unchanged);
  // Its counter of 1 is behind the stored 2, so it is ignored although its content differs.
  EXPECT_EQ(apply_ok(me_->record_for("docs/a.txt", "older", {{kOther, 1}}, kOther)).kind,
            ApplyResult::Kind::Unchanged);
  EXPECT_EQ(me_->read("docs/a.txt"), "hello");
  EXPECT_EQ(me_->row("docs/a.txt")->rec.seq, seq);
  EXPECT_TRUE(side_files().empty());
}

TEST_F(ApplyTest, NewerVersionReplacesAndTrashesTheOld) {
  recorded("a.txt", "mine v1");
  const VersionVector base = me_->row("a.txt")->rec.vv;
  VersionVector newer = base;
  // Starting from the row's own vector and adding a counter makes this version strictly newer. A
  // vector with only kOther in it would be concurrent and lead to a conflict instead.
  newer[kOther] = 1;
  apply_ok(me_->record_for("a.txt", "theirs v2", newer, kOther));
  EXPECT_EQ(me_->read("a.txt"), "theirs v2");
  auto trash = me_->trash("a.txt");
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash[0].reason, "replaced");
  // The trash entry names the device whose version pushed the old one out, not the author of the
  // old content.
  EXPECT_EQ(trash[0].by, kOther);
  EXPECT_TRUE(side_files().empty());
  EXPECT_EQ(me_->disk().size(), 1u);  // no conflict copy: the old content was known
}

TEST_F(ApplyTest, AChangeNotYetScannedIsRecordedFirstAndKept) {
  recorded("a.txt", "mine v1");
  VersionVector newer = me_->row("a.txt")->rec.vv;
  newer[kOther] = 1;
  // Changes the file without recording it. `newer` is ahead of the row as it stands, but recording
  // this edit raises the device's own counter beyond the one `newer` was built on, and then
  // neither is ahead.
  me_->put("a.txt", "edited here, not scanned");
  auto out = apply_ok(me_->record_for("a.txt", "theirs v2", newer, kOther));
  // The local edit became a version of its own first, concurrent with theirs.
  EXPECT_EQ(out.kind, ApplyResult::Kind::Changed);
  const auto disk = me_->disk();
  EXPECT_EQ(disk.size(), 2u);
  // Compares contents rather than paths, because the hashes decide which version keeps a.txt and
  // which one moves to the copy.
  std::set<std::string> contents;
  for (const auto& [p, c] : disk) contents.insert(c);
  EXPECT_EQ(contents, (std::set<std::string>{"theirs v2", "edited here, not scanned"}));
  ASSERT_FALSE(out.paths.empty());
  EXPECT_NE(out.paths.back().find(" (Zu Sync "), std::string::npos);
}

TEST_F(ApplyTest, ReceivedContentEqualToTheLocalEditNeedsNoCopy) {
  recorded("a.txt", "v1");
  VersionVector theirs = me_->row("a.txt")->rec.vv;
  theirs[kOther] = 1;
  me_->put("a.txt", "same edit on both sides");
  apply_ok(me_->record_for("a.txt", "same edit on both sides", theirs, kOther));
  EXPECT_EQ(me_->disk().size(), 1u);
  EXPECT_EQ(me_->read("a.txt"), "same edit on both sides");
  // The other device's counter reached the row, so the two edits were joined into one version and
  // the same record would be ignored if it came again.
  EXPECT_EQ(me_->row("a.txt")->rec.vv.at(kOther), 1u);
}

TEST_F(ApplyTest, UnrecordedFileAtTheTargetBecomesAConflictCopy) {
  me_->put("a.txt", "never recorded");  // the engine sees it first in this call
  // Without a row, recording it first makes the received version concurrent.
  apply_ok(me_->record_for("a.txt", "theirs", {{kOther, 1}}, kOther));
  std::set<std::string> contents;
  for (const auto& [p, c] : me_->disk()) contents.insert(c);
  EXPECT_EQ(contents, (std::set<std::string>{"theirs", "never recorded"}));
}

TEST_F(ApplyTest, FolderAtTheTargetFailsAndLeavesNoSideFile) {
  fs::create_directories(me_->at("a.txt/inner"));
  auto out = apply(me_->record_for("a.txt", "x", {{kOther, 1}}, kOther));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "hay una carpeta con ese nombre");
  EXPECT_TRUE(side_files().empty());
  // A row stored here would make the same record compare as equal next time and be ignored, so the
  // file would never arrive even after the folder is gone.
  EXPECT_FALSE(me_->row("a.txt"));
}

TEST_F(ApplyTest, DeletionOfAFolderOrALinkTouchesNothing) {
  recorded("keep.txt", "k");
  fs::create_directories(me_->at("dir.txt"));
  fs::create_symlink("keep.txt", me_->at("link.txt"));
  for (const std::string p : {"dir.txt", "link.txt", "absent.txt"}) {
    FileRec del = rec_of("", {{kOther, 1}}, true);
    del.path = p;
    EXPECT_EQ(apply_ok(del).kind, ApplyResult::Kind::Unchanged) << p;  // no row: stored only
    ASSERT_TRUE(me_->row(p)) << p;
    // The deletion is remembered even though nothing was removed, so a live version with an equal
    // or older vector is ignored if it turns up later.
    EXPECT_TRUE(me_->row(p)->rec.deleted);
  }
  EXPECT_TRUE(fs::is_directory(me_->at("dir.txt")));
  EXPECT_TRUE(fs::is_symlink(me_->at("link.txt")));
}

TEST_F(ApplyTest, ALinkOrSpecialFileAtTheTargetIsRefusedOnceAndLeftAlone) {
  const fs::path outside = base_ / "elsewhere.txt";
  std::ofstream(outside) << "outside";
  recorded("keep.txt", "kept");
  // Each kind can go wrong in its own way: writing through the outer link would change a file
  // outside the folder, a dangling link looks absent to calls that follow links, and opening a
  // pipe that has no writer blocks.
  struct Case {
    const char* path;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"inner-link.txt", [](const fs::path& p) { fs::create_symlink("keep.txt", p); }},
      {"outer-link.txt", [&](const fs::path& p) { fs::create_symlink(outside, p); }},
      {"dangling.txt", [&](const fs::path& p) { fs::create_symlink(base_ / "nowhere", p); }},
      {"pipe.txt", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    c.make(me_->at(c.path));
    // symlink_status looks at the link itself. With status the dangling link would count as
    // missing and the others as regular files.
    const auto before = fs::symlink_status(me_->at(c.path)).type();
    // Cleared for each case, so that the error checked below comes from this path and not from the
    // one before.
    me_->engine->set_folder_error("test", std::nullopt);
    testing::LogCapture log;
    const FileRec r = me_->record_for(c.path, "theirs", {{kOther, 1}}, kOther);
    auto out = apply(r);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->kind, ApplyResult::Kind::Refused);
    // The folder's problem names the file.
    EXPECT_EQ(me_->engine->folder_error("test"), std::string("not_a_file:") + c.path);
    // Exactly one line: the refusal is logged, but not repeated within one apply.
    EXPECT_EQ(log.lines().size(), 1u);
    // Left where and as it was, with nothing set aside.
    EXPECT_EQ(fs::symlink_status(me_->at(c.path)).type(), before);
    EXPECT_TRUE(side_files().empty());
    EXPECT_FALSE(me_->row(c.path));
    // Through the ingest it is not parked, so nothing tries it again.
    ASSERT_TRUE(engine_ingest_remote_records(*me_->engine, kOther, {r}));
    EXPECT_TRUE(me_->pending().empty());
    // A row that waited for its chunks meanwhile goes from the pending table, uncounted.
    {
      auto g = me_->engine->lock_db();
      ASSERT_TRUE(db_queue_pending(g.db, r, kOther, 1));
    }
    EXPECT_EQ(*engine_apply_pending(*me_->engine), 0u);
    EXPECT_TRUE(me_->pending().empty());
  }
  EXPECT_EQ(Device::read_path(outside), "outside");
  EXPECT_EQ(me_->read("keep.txt"), "kept");
  // Later scans find nothing to bring back and nothing to warn about.
  testing::LogCapture log;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(engine_scan_folder(*me_->engine, me_->app));
  for (const auto& [level, text] : log.lines()) EXPECT_NE(level, LogLevel::Warn) << text;
  EXPECT_TRUE(side_files().empty());
}

TEST_F(ApplyTest, WhatTakesTheTargetJustBeforeTheSwapIsPutBack) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    ApplyResult::Kind kind;
  } cases[] = {
      {"link", [](const fs::path& p) { fs::create_symlink("keep.txt", p); }, ApplyResult::Kind::Refused},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, ApplyResult::Kind::Unchanged},
  };
  recorded("keep.txt", "kept");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = std::string(c.what) + ".txt";
    recorded(path, "v1");
    VersionVector vv = me_->row(path)->rec.vv;
    vv[kOther] = 1;
    const FileRec r = me_->record_for(path, "v2 from there", vv, kOther);
    // The user replaces the file between the engine's look and its exchange.
    bool replaced = false;
    ScopedRenameSeam seam([&](int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
      // Only the first exchange is disturbed. A later one, made to put the user's item back, must
      // reach the kernel unchanged or the test would upset the very step it checks.
      if ((flags & kRenameExchange) && !replaced) {
        replaced = true;
        fs::remove(me_->at(path));
        c.make(me_->at(path));
      }
      return ::renameat2(from_dir, from, to_dir, to, flags);
    });
    auto out = apply(r);
    EXPECT_TRUE(replaced);
    // The two cases end differently: a link gives a successful result of kind Refused, while a
    // folder gives an error. The Unchanged in the folder's case only selects the other branch and
    // is not compared with anything.
    if (c.kind == ApplyResult::Kind::Refused) {
      ASSERT_TRUE(out) << out.error().text();
      EXPECT_EQ(out->kind, c.kind);
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(me_->at(path))));
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), "hay una carpeta con ese nombre");
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(me_->at(path))));
    }
    EXPECT_TRUE(side_files().empty());
    EXPECT_EQ(me_->read("keep.txt"), "kept");
  }
}

TEST_F(ApplyTest, DeletionRemovesTheKnownFileIntoTheTrash) {
  recorded("a.txt", "bye");
  VersionVector vv = me_->row("a.txt")->rec.vv;
  vv[kOther] = 1;
  FileRec del = rec_of("", vv, true);
  del.path = "a.txt";
  auto out = apply_ok(del);
  EXPECT_EQ(out.paths, std::vector<std::string>{"a.txt"});
  EXPECT_FALSE(me_->exists("a.txt"));
  // The row stays behind as a deleted one instead of disappearing, which keeps its vector for
  // comparison with later records.
  EXPECT_TRUE(me_->row("a.txt")->rec.deleted);
  auto trash = me_->trash("a.txt");
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash[0].reason, "deleted_by");
  EXPECT_TRUE(side_files().empty());
}

TEST_F(ApplyTest, DeletionOfAFileChangedHereKeepsTheFile) {
  recorded("a.txt", "v1");
  VersionVector vv = me_->row("a.txt")->rec.vv;
  vv[kOther] = 1;
  // Changed after the last look, and the check before applying is skipped by
  // giving the row the file's current identity: only the hash tells.
  me_->put("a.txt", "v2 made here");
  {
    auto g = me_->engine->lock_db();
    auto st = lstat_file(me_->at("a.txt").string());
    ASSERT_TRUE(db_set_local_stat(g.db, "test", "a.txt", to_local_stat(st->stat)));
  }
  FileRec del = rec_of("", vv, true);
  del.path = "a.txt";
  apply_ok(del);
  EXPECT_EQ(me_->read("a.txt"), "v2 made here");
  auto row = me_->row("a.txt");
  ASSERT_FALSE(row->rec.deleted);
  // The kept file's row is ahead of the deletion, so the device that sent it will in turn see a
  // newer live version.
  EXPECT_EQ(vv_compare(row->rec.vv, del.vv), kVvFirstNewer);  // dominates the deletion
  auto trash = me_->trash("a.txt");
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash[0].reason, "older");
}

TEST_F(ApplyTest, MissingChunkParksTheRecordAndLeavesTheDisk) {
  recorded("a.txt", "old");
  VersionVector vv = me_->row("a.txt")->rec.vv;
  vv[kOther] = 1;
  const FileRec r = me_->record_for("a.txt", "new content", vv, kOther);
  // record_for leaves the chunks in this device's store, so one has to be taken out again to act
  // as content that has not arrived yet.
  store_remove_chunk(me_->engine->store(), r.chunks[0].id);
  auto out = apply_ok(r);
  EXPECT_EQ(out.kind, ApplyResult::Kind::Parked);
  EXPECT_EQ(me_->read("a.txt"), "old");
  auto pending = me_->pending();
  ASSERT_EQ(pending.size(), 1u);
  // The record is parked whole and with its peer, so it can be applied later without being
  // received again.
  EXPECT_EQ(pending[0].rec, r);
  EXPECT_EQ(pending[0].peer, kOther);
}

TEST_F(ApplyTest, APageRecordsWhatItPlacedSoARescanFindsNothingNew) {
  recorded("top.txt", "old top");
  VersionVector vv = me_->row("top.txt")->rec.vv;
  vv[kOther] = 1;
  std::vector<FileRec> page = {me_->record_for("top.txt", "new top", vv, kOther),
                               me_->record_for("sub/one.txt", "one", {{kOther, 1}}, kOther),
                               me_->record_for("sub/deeper/two.txt", "two", {{kOther, 2}}, kOther)};
  for (std::size_t i = 0; i < page.size(); ++i) page[i].seq = static_cast<std::int64_t>(i + 1);
  auto r = engine_ingest_remote_records(*me_->engine, kOther, page);
  ASSERT_TRUE(r) << r.error().text();
  for (const FileRec& rec : page) {
    EXPECT_EQ(me_->read(rec.path), rec.path == "top.txt" ? "new top" : rec.path == "sub/one.txt" ? "one" : "two");
    struct stat st{};
    ASSERT_EQ(::lstat(me_->at(rec.path).c_str(), &st), 0) << rec.path;
    const auto row = me_->row(rec.path);
    ASSERT_TRUE(row && row->local) << rec.path;
    EXPECT_EQ(row->local->size, st.st_size) << rec.path;
    EXPECT_EQ(row->local->ino, static_cast<std::int64_t>(st.st_ino)) << rec.path;
    // Modification time is kept in nanoseconds: 5 s and 7 ns become 5000000007. The cast comes
    // before the multiplication so that it is done in 64 bits. Size, inode and time have to match
    // the file now in place, or the scan below would take it for a local change.
    EXPECT_EQ(row->local->mtime, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec)
        << rec.path;
  }
  auto s = engine_scan_folder(*me_->engine, me_->app);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->new_files, 0u);
  EXPECT_EQ(s->changed, 0u);
  EXPECT_TRUE(side_files().empty());
}

TEST_F(ApplyTest, APageMakesNoFolderForARecordWhoseChunksAreMissing) {
  const FileRec missing = me_->record_for("new/deep/a.txt", "not here yet", {{kOther, 1}}, kOther);
  FileRec present = me_->record_for("other/b.txt", "here", {{kOther, 2}}, kOther);
  present.seq = 2;
  store_remove_chunk(me_->engine->store(), missing.chunks[0].id);
  auto r = engine_ingest_remote_records(*me_->engine, kOther, {missing, present});
  ASSERT_TRUE(r) << r.error().text();
  // No empty folders appear ahead of the content, and the parked record does not hold back the
  // other one in its page.
  EXPECT_FALSE(me_->exists("new"));
  EXPECT_EQ(me_->read("other/b.txt"), "here");
  auto pending = me_->pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].rec.path, "new/deep/a.txt");
  EXPECT_TRUE(side_files().empty());
}

// A page whose side files are assembled side by side: every file of many
// folders lands with its bytes, and a path named twice ends with the later
// version, with no side file left behind.
TEST_F(ApplyTest, APageOfManyFilesAndAPathTwiceEndsWithEachLatestVersion) {
  std::vector<FileRec> page;
  for (int i = 0; i < 60; ++i) {
    // Spreads 60 files over the folders f0 to f6: number 59 goes to f3/n59.txt, since 59 % 7 is 3.
    std::string path = "f" + std::to_string(i % 7);
    path += "/n" + std::to_string(i) + ".txt";
    page.push_back(me_->record_for(path, "content " + std::to_string(i), {{kOther, 1}}, kOther));
  }
  // The same path as the first record of the page, with counter 2 over 1, so it must win even
  // though both are in one batch.
  page.push_back(me_->record_for("f0/n0.txt", "second version", {{kOther, 2}}, kOther));
  for (std::size_t i = 0; i < page.size(); ++i) page[i].seq = static_cast<std::int64_t>(i + 1);
  auto r = engine_ingest_remote_records(*me_->engine, kOther, page);
  ASSERT_TRUE(r) << r.error().text();
  // Starts at 1 because the content of record 0 is replaced by the last record of the page.
  for (int i = 1; i < 60; ++i) EXPECT_EQ(me_->read(page[static_cast<std::size_t>(i)].path), "content " + std::to_string(i));
  EXPECT_EQ(me_->read("f0/n0.txt"), "second version");
  EXPECT_EQ(me_->row("f0/n0.txt")->rec.sha, page.back().sha);
  EXPECT_TRUE(side_files().empty());
}

// A new file of a page goes in place as soon as it is flushed, but never over
// a file the user made at its path meanwhile: both contents stay on disk.
TEST_F(ApplyTest, APageNeverPutsANewFileOverOneMadeMeanwhile) {
  const std::vector<FileRec> page = new_files_page("new/n", "received ", 3);
  // Atomic because side files of a page may be assembled on several threads. exchange returns the
  // old value, so the file is made just once, by whichever call comes first.
  std::atomic<bool> made{false};
  {
    ScopedApplyStepHook hook([&](std::string_view step) {
      if (step == "page-assembled" && !made.exchange(true)) me_->put("new/n1.txt", "made here meanwhile");
    });
    auto r = engine_ingest_remote_records(*me_->engine, kOther, page);
    ASSERT_TRUE(r) << r.error().text();
  }
  ASSERT_TRUE(made);
  // A multiset, so that content present twice would fail the count of 1 instead of being merged
  // away.
  std::multiset<std::string> contents;
  for (const auto& [p, c] : me_->disk()) contents.insert(c);
  for (const std::string c : {"received 0", "received 1", "received 2", "made here meanwhile"})
    EXPECT_EQ(contents.count(c), 1u) << c;
  EXPECT_EQ(me_->read("new/n0.txt"), "received 0");
  EXPECT_EQ(me_->read("new/n2.txt"), "received 2");
  const auto row = me_->row("new/n1.txt");
  ASSERT_TRUE(row && !row->rec.deleted);
  // Either version may hold n1.txt, depending on the hashes, so the row is checked against
  // whatever bytes are there.
  EXPECT_EQ(row->rec.sha, hex_encode(crypto::sha256(me_->read("new/n1.txt"))));
  EXPECT_TRUE(side_files().empty());
}

// Assembling ahead that fails part-way (here the step after each side file
// throws) leaves those records to their own apply: the page still ends, with
// every file in place and no side file left.
TEST_F(ApplyTest, APageWhoseAssemblyFailsAppliesEachRecordItself) {
  const std::vector<FileRec> page = new_files_page("a/n", "content ", 70);
  std::atomic<int> thrown{0};
  {
    ScopedApplyStepHook hook([&](std::string_view step) {
      // Calls 0, 2, 4 and so on throw, which mixes failed and successful assemblies in one page:
      // 35 of each if all 70 files reach the step.
      if (step == "page-assembled" && thrown.fetch_add(1) % 2 == 0) throw std::runtime_error("assembly failed");
    });
    auto r = engine_ingest_remote_records(*me_->engine, kOther, page);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Without this the test would also pass if the hook had never run.
  EXPECT_GT(thrown.load(), 0);
  for (const FileRec& rec : page) {
    EXPECT_EQ(hex_encode(crypto::sha256(me_->read(rec.path))), rec.sha) << rec.path;
    const auto row = me_->row(rec.path);
    ASSERT_TRUE(row && !row->rec.deleted) << rec.path;
  }
  EXPECT_TRUE(side_files().empty());
}

TEST_F(ApplyTest, ConcurrentEditsKeepTheGreaterShaAndACopy) {
  recorded("a.txt", "base");
  const VersionVector base = me_->row("a.txt")->rec.vv;
  // Moves this device's counter past `base`, while `theirs` adds the other device's counter to the
  // same base, so the two edits are concurrent.
  recorded("a.txt", "edit here");
  const FileRow mine = *me_->row("a.txt");
  VersionVector theirs = base;
  theirs[kOther] = 1;
  const FileRec r = me_->record_for("a.txt", "edit there", theirs, kOther);
  auto out = apply_ok(r);
  // The winner depends on the real hashes, so the test works it out. If the received version wins,
  // both a.txt and the copy change, giving two paths; if the local one wins, a.txt stays as it is
  // and only the copy is reported.
  ASSERT_EQ(out.paths.size(), r.sha > mine.rec.sha ? 2u : 1u);
  const std::string winner = r.sha > mine.rec.sha ? "edit there" : "edit here";
  const std::string loser = r.sha > mine.rec.sha ? "edit here" : "edit there";
  EXPECT_EQ(me_->read("a.txt"), winner);
  const auto disk = me_->disk();
  ASSERT_EQ(disk.size(), 2u);
  for (const auto& [p, c] : disk)
    if (p != "a.txt") {
      EXPECT_EQ(c, loser) << p;
    }
  auto row = me_->row("a.txt");
  // Newer than both edits, so neither of them can cause the same conflict here again.
  EXPECT_EQ(vv_compare(row->rec.vv, theirs), kVvFirstNewer);
  EXPECT_EQ(vv_compare(row->rec.vv, mine.rec.vv), kVvFirstNewer);
}

TEST_F(ApplyTest, WithoutAtomicExchangeTheEndStateIsTheSame) {
  int exchanges = 0;
  ScopedRenameSeam seam([&](int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    if (flags & kRenameExchange) {
      ++exchanges;
      errno = EINVAL;
      return -1;
    }
    return ::renameat2(from_dir, from, to_dir, to, flags);
  });
  recorded("a.txt", "v1");
  VersionVector vv = me_->row("a.txt")->rec.vv;
  vv[kOther] = 1;
  apply_ok(me_->record_for("a.txt", "v2 from there", vv, kOther));
  // The exchange is tried once and not repeated after the refusal; the other way of replacing the
  // file takes over.
  EXPECT_EQ(exchanges, 1);
  EXPECT_EQ(me_->read("a.txt"), "v2 from there");
  EXPECT_EQ(me_->disk().size(), 1u);
  EXPECT_EQ(me_->trash("a.txt").size(), 1u);
  auto row = me_->row("a.txt");
  // The fallback must also leave the row describing the file that ended up in place, or the next
  // scan would see a change.
  EXPECT_EQ(row->local, to_local_stat(lstat_file(me_->at("a.txt").string())->stat));
}

// Both ways of resolving a path below the app folder: openat2 where the
// kernel has it, and the per-component walk.
class ApplyLinkTest : public ApplyTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ApplyTest::SetUp();
    if (GetParam()) walk_.emplace();
  }
  // Maps each relative path to its content, or to a marker for folders, so comparing two listings
  // shows anything created, changed or removed.
  static std::map<std::string, std::string> listing(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      out[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? Device::read_path(e.path()) : "<folder>";
    return out;
  }
  // Holds openat2 off for the whole test when set; left empty, the engine resolves paths in its
  // normal way.
  std::optional<ScopedNoOpenat2> walk_;
};

TEST_P(ApplyLinkTest, APathThroughALinkNeverLeavesTheFolder) {
  const fs::path outside = base_ / "elsewhere";
  fs::create_directories(outside);
  std::ofstream(outside / "secret.txt") << "the secret";
  std::ofstream(outside / "mine.txt") << "not the recorded file";
  // "sub" was a real folder with a recorded file; then it became a link.
  recorded("sub/mine.txt", "mine, recorded here");
  const FileRow mine = *me_->row("sub/mine.txt");
  fs::remove_all(me_->at("sub"));
  fs::create_directory_symlink(outside, me_->at("sub"));
  const auto before = listing(outside);
  std::int64_t offered_since = 0;
  (void)me_->records_since(offered_since);

  // A live version through the link: refused, nothing written out there.
  auto out = apply(me_->record_for("sub/a.txt", "escaped?", {{kOther, 1}}, kOther));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), kLinkInPath);
  // A losing live version of the recorded file: neither is the file out there
  // recorded in its place, nor a conflict copy written beside it.
  FileRec loser = me_->record_for("sub/mine.txt", "a concurrent edit", {{kOther, 1}}, kOther);
  ASSERT_TRUE(engine_ingest_remote_records(*me_->engine, kOther, {loser}));
  // The whole record is compared, so neither the bytes behind the link nor the received edit may
  // have altered the row.
  EXPECT_EQ(me_->row("sub/mine.txt")->rec, mine.rec);
  // A deletion of a file behind the link: recorded, but that file is neither
  // recorded as this device's version nor removed.
  FileRec del = rec_of("", {{kOther, 1}}, true);
  del.path = "sub/secret.txt";
  ASSERT_TRUE(engine_ingest_remote_records(*me_->engine, kOther, {del}));
  const auto secret = me_->row("sub/secret.txt");
  EXPECT_TRUE(!secret || secret->rec.deleted);
  // A newer deletion of the recorded file removes nothing out there either.
  VersionVector newer = mine.rec.vv;
  newer[kOther] = 2;
  FileRec del_mine = rec_of("", newer, true);
  del_mine.path = "sub/mine.txt";
  apply_ok(del_mine);

  EXPECT_EQ(listing(outside), before);
  // What this device offers its peers holds nothing from out there.
  for (const FileRec& r : me_->records_since(offered_since)) {
    EXPECT_TRUE(r.deleted) << r.path;
    EXPECT_NE(r.sha, hex_encode(crypto::sha256(std::string("the secret")))) << r.path;
  }
  // Once the link is gone, the live version lands in a real folder.
  fs::remove(me_->at("sub"));
  // Carries the same vector as the refused attempt. It applies now only because that attempt
  // stored no row; otherwise it would be ignored as equal.
  apply_ok(me_->record_for("sub/a.txt", "now in place", {{kOther, 1}}, kOther));
  EXPECT_EQ(me_->read("sub/a.txt"), "now in place");
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(me_->at("sub"))));
  EXPECT_EQ(listing(outside), before);
}

INSTANTIATE_TEST_SUITE_P(Ways, ApplyLinkTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("walk") : std::string("openat2"); });

TEST_F(ApplyTest, InvalidPathsAreRefusedBeforeAnyFileWork) {
  // Deletions on purpose: with no row they would merely be stored, so an error shows that the path
  // is checked even where no file work is due. "a/../../x" starts inside the folder but climbs out
  // of it.
  for (const std::string p : {"../x", "/etc/passwd", "a/../../x", ""}) {
    FileRec r = rec_of("", {{kOther, 1}}, true);
    r.path = p;
    auto out = apply(r);
    ASSERT_FALSE(out) << p;
  }
}

// Crash safety: a child process applies the record and dies at one step; the
// target must then hold the old or the new bytes, never anything else.
struct CrashCase {
  bool exchange;
  // The two ways pass through different steps: "old-aside" and "new-in-place" are listed only
  // without the exchange. A step that its way never reaches fails the crashed() check, so a
  // renamed step cannot go unnoticed.
  const char* step;
};

class ApplyCrashTest : public ApplyTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(ApplyCrashTest, TargetHoldsOldOrNewAtEveryStep) {
  const auto [exchange, stop_at] = GetParam();
  recorded("a.txt", "old bytes, the version before");
  VersionVector vv = me_->row("a.txt")->rec.vv;
  vv[kOther] = 1;
  const FileRec r = me_->record_for("a.txt", "new bytes from the other device", vv, kOther);
  const auto crash = apply_until_crash(r, stop_at, exchange);
  ASSERT_TRUE(crash.crashed()) << "the step was never reached: " << crash.describe();
  const std::string now = me_->read("a.txt");
  EXPECT_TRUE(now == "old bytes, the version before" || now == "new bytes from the other device") << now;
  // Applying again after the crash ends in the new version.
  apply_ok(r);
  EXPECT_EQ(me_->read("a.txt"), "new bytes from the other device");
}

INSTANTIATE_TEST_SUITE_P(Steps, ApplyCrashTest,
                         ::testing::Values(CrashCase{true, "assembled"}, CrashCase{true, "swapped"},
                                           CrashCase{true, "stored"}, CrashCase{false, "assembled"},
                                           CrashCase{false, "old-aside"}, CrashCase{false, "new-in-place"},
                                           CrashCase{false, "swapped"}, CrashCase{false, "stored"}),
                         [](const auto& info) {
                           std::string n = std::string(info.param.exchange ? "exchange_" : "links_") +
                                           info.param.step;
                           // GoogleTest does not accept hyphens in test names, so the case without
                           // exchange at "old-aside" becomes "links_old_aside".
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// The same for a received deletion: the file is there with its bytes, or gone.
class DeletionCrashTest : public ApplyTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(DeletionCrashTest, FileIsWholeOrGoneAtEveryStep) {
  recorded("a.txt", "the bytes being deleted");
  VersionVector vv = me_->row("a.txt")->rec.vv;
  vv[kOther] = 1;
  FileRec del = rec_of("", vv, true);
  del.path = "a.txt";
  const std::string stop_at = GetParam();
  const auto crash = apply_until_crash(del, stop_at);
  ASSERT_TRUE(crash.crashed()) << "the step was never reached: " << crash.describe();
  // Whether the file is still there depends on the step, so both outcomes pass, but a file that is
  // present must be complete.
  if (me_->exists("a.txt")) {
    EXPECT_EQ(me_->read("a.txt"), "the bytes being deleted");
  }
  // Whatever was left over, the content is still on disk, in the trash, or
  // named by the live row (its chunks stay in the store).
  bool kept = !me_->trash("a.txt").empty() || !me_->row("a.txt")->rec.deleted;
  // Any path counts here, so the bytes also pass as kept when the file has been moved aside under
  // another name.
  for (const auto& [p, c] : me_->disk()) kept = kept || c == "the bytes being deleted";
  EXPECT_TRUE(kept);
  // Repeating the deletion must finish what the child began, from whichever step it stopped at.
  apply_ok(del);
  EXPECT_FALSE(me_->exists("a.txt"));
}

INSTANTIATE_TEST_SUITE_P(Steps, DeletionCrashTest, ::testing::Values("decided", "del-aside", "del-done", "stored"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

}  // namespace
}  // namespace zu::sync
