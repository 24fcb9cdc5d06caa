// Two devices of one group, each with its own root and database, handing
// records and chunks to each other directly: what a user sees on both sides
// after concurrent edits, deletions, held deletions and restores.
#include <gtest/gtest.h>

#include <random>

#include "device_fixture.hpp"
#include "zu/sync/engine/conflict_names.hpp"
#include "zu/sync/engine/scan.hpp"
#include "zu/sync/engine/trash.hpp"

namespace zu::sync {
namespace {

using testing::Device;
using testing::Link;
namespace fs = std::filesystem;

constexpr const char* kA = "devaaaa";
constexpr const char* kB = "devbbbb";

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

class TwoDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const GroupKeys keys = keyring_to_group_keys(new_group_keys());
    a_ = std::make_unique<Device>(base_ / "a", kA, "Alpha", keys);
    b_ = std::make_unique<Device>(base_ / "b", kB, "Beta", keys);
    GroupNames names;
    names.members = {{kA, "Alpha"}, {kB, "Beta"}};
    a_->engine->set_group_names(names);
    b_->engine->set_group_names(names);
    ab_ = std::make_unique<Link>(Link{*a_, *b_});
    ba_ = std::make_unique<Link>(Link{*b_, *a_});
  }
  void TearDown() override {
    ab_.reset();
    ba_.reset();
    a_.reset();
    b_.reset();
  }
  static ScanSummary scan(Device& d) {
    auto s = engine_scan_folder(*d.engine, d.app);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : ScanSummary{};
  }
  // Both ways until neither side writes anything new.
  void settle() {
    for (int round = 0; round < 6; ++round) {
      scan(*a_);
      scan(*b_);
      const bool quiet = ab_->send().empty() & ba_->send().empty();
      if (quiet) return;
    }
    ADD_FAILURE() << "the two devices never settled";
  }
  // Live rows by path to sha, for comparing the two sides.
  static std::map<std::string, std::string> live(const Device& d) {
    std::map<std::string, std::string> out;
    for (const FileRow& r : d.rows())
      if (!r.rec.deleted) out[r.rec.path] = r.rec.sha;
    return out;
  }

  zu::testing::TempDir tmp_{"zu-two"};
  fs::path base_ = tmp_.path();
  std::unique_ptr<Device> a_, b_;
  std::unique_ptr<Link> ab_, ba_;
};

TEST_F(TwoDevicesTest, ConcurrentEditsGiveOneWinnerAndTheSameCopyOnBothSides) {
  a_->put("notes/plan.txt", "the plan, first draft");
  settle();
  ASSERT_EQ(b_->read("notes/plan.txt"), "the plan, first draft");

  a_->put("notes/plan.txt", "edited on Alpha");
  b_->put("notes/plan.txt", "edited on Beta, differently");
  scan(*a_);
  scan(*b_);
  settle();

  const auto disk_a = a_->disk(), disk_b = b_->disk();
  EXPECT_EQ(disk_a, disk_b);
  ASSERT_EQ(disk_a.size(), 2u);
  std::string copy;
  for (const auto& [p, c] : disk_a)
    if (p != "notes/plan.txt") copy = p;
  EXPECT_TRUE(is_conflict_copy_of("notes/plan.txt", copy)) << copy;
  const std::string winner = disk_a.at("notes/plan.txt");
  EXPECT_TRUE(winner == "edited on Alpha" || winner == "edited on Beta, differently");
  // The copy is named after the device whose version lost.
  const std::string loser_device = winner == "edited on Alpha" ? "Beta" : "Alpha";
  EXPECT_NE(copy.find("(Zu Sync " + loser_device + " "), std::string::npos) << copy;
  EXPECT_EQ(live(*a_), live(*b_));
}

// The device that meets the conflict first sends the winner back with the
// merged vector. The winner's author stays its author on both sides, whichever
// side sends first: the merge puts no new content in anyone's name.
TEST_F(TwoDevicesTest, AConflictsWinnerKeepsItsAuthorOnBothSides) {
  for (const bool a_first : {true, false}) {
    SCOPED_TRACE(a_first ? "Alpha sends first" : "Beta sends first");
    const std::string path = a_first ? "notes/a-first.txt" : "notes/b-first.txt";
    a_->put(path, "the plan, first draft");
    settle();
    a_->put(path, "edited on Alpha");
    b_->put(path, "edited on Beta, differently");
    scan(*a_);
    scan(*b_);
    if (a_first) {
      ab_->send();
      ba_->send();
    } else {
      ba_->send();
      ab_->send();
    }
    settle();
    const auto row_of = [&](const Device& d) {
      for (const FileRow& r : d.rows())
        if (r.rec.path == path) return r.rec;
      ADD_FAILURE() << "no row for " << path;
      return FileRec{};
    };
    const FileRec on_a = row_of(*a_), on_b = row_of(*b_);
    EXPECT_EQ(on_a.vv, on_b.vv);
    EXPECT_EQ(on_a.by, on_b.by);
    EXPECT_EQ(on_a.by, a_->read(path) == "edited on Alpha" ? kA : kB);
  }
}

