/*
 * Exercises the engine's handling of single files: recording local content as versioned rows,
 * writing conflict copies, choosing free names and recovering side files after a crash. Most tests
 * put bytes on disk, call one engine function, and compare the row, the trash and the folder with
 * what they expect. Versions of another device come from foreign, whose content the engine can
 * assemble as if it had been received. Writing a file never updates its row by itself, and several
 * tests use that gap between put and record. Direct database reads hold the lock for a short
 * block.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "zu/sync/engine/apps.hpp"
#include "zu/sync/engine/conflict.hpp"
#include "zu/sync/engine/fsops.hpp"
#include "zu/sync/engine/local_files.hpp"
#include "zu/sync/store/held_rows.hpp"
#include "folder_fixture.hpp"

namespace zu::sync {
namespace {

namespace fs = std::filesystem;

using testing::kMe;
using testing::kOther;

// A real engine over a fresh data folder and sync root.
class EngineTest : public testing::FolderTest {};

TEST_F(EngineTest, WithoutAGroupJobsFailWithNoGroup) {
  engine_.reset();
  auto e = make_engine(std::nullopt);
  ASSERT_FALSE(engine_group_keys(*e));
  EXPECT_EQ(engine_group_keys(*e).error().message(), "no_group");
  EXPECT_EQ(engine_group_keyring(*e).error().message(), "no_group");
  // No trash entry 1 was made, yet the error is about the group and not "not_found": the missing
  // keys are reported first.
  EXPECT_EQ(engine_read_trash_content(*e, 1).error().message(), "no_group");
  // Keys can be handed to an engine that is already running; the same object then answers without
  // being rebuilt.
  e->set_group_keys(keyring_to_group_keys(new_group_keys()));
  EXPECT_TRUE(engine_group_keys(*e));
}

TEST_F(EngineTest, DeviceNamesAndFolderErrors) {
  EXPECT_EQ(engine_device_label(*engine_), "Office PC");  // not among the members
  GroupNames names;
  names.members[kMe] = "Desk";
  names.members[kOther] = "Laptop";
  names.removed["devcccc"] = "Old phone";
  engine_->set_group_names(names);
  EXPECT_EQ(engine_device_label(*engine_), "Desk");
  // Names of other devices are looked up among the members, then among the removed ones, and the
  // bare id is the last resort, so a version by a device that has left still gets a readable name.
  EXPECT_EQ(group_device_name(*engine_, kOther), "Laptop");
  EXPECT_EQ(group_device_name(*engine_, "devcccc"), "Old phone");
  EXPECT_EQ(group_device_name(*engine_, "devdddd"), "devdddd");
  names.members[kMe] = "";
  engine_->set_group_names(names);
  EXPECT_EQ(engine_device_label(*engine_), "Office PC");

  EXPECT_FALSE(engine_->folder_error("pass"));
  engine_set_folder_error(*engine_, "pass", "disk_full");
  // A folder keeps one error, so this replaces "disk_full" instead of adding to it.
  engine_set_folder_error(*engine_, "pass", "scan:permission");
  engine_set_folder_error(*engine_, "test", "error");
  EXPECT_EQ(engine_->folder_error("pass"), "scan:permission");
  engine_set_folder_error(*engine_, "pass", std::nullopt);
  EXPECT_FALSE(engine_->folder_error("pass"));
  // Clearing "pass" leaves the error of "test" in place: errors are kept by folder.
  EXPECT_EQ(engine_->folder_errors().size(), 1u);
}

TEST_F(EngineTest, EmitWithAndWithoutSubscribers) {
  engine_emit(*engine_, Event{Event::Index{}});  // dropped, no error
  auto r = engine_->events().subscribe();
  engine_emit(*engine_, Event{Event::Held{"test", 3, "local"}});
  auto got = r.try_recv();
  // The first event received is Held, so the Index event sent before subscribing was not kept for
  // later subscribers.
  ASSERT_EQ(got.kind, EventBroadcast::Received::Kind::Event);
  EXPECT_EQ(std::get<Event::Held>(got.event.v).count, 3u);
}

TEST_F(EngineTest, RecordNewUnchangedAndChanged) {
  put("notes/a.txt", "first version");
  EXPECT_EQ(record("notes/a.txt"), RecordOutcome::Recorded);
  auto r1 = row("notes/a.txt");
  ASSERT_TRUE(r1 && r1->local);
  EXPECT_EQ(r1->rec.sha, sha_hex("first version"));
  EXPECT_EQ(r1->rec.by, kMe);
  EXPECT_EQ(r1->rec.size, 13u);
  ASSERT_EQ(r1->rec.chunks.size(), 1u);
  // The id is computed from the plain bytes with the group's keyring. The length 13 leaves out the
  // literal's closing zero byte, which is not in the file.
  EXPECT_EQ(r1->rec.chunks[0].id, chunk_id(ring_, std::span(reinterpret_cast<const std::uint8_t*>("first version"), 13)));
  EXPECT_TRUE(store_has_chunk(engine_->store(), r1->rec.chunks[0].id));
  const std::uint64_t c1 = r1->rec.vv.at(kMe);
  // The counter is the earlier of the two sequence numbers the version took.
  EXPECT_EQ(static_cast<std::int64_t>(c1) + 1, r1->rec.seq);

  // Same content written again: a new inode, the row only learns it.
  const std::string p = put("notes/a.txt.new", "first version");
  // Renaming a second file over the first guarantees another inode, as both exist at once; writing
  // in place would have kept the old one.
  fs::rename(p, app_dir() / "notes/a.txt");
  EXPECT_EQ(record("notes/a.txt"), RecordOutcome::Unchanged);
  auto r2 = row("notes/a.txt");
  // An unchanged sequence number means no new version: peers that ask for rows after it are not
  // sent the file again.
  EXPECT_EQ(r2->rec.seq, r1->rec.seq);
  EXPECT_NE(r2->local->ino, r1->local->ino);

  put("notes/a.txt", "second version, longer");
  EXPECT_EQ(record("notes/a.txt"), RecordOutcome::Recorded);
  auto r3 = row("notes/a.txt");
  EXPECT_EQ(r3->rec.sha, sha_hex("second version, longer"));
  EXPECT_GT(r3->rec.vv.at(kMe), c1);
  // The new counter does not fall behind the sequence the previous version reached. If that
  // version had counter 5 and sequence 6, this one has at least 6.
  EXPECT_GE(static_cast<std::int64_t>(r3->rec.vv.at(kMe)), r2->rec.seq);
  std::vector<TrashEntry> trash;
  {
    auto g = engine_->lock_db();
    trash = *db_list_trash(g.db, std::string_view("test"), std::string_view("notes/a.txt"));
  }
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash[0].reason, "older");
  EXPECT_EQ(trash[0].sha, sha_hex("first version"));
  // The file on disk already holds the second version, so these bytes can come only from what was
  // stored when the first one was recorded.
  auto old = engine_read_trash_content(*engine_, trash[0].id);
  ASSERT_TRUE(old) << old.error().text();
  EXPECT_EQ(std::string(old->begin(), old->end()), "first version");
  EXPECT_EQ(engine_read_trash_content(*engine_, 9999).error().message(), "not_found");

  // What was stored assembles back into the same bytes.
  auto side = engine_write_verified_temp(*engine_, ring_, app_dir().string(), r3->rec);
  ASSERT_TRUE(side) << side.error().text();
  EXPECT_EQ(read(*side), "second version, longer");
}

TEST_F(EngineTest, EmptyFileAndDeletionBase) {
  put("empty", "");
  EXPECT_EQ(record("empty"), RecordOutcome::Recorded);
  EXPECT_TRUE(row("empty")->rec.chunks.empty());
  EXPECT_EQ(row("empty")->rec.sha, sha_hex(""));

  FileRec tomb;
  tomb.folder = app_.id;
  tomb.path = "back.txt";
  tomb.deleted = true;
  // The deletion carries counters of both devices, so the file that comes back must build on both
  // to count as its successor.
  tomb.vv = {{kOther, 40}, {kMe, 2}};
  tomb.by = kOther;
  {
    auto g = engine_->lock_db();
    // No local file state is given, because a deletion has no file on disk.
    ASSERT_TRUE(db_put_file(g.db, tomb, std::nullopt));
  }
  put("back.txt", "restored");
  EXPECT_EQ(record("back.txt"), RecordOutcome::Recorded);
  const auto r = row("back.txt");
  // The new version keeps 40 for the other device and raises this device's counter above 2, so it
  // is newer in every respect. Starting from an empty vector would lose the 40, and the restored
  // file would be in conflict with its own deletion.
  EXPECT_EQ(vv_compare(r->rec.vv, tomb.vv), kVvFirstNewer);
  EXPECT_EQ(r->rec.vv.at(kOther), 40u);
  std::vector<TrashEntry> trash;
  {
    auto g = engine_->lock_db();
    trash = *db_list_trash(g.db, std::nullopt, std::nullopt);
  }
  EXPECT_TRUE(trash.empty());  // a deletion row is not trashed
}

TEST_F(EngineTest, StableRecordSkipsWhatIsKnown) {
  // Not regular files, nothing there, or a file behind a linked folder:
  // success without a row.
  fs::create_directories(app_dir() / "dir");
  fs::create_symlink(put("target", "x"), app_dir() / "link");
  fs::create_directories(base_ / "outside-folder");
  std::ofstream(base_ / "outside-folder" / "inner.txt") << "not this folder's";
  // inner.txt is a regular file when reached through this link, so checking the last path
  // component alone would record content from outside the folder.
  fs::create_directory_symlink(base_ / "outside-folder", app_dir() / "linked");
  for (const char* rel : {"dir", "link", "missing", "linked/inner.txt", "missing-folder/x.txt"}) {
    EXPECT_TRUE(engine_record_local_file_stable(*engine_, ring_, app_, rel)) << rel;
    EXPECT_FALSE(row(rel)) << rel;
  }
  put("s.txt", "stable");
  ASSERT_TRUE(engine_record_local_file_stable(*engine_, ring_, app_, "s.txt"));
  const auto first = row("s.txt");
  ASSERT_TRUE(first);
  ASSERT_TRUE(engine_record_local_file_stable(*engine_, ring_, app_, "s.txt"));
  // The second call finds nothing new and must not use up a version.
  EXPECT_EQ(row("s.txt")->rec.seq, first->rec.seq);
  // The length changes too, from 6 to 8 bytes, so the two states differ even if both writes get
  // the same timestamp.
  put("s.txt", "changed!");
  ASSERT_TRUE(engine_record_local_file_stable(*engine_, ring_, app_, "s.txt"));
  EXPECT_EQ(row("s.txt")->rec.sha, sha_hex("changed!"));
}

// The caller holds the database lock and passes the connection in. The base vector is optional:
// with one, its other entries are carried over; with null, the result holds this device alone.
TEST_F(EngineTest, VvBumpTakesTheLargerCounter) {
  auto g = engine_->lock_db();
  VersionVector high{{kMe, 1'000'000}, {kOther, 1}};
  auto v = *vv_bump_local(*engine_, g.db, &high);
  // A fresh database's sequence is far below 1,000,000, so taking the counter from there would
  // make the new version look older than its base. One more than the base wins instead.
  EXPECT_EQ(v.at(kMe), 1'000'001u);
  EXPECT_EQ(v.at(kOther), 1u);
  auto fresh = *vv_bump_local(*engine_, g.db, nullptr);
  EXPECT_EQ(fresh.size(), 1u);
  // Just a lower bound is checked, since the exact value depends on how far the sequence has
  // moved.
  EXPECT_GE(fresh.at(kMe), 1u);
}

TEST_F(EngineTest, ConflictCopyOfAnotherDevicesVersion) {
  put("notes/plan.txt", "mine");
  record("notes/plan.txt");
  // 2026-03-02 09:05:07 UTC
  const FileRec loser = foreign("notes/plan.txt", "theirs", 1772442307000);
  auto name = engine_write_conflict_copy(*engine_, ring_, app_, loser);
  ASSERT_TRUE(name) << name.error().text();
  // The outer result tells of an error, the inner one whether a copy was written at all.
  ASSERT_TRUE(name->has_value());
  // The name is made from the loser's own time and the first six digits of its hash, not from the
  // current time, so handling the same loser twice arrives at the same name.
  const std::string expected = "notes/plan (Zu Sync Laptop 2026-03-02 090507 " + loser.sha.substr(0, 6) + ").txt";
  EXPECT_EQ(**name, expected);
  EXPECT_EQ(read(app_dir() / expected), "theirs");
  const auto copy = row(expected);
  ASSERT_TRUE(copy && copy->local);
  // The copy is a new file of this device, although its content came from another one. It reuses
  // the loser's chunks and has a version vector with this device's counter.
  EXPECT_EQ(copy->rec.by, kMe);
  EXPECT_EQ(copy->rec.sha, loser.sha);
  EXPECT_EQ(copy->rec.chunks, loser.chunks);
  EXPECT_TRUE(copy->rec.vv.contains(kMe));
  // The same losing content again: the copy exists, nothing more is written.
  auto again = engine_write_conflict_copy(*engine_, ring_, app_, loser);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
  // A loser whose content the file already holds needs no copy.
  FileRec same = foreign("notes/plan.txt", "mine", 5);
  auto none = engine_write_conflict_copy(*engine_, ring_, app_, same);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  std::size_t files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(app_dir() / "notes")) ++files;
  // The two files are plan.txt and the one copy.
  EXPECT_EQ(files, 2u);  // no side file left behind
}

TEST_F(EngineTest, PeerPathsAreCheckedBeforeUse) {
  // The cases are a climb out of the folder, an absolute path, an empty component, a climb hidden
  // in mid-path, and a name starting with a dot.
  for (const char* bad : {"../escape.txt", "/etc/passwd", "a//b", "a/../../b", ".hidden"}) {
    FileRec loser = foreign("x.txt", "theirs", 0);
    // The record is built with a valid path and changed afterwards, so the path is the one thing
    // wrong with it.
    loser.path = bad;
    auto r = engine_write_conflict_copy(*engine_, ring_, app_, loser);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), kBadPath) << bad;
    EXPECT_FALSE(engine_conflict_free_name(*engine_, app_, bad, "pc", 0, "ab"));
  }
  EXPECT_FALSE(fs::exists(base_ / "root" / "escape (Zu Sync Laptop 1970-01-01 000000"));
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::recursive_directory_iterator(base_ / "root")) ++entries;
  // Counting everything below the root catches a stray file whatever its name, inside the app
  // folder or beside it.
  EXPECT_EQ(entries, 1u);  // only the app folder
}

TEST_F(EngineTest, ConflictFreeNameCountsPastTakenNames) {
  const std::string sha = sha_hex("x");
  const std::string first = conflict_copy_name("f.txt", "Laptop", 0, sha, 1);
  // This file is never recorded, so the name counts as taken because of the disk, not because of a
  // row.
  put(first, "a file with no row");
  auto n = engine_conflict_free_name(*engine_, app_, "f.txt", "Laptop", 0, sha);
  ASSERT_TRUE(n && n->has_value());
  EXPECT_EQ(**n, conflict_copy_name("f.txt", "Laptop", 0, sha, 2));
  // A live row with other content at the second name moves on to the third.
  put(**n, "other");
  record(**n);
  n = engine_conflict_free_name(*engine_, app_, "f.txt", "Laptop", 0, sha);
  // Number 1 is taken by the unrecorded file and number 2 by the recorded one, which leaves 3.
  EXPECT_EQ(**n, conflict_copy_name("f.txt", "Laptop", 0, sha, 3));
}

TEST_F(EngineTest, FreeNamePlacesBesideATakenTarget) {
  const std::string target = (app_dir() / "sub/doc.md").string();
  auto at = engine_make_parent(*engine_, app_, "sub/doc.md");
  ASSERT_TRUE(at) << at.error().text();
  auto side1 = engine_write_verified_temp_at(*engine_, ring_, *at, foreign("sub/doc.md", "one", 0));
  ASSERT_TRUE(side1);
  // The target does not exist yet, so the side file gets the plain name and the label goes unused.
  auto placed = engine_free_name(*engine_, *at, *side1, "sub/doc.md", "Office PC restored");
  ASSERT_TRUE(placed) << placed.error().text();
  EXPECT_EQ(placed->rel_path, "sub/doc.md");
  EXPECT_EQ(read(target), "one");
  EXPECT_EQ(placed->local.size, 3);

  auto side2 = engine_write_verified_temp_at(*engine_, ring_, *at, foreign("sub/doc.md", "two", 0));
  ASSERT_TRUE(side2);
  placed = engine_free_name(*engine_, *at, *side2, "sub/doc.md", "Office PC restored");
  ASSERT_TRUE(placed) << placed.error().text();
  // Spaces in the label become hyphens. The time in the name is not passed in by the test, so only
  // the parts around it are compared.
  EXPECT_TRUE(placed->rel_path.starts_with("sub/doc (Zu Sync Office-PC-restored ")) << placed->rel_path;
  EXPECT_TRUE(placed->rel_path.ends_with(").md"));
  EXPECT_EQ(read(app_dir() / placed->rel_path), "two");
  EXPECT_EQ(read(target), "one");
}

// A remote version is swapped in (the replaced file now sits in the
// ".zusync-tmp-" side file) and the process dies before the row is written.
TEST_F(EngineTest, SideFileFromAnInterruptedSwapIsRecovered) {
  put("doc.txt", "recorded");
  record("doc.txt");
  // The row and the stored chunks still describe "recorded", so after the swap the side file is
  // the only place that holds this edit.
  put("doc.txt", "edited after the last scan");  // never recorded
  const FileRec remote = foreign("doc.txt", "from the other device", 10);
  auto side = engine_write_verified_temp(*engine_, ring_, app_dir().string(), remote);
  ASSERT_TRUE(side);
  const std::string target = (app_dir() / "doc.txt").string();
  // The exchange swaps the two names in one step: doc.txt now holds the remote content and the
  // side path holds the user's edit. Deleting the side file as a leftover would lose that edit.
  auto swapped = rename_noreplace(*side, target, kRenameExchange);
  ASSERT_TRUE(swapped);
  if (*swapped != RenameResult::Done) GTEST_SKIP() << "no RENAME_EXCHANGE here";
  // -- crash here: the row still says "recorded".
  auto r = engine_recover_side_file(*engine_, ring_, app_, *side);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, SideFileRecovery::Recovered);
  EXPECT_FALSE(fs::exists(*side));
  std::vector<TrashEntry> trash;
  {
    auto g = engine_->lock_db();
    trash = *db_list_trash(g.db, std::string_view("test"), std::nullopt);
  }
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash[0].reason, "recovered");
  // The entry is named after the side file, as recovery is given that path and not doc.txt.
  EXPECT_EQ(trash[0].path, "(recuperado) " + fs::path(*side).filename().string());
  auto content = engine_read_trash_content(*engine_, trash[0].id);
  ASSERT_TRUE(content);
  EXPECT_EQ(std::string(content->begin(), content->end()), "edited after the last scan");
}

TEST_F(EngineTest, SideFileRecoveryTable) {
  put("known.txt", "known content");
  // The recorded row is what lets the first case below be dropped as already known.
  record("known.txt");
  // The kind matters as well as the content. "known content" in a Tmp file is removed, since a row
  // holds it, while the same bytes in an Old file go through recovery.
  struct Case {
    SideKind kind;
    std::string content;
    SideFileRecovery outcome;
  } cases[] = {
      {SideKind::Tmp, "known content", SideFileRecovery::Removed},  // a row holds it
      {SideKind::Tmp, "", SideFileRecovery::Removed},
      {SideKind::Tmp, "half-assembled or lost", SideFileRecovery::Recovered},
      {SideKind::Old, "known content", SideFileRecovery::Recovered},
      {SideKind::Del, "being deleted", SideFileRecovery::Recovered},
  };
  for (const auto& c : cases) {
    const std::string name = new_side_file_name(c.kind);
    const std::string path = put(name, c.content);
    auto r = engine_recover_side_file(*engine_, ring_, app_, path);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(*r, c.outcome) << name;
    // Whether removed or recovered, the side file must be gone, or the next run would handle it
    // again.
    EXPECT_FALSE(fs::exists(path)) << name;
  }
  const std::string plain = put("plain.txt", "not a side file");
  // A name that is not a side file's is left untouched, so a wrong path passed here does not cost
  // the user a file.
  EXPECT_EQ(*engine_recover_side_file(*engine_, ring_, app_, plain), SideFileRecovery::Left);
  EXPECT_TRUE(fs::exists(plain));
}

}  // namespace
}  // namespace zu::sync
