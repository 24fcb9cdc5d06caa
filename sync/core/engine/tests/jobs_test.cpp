/*
 * Exercises the engine's work on records from another device: ingesting them, holding back mass
 * deletions, retrying parked rows, and confirming or rejecting what is held. One real device runs
 * over a temporary folder, and the peer exists only as records built by hand and passed to ingest.
 * A record that can't be applied becomes a pending row, which engine_apply_pending takes up again
 * once it is due; a suspicious deletion becomes a held row until it is resolved or rejected. Tests
 * that depend on retry times pin the clock and move it themselves.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <set>

#include "zu/clock.hpp"
#include "zu/os_error.hpp"

#include "device_fixture.hpp"
#include "folder_fixture.hpp"
#include "zu/sync/engine/apply.hpp"
#include "zu/sync/engine/hold_rule.hpp"
#include "zu/sync/log.hpp"

namespace zu::sync {
namespace {

using testing::Device;
namespace fs = std::filesystem;

using testing::kMe;
using testing::kOther;

TEST(HoldRule, Thresholds) {
  const EngineConfig config;  // 5, 50, 20 %
  // Each case gives deletions, files, whether a precious file is among them, and the verdict.
  // Deleting everything is held even below five, as 4 of 4 is. Otherwise a share above 20 % counts
  // from five deletions on: 4 of 10 passes, 5 of 25 is exactly 20 % and passes, 5 of 24 is 20.8 %
  // and is held. Above 50 the share no longer matters, so 51 of 1000 is held while 50 is not. One
  // precious deletion is enough.
  struct Case {
    std::uint64_t d, c;
    bool precious, held;
  } cases[] = {
      {0, 0, false, false},   {0, 10, true, false},    {4, 10, false, false}, {4, 4, false, true},
      {3, 20, false, false},  {6, 20, false, true},    {20, 100, false, false}, {21, 100, false, true},
      {30, 100, false, true}, {50, 1000, false, false}, {51, 1000, false, true}, {1, 1000, true, true},
      {5, 5, false, true},    {5, 25, false, false},   {5, 24, false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(deletions_are_held(c.d, c.c, c.precious, config), c.held) << c.d << "/" << c.c;
}

using testing::LogCapture;

// A wall-clock time to pin, ahead of anything the engine clock (which never
// goes back) has handed out in this process.
std::int64_t pinned_time() { return zu::now_ms_never_back() + 3'600'000; }

// The device me_ plays the receiving side. Its own recorded rows serve as the starting point for
// the peer's deletions, so files must be recorded before deletions() is called for them.
class JobsTest : public testing::OneDeviceTest {
 protected:
  JobsTest() : OneDeviceTest("jobs") {}
  static void recorded(Device& d, const std::string& rel, const std::string& content) { d.record(rel, content); }
  // n recorded files f0 … f(n-1).
  void files(int n, const std::string& prefix = "f") {
    for (int i = 0; i < n; ++i) recorded(*me_, prefix + std::to_string(i), "content " + std::to_string(i));
  }
  // Deletions, from the other device, of the rows at paths, each newer than the row.
  std::vector<FileRec> deletions(const std::vector<std::string>& paths, std::uint32_t flags = 0) {
    std::vector<FileRec> out;
    // Numbers run from 100 in the order of the paths, so four deletions end at 103.
    std::int64_t seq = 100;
    for (const auto& p : paths) {
      // Needs an existing row for the path: the deletion is a copy of it, which keeps folder, path
      // and version vector.
      FileRec d = me_->row(p)->rec;
      d.deleted = true;
      d.size = 0;
      d.sha.clear();
      d.chunks.clear();
      // Raising one counter of the copied vector makes the deletion strictly newer than the local
      // row. {kMe: 1} becomes {kMe: 1, kOther: 1}, which covers the row and adds to it.
      d.vv[kOther] += 1;
      d.by = kOther;
      d.flags = flags;
      d.seq = seq++;
      out.push_back(d);
    }
    return out;
  }
  static std::vector<std::string> names(int n, const std::string& prefix = "f") {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
  }
  std::size_t gone(const std::vector<std::string>& paths) {
    std::size_t n = 0;
    for (const auto& p : paths) n += me_->exists(p) ? 0 : 1;
    return n;
  }
  Result<std::int64_t> ingest(const std::vector<FileRec>& recs) {
    return engine_ingest_remote_records(*me_->engine, kOther, recs);
  }
  // Moves the pinned clock to when the one pending row is due; that pass
  // applies it, and the folder error goes.
  void expect_applied_when_due(std::int64_t& now, const std::string& rel, const std::string& content) {
    // now is the caller's variable, which its ScopedClock reads by reference, so adding to it
    // moves the engine's time. The delay comes from the tries in the row: after 3 failures it is
    // 8000 ms.
    now += pending_retry_delay_ms(me_->pending()[0].tries);
    EXPECT_EQ(*engine_apply_pending(*me_->engine), 1u);
    EXPECT_TRUE(me_->pending().empty());
    EXPECT_EQ(me_->read(rel), content);
    EXPECT_FALSE(me_->engine->folder_error("test"));
  }
};

TEST_F(JobsTest, IngestHoldsMassDeletionsByTheRule) {
  // 4 of 10 stays below the minimum of five, 4 of 4 empties the folder, 30 of 100 exceeds 20 %, 20
  // of 100 only reaches it, and 51 of 60 exceeds both limits.
  struct Case {
    int files, deleted;
    bool held;
  } cases[] = {{10, 4, false}, {4, 4, true}, {100, 30, true}, {100, 20, false}, {60, 51, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.deleted) + " of " + std::to_string(c.files));
    // The device goes before its folder is removed, and a fresh one starts empty, so that files of
    // an earlier case don't change the share.
    me_.reset();
    fs::remove_all(base_);
    me_ = std::make_unique<Device>(base_ / "me", kMe, "Office PC", keys_);
    files(c.files);
    // Subscribed after the files were recorded, so their events are not in the queue.
    auto events = me_->engine->events().subscribe();
    const auto del = names(c.deleted);
    auto max_seq = ingest(deletions(del));
    ASSERT_TRUE(max_seq) << max_seq.error().text();
    // The highest sequence number comes back whether the deletions were applied or held: 4
    // deletions from 100 on give 103.
    EXPECT_EQ(*max_seq, 100 + c.deleted - 1);
    EXPECT_EQ(gone(del), c.held ? 0u : static_cast<std::size_t>(c.deleted));
    EXPECT_EQ(me_->held().size(), c.held ? static_cast<std::size_t>(c.deleted) : 0u);
    // Other kinds of event may come along, so the queue is read to its end and only Held is
    // examined.
    bool held_event = false;
    for (auto e = events.try_recv(); e.kind == EventBroadcast::Received::Kind::Event; e = events.try_recv())
      if (auto* h = std::get_if<Event::Held>(&e.event.v)) {
        held_event = true;
        EXPECT_EQ(h->count, static_cast<std::uint64_t>(c.deleted));
        EXPECT_EQ(h->source, kOther);
      }
    EXPECT_EQ(held_event, c.held);
  }
}

TEST_F(JobsTest, ConfirmedDeletionsAndStaleOnesAreNeverHeld) {
  files(10);
  // flags bit 0: a user confirmed them elsewhere; they pass even as a mass deletion.
  auto confirmed = deletions(names(8), 1);
  // 8 of 10 is 80 % and would be held without the flag.
  ASSERT_TRUE(ingest(confirmed));
  EXPECT_EQ(gone(names(8)), 8u);
  EXPECT_TRUE(me_->held().empty());

  // A deletion concurrent with the local row is no candidate: the file stays.
  me_.reset();
  fs::remove_all(base_);
  me_ = std::make_unique<Device>(base_ / "me", kMe, "Office PC", keys_);
  files(5);
  auto stale = deletions(names(5));
  // Without kMe's counter the vector no longer covers the local row, and the row doesn't cover
  // kOther's change, so neither is newer. All five files are named; if these counted as deletions,
  // the rule would hold them.
  for (auto& d : stale) d.vv = {{kOther, 1}};
  ASSERT_TRUE(ingest(stale));
  EXPECT_EQ(gone(names(5)), 0u);
  EXPECT_TRUE(me_->held().empty());
  EXPECT_FALSE(me_->row("f0")->rec.deleted);
}

TEST_F(JobsTest, ThePreciousVaultFileIsHeldAloneAndItsCopiesDoNotCount) {
  // The new device is built while the old one still exists, hence a folder of its own. It runs the
  // "pass" app, whose vault file is the precious one.
  me_ = std::make_unique<Device>(base_ / "pass", kMe, "Office PC", keys_, "pass");
  for (int i = 0; i < 30; ++i) recorded(*me_, "other" + std::to_string(i) + ".txt", "x" + std::to_string(i));
  recorded(*me_, "zupass-vault.zupass", "the vault");
  recorded(*me_, "zupass-vault (copy).zupass", "a sibling copy");
  // One deletion among 32 files is about 3 %, far below the limits, so only the precious rule can
  // hold it.
  ASSERT_TRUE(ingest(deletions({"zupass-vault.zupass"})));
  EXPECT_TRUE(me_->exists("zupass-vault.zupass"));
  ASSERT_EQ(me_->held().size(), 1u);
  // Sibling copies neither count nor hold.
  ASSERT_TRUE(ingest(deletions({"zupass-vault (copy).zupass"})));
  EXPECT_FALSE(me_->exists("zupass-vault (copy).zupass"));
  EXPECT_EQ(me_->held().size(), 1u);
}

TEST_F(JobsTest, RecordsOfOtherFoldersAndBadPathsLeaveNoTrace) {
  LogCapture log;
  // The content's chunk is already in the store, so a missing chunk can't be the reason for a
  // record not being applied.
  FileRec other_app = me_->record_for("a.txt", "x", {{kOther, 1}}, kOther);
  other_app.folder = "pass";  // known app, not enabled here
  other_app.seq = 77;
  FileRec unknown = other_app;
  unknown.folder = "nope";
  unknown.seq = 5;
  FileRec bad = me_->record_for("../escape", "x", {{kOther, 1}}, kOther);
  bad.seq = 6;
  auto max_seq = ingest({other_app, unknown, bad});
  ASSERT_TRUE(max_seq);
  // 77 belongs to a record that was ignored: the returned maximum counts skipped records too.
  EXPECT_EQ(*max_seq, 77);
  EXPECT_TRUE(me_->rows().empty());
  EXPECT_TRUE(me_->pending().empty());
  EXPECT_FALSE(fs::exists(me_->dir().parent_path() / "escape"));
  const auto lines = log.lines();
  // Only the invalid path is logged; the folder that is not enabled and the unknown one are passed
  // over silently.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].second, std::string("ruta no válida de ") + kOther + ": se ignora");
  // An empty batch succeeds with 0 as its highest number.
  EXPECT_EQ(*ingest({}), 0);
}

TEST_F(JobsTest, AFailedApplyIsParkedWithItsErrorAndSetsTheFolderError) {
  std::int64_t now = pinned_time();
  ScopedClock clock([&] { return now; });
  LogCapture log;
  // A folder standing where the file should go makes the apply fail.
  fs::create_directories(me_->at("a.txt"));
  FileRec r = me_->record_for("a.txt", "x", {{kOther, 1}}, kOther);
  // Ingest still succeeds when a record can't be applied, because the failure is kept in the
  // pending row.
  ASSERT_TRUE(ingest({r}));
  auto pending = me_->pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].tries, 1);
  EXPECT_EQ(pending[0].err, "hay una carpeta con ese nombre");
  EXPECT_EQ(me_->engine->folder_error("test"), "error");
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines()[0].second, std::string("test: no se pudo aplicar una versión de ") + kOther +
                                ": hay una carpeta con ese nombre");

  // Two failing passes, each once the row is due, count two more tries; the row keeps its place.
  for (int pass = 0; pass < 2; ++pass) {
    // The wait is read from the row before each pass, as it grows with each failure: 2 s after the
    // first, then 4 s.
    now += pending_retry_delay_ms(me_->pending()[0].tries);
    ASSERT_EQ(*engine_apply_pending(*me_->engine), 0u);
  }
  EXPECT_EQ(me_->pending()[0].tries, 3);
  // Once the folder is gone, the row applies and the folder error clears.
  fs::remove_all(me_->at("a.txt"));
  expect_applied_when_due(now, "a.txt", "x");
}

// The delay is 2 s doubled for each further try, so 9 tries give 512 s. The tenth would give 1024
// s and is cut to 600 s. Zero and negative counts mean no wait, and huge counts must reach the cap
// without overflowing.
TEST(PendingRetry, DelaysDoubleUpToTenMinutes) {
  struct Case {
    std::int64_t tries, delay;
  } cases[] = {{-1, 0},      {0, 0},       {1, 2'000},   {2, 4'000},         {3, 8'000},
               {9, 512'000}, {10, 600'000}, {11, 600'000}, {1'000'000, 600'000}, {INT64_MAX, 600'000}};
  for (const auto& c : cases) EXPECT_EQ(pending_retry_delay_ms(c.tries), c.delay) << c.tries;
}

TEST_F(JobsTest, ARecordBehindALinkedFolderBacksOffAndAppliesOnceTheLinkIsGone) {
  std::int64_t now = pinned_time();
  ScopedClock clock([&] { return now; });
  const fs::path outside = base_ / "elsewhere";
  fs::create_directories(outside);
  // The app's "sub" leads out of the sync root. Writing through it would put the peer's file in
  // the outside folder, which is checked to stay empty.
  fs::create_directory_symlink(outside, me_->at("sub"));
  const FileRec r = me_->record_for("sub/a.txt", "waits for a real folder", {{kOther, 1}}, kOther);
  ASSERT_TRUE(ingest({r}));
  ASSERT_EQ(me_->pending().size(), 1u);
  EXPECT_EQ(me_->pending()[0].tries, 1);
  EXPECT_EQ(me_->pending()[0].err, kLinkInPath);
  EXPECT_EQ(me_->engine->folder_error("test"), "error");

  // Each failure doubles the wait. Before the row is due, a pass leaves it
  // alone, and shows its failure even after something else cleared it.
  for (std::int64_t tries = 1; tries <= 4; ++tries) {
    SCOPED_TRACE(tries);
    // Clears the error so that the check below can only pass if the early pass sets it again.
    me_->engine->set_folder_error("test", std::nullopt);
    // One millisecond short of the due time: for the first try that is 1999 ms, and tries must not
    // change.
    now += pending_retry_delay_ms(tries) - 1;
    ASSERT_EQ(*engine_apply_pending(*me_->engine), 0u);
    EXPECT_EQ(me_->pending()[0].tries, tries);
    EXPECT_EQ(me_->engine->folder_error("test"), "error");
    // Now exactly due, so the pass tries the row again, fails on the link and counts one more. The
    // next wait starts from this moment.
    now += 1;
    ASSERT_EQ(*engine_apply_pending(*me_->engine), 0u);
    EXPECT_EQ(me_->pending()[0].tries, tries + 1);
  }
  EXPECT_TRUE(fs::is_empty(outside));

  // The link goes; at the next due pass the record lands in a real folder.
  fs::remove(me_->at("sub"));
  // Five failures have been counted by now, so the helper moves the clock by 32 s.
  expect_applied_when_due(now, "sub/a.txt", "waits for a real folder");
  EXPECT_TRUE(fs::is_empty(outside));
}

// After a restart only the row's text is left of a failure: a pass before the
// row is due still shows the failure's kind, read from that text.
TEST_F(JobsTest, ARowNotYetDueShowsTheKindOfItsStoredFailure) {
  std::int64_t now = pinned_time();
  ScopedClock clock([&] { return now; });
  struct Case {
    int err;
    const char* word;
  };
  // Both ways of running out of space map to one word, and a known number without a word of its
  // own gives "error". Case 0 stands for a text that holds no system error at all, which gives
  // "error" too.
  for (const Case c : {Case{ENOSPC, "disk_full"}, Case{EDQUOT, "disk_full"}, Case{EACCES, "permission"},
                       Case{EIO, "error"}, Case{0, "error"}}) {
    SCOPED_TRACE(c.word);
    const FileRec r = me_->record_for("stored.txt", "content", {{kOther, 1}}, kOther);
    const std::string text =
        c.err ? "escribir stored.txt: " + os_error_text(c.err) : std::string("sin número");
    {
      auto guard = me_->engine->lock_db();
      ASSERT_TRUE(db_queue_pending(guard.db, r, kOther, now));
      // Marked as failed at the pinned time, so the row is due 2 s later. The clock doesn't move
      // in this test, and the pass below therefore finds it not yet due.
      ASSERT_TRUE(db_mark_pending_failed(guard.db, r.folder, r.path, kOther, text, now));
    }
    // Drops what the engine remembers in memory, leaving the stored text as the only source.
    me_->engine->set_folder_error("test", std::nullopt);
    ASSERT_EQ(*engine_apply_pending(*me_->engine), 0u);
    EXPECT_EQ(me_->engine->folder_error("test"), c.word);
    auto guard = me_->engine->lock_db();
    // Removes the row so that the next case starts without its count of tries.
    ASSERT_TRUE(db_delete_pending_if_seq(guard.db, r.folder, r.path, kOther, r.seq));
  }
}

TEST_F(JobsTest, PendingPassAppliesReadyRowsOnly) {
  EXPECT_EQ(*engine_apply_pending(*me_->engine), 0u);
  FileRec waiting = me_->record_for("w.txt", "waits for its chunk", {{kOther, 1}}, kOther);
  const std::string chunk = waiting.chunks[0].id;
  // Keeps the sealed bytes so that the very same chunk can be put back later.
  auto sealed = *store_read_chunk(me_->engine->store(), chunk);
  store_remove_chunk(me_->engine->store(), chunk);
  FileRec twice = waiting;
  twice.chunks.push_back(twice.chunks[0]);  // listed twice, missing once
  EXPECT_EQ(missing_chunk_ids(*me_->engine, twice), std::vector<std::string>{chunk});
  FileRec del = waiting;
  del.deleted = true;
  // A deletion needs no content, so its chunks are not asked for even when the record still lists
  // them.
  EXPECT_TRUE(missing_chunk_ids(*me_->engine, del).empty());

  ASSERT_TRUE(ingest({waiting}));
  ASSERT_EQ(me_->pending().size(), 1u);
  auto events = me_->engine->events().subscribe();
  EXPECT_EQ(*engine_apply_pending(*me_->engine), 0u);
  EXPECT_EQ(me_->pending()[0].tries, 0);  // skipped, untouched
  // A pass that applies nothing announces nothing.
  EXPECT_EQ(events.try_recv().kind, EventBroadcast::Received::Kind::Timeout);

  ASSERT_TRUE(store_write_chunk(me_->engine->store(), chunk, sealed));
  // The row was never counted as failed, so it needs no wait and applies as soon as its chunk is
  // there.
  EXPECT_EQ(*engine_apply_pending(*me_->engine), 1u);
  EXPECT_EQ(me_->read("w.txt"), "waits for its chunk");
  // Index comes before Changed, and Changed names the applied path.
  auto e1 = events.try_recv();
  ASSERT_EQ(e1.kind, EventBroadcast::Received::Kind::Event);
  EXPECT_TRUE(std::holds_alternative<Event::Index>(e1.event.v));
  auto e2 = events.try_recv();
  ASSERT_TRUE(std::holds_alternative<Event::Changed>(e2.event.v));
  EXPECT_EQ(std::get<Event::Changed>(e2.event.v).paths, std::vector<std::string>{"w.txt"});
}

// A stored chunk that no longer opens is not kept as if it were there: the
// apply that reads it removes it, so the chunk shows as missing (the pending
// task fetches it again) and the row applies once a good copy came.
TEST_F(JobsTest, ACorruptStoredChunkIsRemovedFetchedAgainAndTheRowApplies) {
  std::int64_t now = pinned_time();
  ScopedClock clock([&] { return now; });
  struct Case {
    const char* name;
    // Damages the sealed bytes in place; each case spoils a different property of them.
    std::function<void(std::vector<std::uint8_t>&)> spoil;
  } cases[] = {
      {"a flipped byte", [](std::vector<std::uint8_t>& b) { b[b.size() / 2] ^= 0x40; }},
      {"cut short", [](std::vector<std::uint8_t>& b) { b.resize(10); }},
      {"empty", [](std::vector<std::uint8_t>& b) { b.clear(); }},
      {"another epoch's mark", [](std::vector<std::uint8_t>& b) { b[0] ^= 0xff; }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Name and content differ per case, so each case has a chunk of its own and can't be served by
    // the good copy of an earlier one.
    const std::string rel = "spoilt" + std::to_string(n++) + ".txt";
    const std::string content = "content whose chunk went bad: " + rel;
    const FileRec r = me_->record_for(rel, content, {{kOther, 1}}, kOther);
    const std::string chunk = r.chunks[0].id;
    const auto good = *store_read_chunk(me_->engine->store(), chunk);
    std::vector<std::uint8_t> bad = good;
    c.spoil(bad);
    {
      // Writes straight to the chunk's file, so the store still lists the chunk while its content
      // is bad.
      std::ofstream out(store_chunk_path(me_->engine->store(), chunk), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bad.data()), static_cast<std::streamsize>(bad.size()));
    }
    ASSERT_TRUE(ingest({r}));
    ASSERT_EQ(me_->pending().size(), 1u);
    EXPECT_FALSE(me_->exists(rel));
    // The failed apply removed the file. If it stayed, the chunk would count as present and would
    // not be fetched again.
    EXPECT_FALSE(store_has_chunk(me_->engine->store(), chunk));
    EXPECT_EQ(missing_chunk_ids(*me_->engine, me_->pending()[0].rec), std::vector<std::string>{chunk});
    // The peer's copy arrives as a fetch stores it; the row applies when due.
    ASSERT_TRUE(store_put_received_chunk(me_->engine->store(), me_->ring, chunk, good));
    expect_applied_when_due(now, rel, content);
  }
}

TEST_F(JobsTest, PendingRowsOfUnknownAppsGoOlderOnesCountDisabledOnesWait) {
  // Puts rows straight into the pending table, since ingest would drop the record of the unknown
  // folder before it got there.
  auto queue = [&](const FileRec& r) {
    auto g = me_->engine->lock_db();
    ASSERT_TRUE(db_queue_pending(g.db, r, kOther, 1));
  };
  FileRec unknown = me_->record_for("u.txt", "u", {{kOther, 1}}, kOther);
  unknown.folder = "nope";
  queue(unknown);
  recorded(*me_, "o.txt", "current");
  FileRec older = me_->record_for("o.txt", "older", {}, kOther);
  // An empty version vector is older than the one of the recorded file, so the apply settles the
  // row without touching the file.
  older.vv = {};
  queue(older);
  EXPECT_EQ(*engine_apply_pending(*me_->engine), 1u);  // the ignored one counts, the unknown one not
  EXPECT_TRUE(me_->pending().empty());
  EXPECT_EQ(me_->read("o.txt"), "current");

  // A folder switched off keeps its rows and applies nothing.
  queue(me_->record_for("d.txt", "later", {{kOther, 1}}, kOther));
  {
    auto g = me_->engine->lock_db();
    ASSERT_TRUE(db_set_folder_enabled(g.db, "test", false, 2));
  }
  // Nothing is applied, yet the row must remain, so that switching the folder on again is enough
  // to bring the file in.
  EXPECT_EQ(*engine_apply_pending(*me_->engine), 0u);
  EXPECT_EQ(me_->pending().size(), 1u);
  EXPECT_FALSE(me_->exists("d.txt"));
  {
    auto g = me_->engine->lock_db();
    ASSERT_TRUE(db_set_folder_enabled(g.db, "test", true, 3));
  }
  EXPECT_EQ(*engine_apply_pending(*me_->engine), 1u);
  EXPECT_TRUE(me_->exists("d.txt"));
}

TEST_F(JobsTest, ARecordParkedAgainStaysPending) {
  // The pass sees all chunks present, then one goes before the apply looks.
  FileRec r = me_->record_for("p.txt", "content", {{kOther, 1}}, kOther);
  {
    auto g = me_->engine->lock_db();
    ASSERT_TRUE(db_queue_pending(g.db, r, kOther, 1));
  }
  const std::string chunk = r.chunks[0].id;
  // The pass finds every chunk present; one goes before the apply checks again.
  ScopedApplyStepHook hook([&](std::string_view step) {
    // Runs inside the apply, after the pass has already judged the row ready, and so makes the
    // chunk vanish between the two checks.
    if (step == "decided") store_remove_chunk(me_->engine->store(), chunk);
  });
  auto applied = engine_apply_pending(*me_->engine);
  ASSERT_TRUE(applied) << applied.error().text();
  // Parking the record again is neither an error nor an applied row: the pass succeeds and counts
  // 0.
  EXPECT_EQ(*applied, 0u);
  ASSERT_EQ(me_->pending().size(), 1u);
  EXPECT_EQ(me_->pending()[0].rec, r);
}

TEST_F(JobsTest, ConfirmingAPeersHeldDeletionsCarriesThemOut) {
  files(5);
  ASSERT_TRUE(ingest(deletions(names(5))));
  ASSERT_EQ(me_->held().size(), 5u);
  // Returns how many held rows were settled. The rows are gone afterwards, so the second call
  // below finds nothing and returns 0.
  EXPECT_EQ(*resolve_held_deletion(*me_->engine, me_->app), 5u);
  EXPECT_EQ(gone(names(5)), 5u);
  EXPECT_TRUE(me_->held().empty());
  EXPECT_EQ(*resolve_held_deletion(*me_->engine, me_->app), 0u);
}

TEST_F(JobsTest, ConfirmingKeepsAFileChangedMeanwhile) {
  files(4);
  ASSERT_TRUE(ingest(deletions(names(4))));
  // Changes the file on disk without recording it, so the row still describes the old content and
  // only a look at the file itself can reveal the edit.
  me_->put("f2", "changed while the deletion waited");
  // All four held rows are settled, although only three files disappear.
  EXPECT_EQ(*resolve_held_deletion(*me_->engine, me_->app), 4u);
  EXPECT_EQ(gone(names(4)), 3u);
  EXPECT_EQ(me_->read("f2"), "changed while the deletion waited");
  EXPECT_FALSE(me_->row("f2")->rec.deleted);
}

TEST_F(JobsTest, AFailedConfirmationKeepsTheHeldRow) {
  files(4);
  ASSERT_TRUE(ingest(deletions(names(4))));
  // Without group keys the job stops with an error before it can settle anything.
  me_->engine->set_group_keys(std::nullopt);
  auto r = resolve_held_deletion(*me_->engine, me_->app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no_group");
  me_->engine->set_group_keys(keys_);
  // A deletion whose apply fails (its path is now refused) keeps its row.
  {
    FileRec bad = deletions({"f0"})[0];
    // The path climbs out of the folder, so the apply refuses it. It is written straight to the
    // table because ingest ignores such paths.
    bad.path = "x/../../y";
    auto g = me_->engine->lock_db();
    ASSERT_TRUE(db_hold_deletion(g.db, "test", bad.path, kOther, bad, 1));
  }
  auto again = resolve_held_deletion(*me_->engine, me_->app);
  ASSERT_FALSE(again);
  std::set<std::string> left;
  // The other rows may or may not be settled by the failed call; what matters is that the refused
  // one is still there.
  for (const auto& h : me_->held()) left.insert(h.path);
  EXPECT_TRUE(left.contains("x/../../y"));
}

TEST_F(JobsTest, RejectingAPeersHeldDeletionsReassertsTheFiles) {
  files(4);
  // Kept so that the versions can be compared after the rejection.
  const auto dels = deletions(names(4));
  ASSERT_TRUE(ingest(dels));
  auto events = me_->engine->events().subscribe();
  EXPECT_EQ(*reject_held_deletions(*me_->engine, me_->app), 4u);
  EXPECT_TRUE(me_->held().empty());
  for (int i = 0; i < 4; ++i) {
    const auto row = me_->row("f" + std::to_string(i));
    EXPECT_EQ(me_->read("f" + std::to_string(i)), "content " + std::to_string(i));
    // The rejected deletion was newer than the row, so the file needs a version that covers the
    // deletion too. If the row was at {kMe: 1} and the deletion at {kMe: 1, kOther: 1}, then {kMe:
    // 2, kOther: 1} is newer than both, and peers will take the file over the deletion.
    EXPECT_EQ(vv_compare(row->rec.vv, dels[i].vv), kVvFirstNewer);
    EXPECT_EQ(row->rec.by, kMe);
    EXPECT_TRUE(row->local);
  }
  EXPECT_TRUE(std::holds_alternative<Event::Index>(events.try_recv().event.v));
  // A held row whose file row is already a deletion is dropped uncounted.
  {
    // The same deletion becomes both the file row and the held row, so there is no live file left
    // to reassert.
    FileRec tomb = deletions({"f0"})[0];
    auto g = me_->engine->lock_db();
    ASSERT_TRUE(db_put_file(g.db, tomb, std::nullopt));
    ASSERT_TRUE(db_hold_deletion(g.db, "test", "f0", kOther, tomb, 1));
  }
  EXPECT_EQ(*reject_held_deletions(*me_->engine, me_->app), 0u);
  EXPECT_TRUE(me_->held().empty());
}

// Ingesting, rejecting and confirming need the group keys; without them each fails with the same
// message and the files stay.
TEST_F(JobsTest, JobsWithoutAGroupChangeNothing) {
  files(2);
  me_->engine->set_group_keys(std::nullopt);
  auto r1 = ingest(deletions(names(2)));
  auto r2 = reject_held_deletions(*me_->engine, me_->app);
  auto r3 = resolve_held_deletion(*me_->engine, me_->app);
  ASSERT_FALSE(r1);
  ASSERT_FALSE(r2);
  ASSERT_FALSE(r3);
  for (const Error* e : {&r1.error(), &r2.error(), &r3.error()}) EXPECT_EQ(e->message(), "no_group");
  EXPECT_EQ(gone(names(2)), 0u);
}

}  // namespace
}  // namespace zu::sync
