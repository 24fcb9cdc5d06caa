/*
 * Checks the removal of conflict copies whose content the original file already holds. Each test
 * writes a file, records it so that a row exists, makes copies through copy_of and names the
 * original as a changed path. The outcome is then read from the row, the trash and the disk. Order
 * matters: put changes just the disk, so a test that wants row and file to disagree writes or
 * removes the file after recording it.
 */
#include <gtest/gtest.h>

#include "folder_fixture.hpp"
#include "zu/sync/engine/conflict.hpp"
#include "zu/sync/engine/scan.hpp"

namespace zu::sync {
namespace {

using namespace zu::sync::testing;

constexpr std::int64_t kMarch2 = 1'772'442'300'000;  // 2026-03-02 09:05 UTC

class CopiesTest : public FolderTest {
 protected:
  // A conflict copy of path written and recorded as an ordinary file.
  std::string copy_of(const std::string& path, const std::string& content, const std::string& device,
                      unsigned n = 1) {
    // The content's hash goes into the name, so two copies with the same path, device and time but
    // different content do not overwrite each other.
    const std::string name = conflict_copy_name(path, device, kMarch2, sha_hex(content), n);
    put(name, content);
    EXPECT_EQ(record(name), RecordOutcome::Recorded);
    return name;
  }
  // A failed assertion leaves just this helper; the calling test still goes on to its own checks.
  void cleanup(const std::vector<std::string>& changed) {
    auto st = engine_remove_redundant_copies(*engine_, app_, changed);
    ASSERT_TRUE(st) << st.error().text();
  }
  // A removal counts when all its traces agree: the row is a deletion made by this device with no
  // flags, the file is gone, and the trash holds exactly one entry with this reason. A delete that
  // bypassed the trash would fail here.
  bool removed_as_cleanup(const std::string& name) {
    const auto r = row(name);
    if (!r || !r->rec.deleted || fs::exists(app_dir() / name)) return false;
    const auto t = trash(name);
    return t.size() == 1 && t[0].reason == "conflict_cleanup" && r->rec.by == kMe && r->rec.flags == 0;
  }
};

TEST_F(CopiesTest, CopiesHoldingTheFilesContentAreRemoved) {
  put("notes/plan.txt", "winner");
  record("notes/plan.txt");
  const std::string same_laptop = copy_of("notes/plan.txt", "winner", "Laptop");
  const std::string same_phone = copy_of("notes/plan.txt", "winner", "Phone", 2);
  // Same path, device and time as same_laptop, so content is what must save this copy.
  const std::string other = copy_of("notes/plan.txt", "the losing text", "Laptop");
  // Names that only look alike: another extension, another folder, a longer stem.
  const std::string other_ext = "notes/plan (Zu Sync Laptop 2026-03-02 090500).md";
  const std::string other_dir = "other/plan (Zu Sync Laptop 2026-03-02 090500).txt";
  const std::string longer = "notes/planned (Zu Sync Laptop 2026-03-02 090500).txt";
  // All three hold the winner's content, so nothing but their names can keep them from being
  // removed.
  for (const auto& p : {other_ext, other_dir, longer}) {
    put(p, "winner");
    record(p);
  }
  // Subscribed before the cleanup, since a later subscriber would miss an event sent during it.
  auto events = engine_->events().subscribe();
  cleanup({"notes/plan.txt"});
  EXPECT_TRUE(removed_as_cleanup(same_laptop));
  EXPECT_TRUE(removed_as_cleanup(same_phone));
  EXPECT_EQ(read(app_dir() / other), "the losing text");
  for (const auto& p : {other, other_ext, other_dir, longer}) {
    EXPECT_FALSE(row(p)->rec.deleted) << p;
    EXPECT_TRUE(fs::exists(app_dir() / p)) << p;
  }
  EXPECT_EQ(read(app_dir() / "notes/plan.txt"), "winner");
  EXPECT_TRUE(drain(events).empty());  // the caller announces
}

TEST_F(CopiesTest, EditedCopyStaysAndMissingCopyIsRecordedGone) {
  put("a.txt", "same");
  record("a.txt");
  const std::string edited = copy_of("a.txt", "same", "Laptop");
  const std::string missing = copy_of("a.txt", "same", "Phone");
  put(edited, "the user changed the copy");  // not scanned yet: the row still says "same"
  fs::remove(app_dir() / missing);
  cleanup({"a.txt"});
  EXPECT_EQ(read(app_dir() / edited), "the user changed the copy");
  EXPECT_FALSE(row(edited)->rec.deleted);
  // The trash entry is expected even though the file was already gone from disk.
  EXPECT_TRUE(removed_as_cleanup(missing));
}

TEST_F(CopiesTest, NothingHappensForCopiesDeletionsAndUnknownPaths) {
  put("a.txt", "same");
  record("a.txt");
  const std::string copy = copy_of("a.txt", "same", "Laptop");
  // A changed path that is itself a copy never triggers the removal.
  cleanup({copy, "no-such-file.txt", "../escape.txt"});
  EXPECT_FALSE(row(copy)->rec.deleted);
  // Nor does a path whose row is a deletion.
  {
    const FileRec live = row("a.txt")->rec;
    auto g = engine_->lock_db();
    ASSERT_TRUE(record_local_deletion(*engine_, g.db, live, 0, "deleted_here"));
  }
  cleanup({"a.txt"});
  EXPECT_FALSE(row(copy)->rec.deleted);
  EXPECT_TRUE(fs::exists(app_dir() / copy));
}

TEST_F(CopiesTest, CopiesInSubFoldersWithTwoDots) {
  put("deep/archive.tar.gz", "packed");
  record("deep/archive.tar.gz");
  const std::string copy = copy_of("deep/archive.tar.gz", "packed", "Laptop");
  // Searching backwards from position 0 makes this a starts-with test. The label goes before the
  // last dot, giving "archive.tar (...).gz".
  EXPECT_EQ(copy.rfind("deep/archive.tar (Zu Sync Laptop ", 0), 0u) << copy;
  cleanup({"deep/archive.tar.gz"});
  EXPECT_TRUE(removed_as_cleanup(copy));
}

TEST_F(CopiesTest, CopiesWithShortenedNamesAreFoundToo) {
  // Copy names of these are cut to 255 bytes: the stem, or the extension.
  const std::string long_stem = "deep/" + std::string(240, 'r') + ".txt";
  // The two file names take 244 and 242 bytes, which leaves 11 and 13 of the 255 for a label that
  // needs more.
  const std::string long_ext = "x." + std::string(240, 'e');
  for (const std::string& path : {long_stem, long_ext}) {
    SCOPED_TRACE(path);
    put(path, "the content");
    record(path);
    const std::string same = copy_of(path, "the content", "Laptop");
    const std::string other = copy_of(path, "edited elsewhere", "Phone");
    ASSERT_EQ(fs::path(same).filename().string().size(), 255u);
    cleanup({path});
    EXPECT_TRUE(removed_as_cleanup(same));
    EXPECT_FALSE(row(other)->rec.deleted);
    EXPECT_EQ(read(app_dir() / other), "edited elsewhere");
  }
}

}  // namespace
}  // namespace zu::sync