TEST_F(TwoDevicesTest, ARemoteDeletionOfALocallyEditedFileKeepsIt) {
  for (int i = 0; i < 10; ++i) a_->put("other" + std::to_string(i), "x");
  a_->put("doc.txt", "v1");
  settle();
  fs::remove(a_->at("doc.txt"));
  EXPECT_EQ(scan(*a_).deleted, 1u);
  b_->put("doc.txt", "v2, edited on Beta while Alpha deleted it");
  const auto sent = ab_->send();  // Beta has not scanned its edit yet
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].deleted);
  EXPECT_EQ(b_->read("doc.txt"), "v2, edited on Beta while Alpha deleted it");
  settle();
  EXPECT_EQ(a_->read("doc.txt"), "v2, edited on Beta while Alpha deleted it");
  EXPECT_EQ(live(*a_), live(*b_));
}

TEST_F(TwoDevicesTest, HeldDeletionsConfirmedSpreadWithoutBeingHeldAgain) {
  for (int i = 0; i < 20; ++i) a_->put("f" + std::to_string(i), "file " + std::to_string(i));
  settle();
  for (int i = 0; i < 6; ++i) fs::remove(a_->at("f" + std::to_string(i)));
  const ScanSummary s = scan(*a_);
  EXPECT_EQ(s.held, 6u);
  EXPECT_EQ(s.deleted, 0u);
  EXPECT_EQ(a_->held().size(), 6u);
  EXPECT_TRUE(ab_->send().empty());  // nothing announced while held
  EXPECT_EQ(b_->disk().size(), 20u);

  EXPECT_EQ(*resolve_held_deletion(*a_->engine, a_->app), 6u);
  ab_->send();
  EXPECT_TRUE(b_->held().empty());
  EXPECT_EQ(b_->disk().size(), 14u);
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(b_->exists("f" + std::to_string(i)));
  settle();
  EXPECT_EQ(live(*a_), live(*b_));
}

TEST_F(TwoDevicesTest, HeldDeletionsRejectedComeBack) {
  for (int i = 0; i < 20; ++i) a_->put("f" + std::to_string(i), random_bytes(1000 + i, i));
  settle();
  for (int i = 0; i < 6; ++i) fs::remove(a_->at("f" + std::to_string(i)));
  EXPECT_EQ(scan(*a_).held, 6u);
  // The purge keeps the chunks of the held files: their rows still name them.
  ASSERT_TRUE(purge_trash(*a_->engine));
  EXPECT_EQ(*reject_held_deletions(*a_->engine, a_->app), 6u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(a_->read("f" + std::to_string(i)), random_bytes(1000 + i, i)) << i;
  EXPECT_TRUE(a_->held().empty());
  settle();
  EXPECT_EQ(a_->disk(), b_->disk());
  EXPECT_EQ(b_->disk().size(), 20u);
}

TEST_F(TwoDevicesTest, RestoreFromTheTrashGivesTheExactOldBytes) {
  const std::string v1 = random_bytes(3 * 1024 * 1024 + 17, 7);  // several chunks
  a_->put("big.bin", v1);
  settle();
  b_->put("big.bin", "small replacement");
  settle();
  ASSERT_EQ(a_->read("big.bin"), "small replacement");
  std::optional<TrashEntry> old;
  for (const auto& t : a_->trash("big.bin"))
    if (t.sha == a_->record_for("x", v1, {}, kA).sha) old = t;
  ASSERT_TRUE(old);
  ASSERT_TRUE(purge_trash(*a_->engine));  // the trashed version's chunks stay
  auto restored = engine_restore_from_trash(*a_->engine, old->id, std::nullopt);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_NE(restored->path, "big.bin");  // the current file is kept
  EXPECT_EQ(a_->read(restored->path), v1);
  settle();
  EXPECT_EQ(b_->read(restored->path), v1);
  EXPECT_EQ(b_->read("big.bin"), "small replacement");
}

TEST_F(TwoDevicesTest, APurgeKeepsTheChunksOfPendingRecords) {
  const std::string content = random_bytes(4 * 1024 * 1024, 11);
  a_->put("big.bin", content);
  scan(*a_);
  auto recs = a_->records_since(ab_->since);
  ASSERT_EQ(recs.size(), 1u);
  ASSERT_GE(recs[0].chunks.size(), 2u);
  // Only the first chunk reaches Beta before its records.
  FileRec first_chunk;
  first_chunk.chunks = {recs[0].chunks[0]};
  ab_->copy_chunks({first_chunk});
  ASSERT_TRUE(engine_ingest_remote_records(*b_->engine, kA, recs));
  ASSERT_EQ(b_->pending().size(), 1u);
  ASSERT_TRUE(purge_trash(*b_->engine));
  EXPECT_TRUE(store_has_chunk(b_->engine->store(), recs[0].chunks[0].id));
  ab_->copy_chunks(recs);
  EXPECT_EQ(*engine_apply_pending(*b_->engine), 1u);
  EXPECT_EQ(b_->read("big.bin"), content);
}

}  // namespace
}  // namespace zu::sync
