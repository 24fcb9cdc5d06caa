// The folder-sync status record's exact JSON form and the log text of each
// folder problem; the folder watcher on a real folder.
#include "zu/pass/shell/sync_status.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "zu/files.hpp"
#include "zu/pass/shell/folder_watcher.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::pass {
namespace {

// Compares the status record's JSON and the problem texts with exact strings, so key order, nulls
// and escapes all count, and then runs the folder watcher on a temporary folder. The watcher's
// callback stores its results in a Seen under a lock and wakes the test thread, which waits there
// for a file name before it checks what was reported.
TEST(SyncStatusJson, EmptyRecord) {
  EXPECT_EQ(json::write(sync_status_to_json(SyncStatus{})),
            R"({"state":"","folder":null,"lastOk":null,"problem":null,"last":null,"devices":[]})");
}

TEST(SyncStatusJson, FullRecordInDeclaredOrder) {
  SyncStatus st;
  st.state = "warn";
  st.folder = "/f";
  st.last_ok = 1700000000000;
  st.problem = VaultFileProblem::unreachable("permission denied");
  VaultLoadResult r;
  r.changed_local = true;
  r.wrote_main = true;
  r.rollback = true;
  r.rollback_devices = {"d2"};
  r.conflict_copies = {"c1"};
  r.ignored_files = {"zupass-vault x.zupass"};
  // The expected JSON has no key for this field, so the content of a damaged file must not reach
  // the record. The fields left unset here, deletedFiles and headerChanged, are still written, as
  // an empty list and false.
  r.damaged_main = "bytes that never show";
  st.last = r;
  // A time of -1 is written as the number it is, not turned into null.
  st.devices = {{"d1", "Laptop", 5, true}, {"d2", "Phone", -1, false}};
  EXPECT_EQ(json::write(sync_status_to_json(st)),
            R"({"state":"warn","folder":"/f","lastOk":1700000000000,)"
            R"("problem":{"kind":"unreachable","detail":"permission denied"},)"
            R"("last":{"changedLocal":true,"wroteMain":true,"rollback":true,"rollbackDevices":["d2"],)"
            R"("conflictCopies":["c1"],"deletedFiles":[],"ignoredFiles":["zupass-vault x.zupass"],"headerChanged":false},)"
            R"("devices":[{"id":"d1","name":"Laptop","at":5,"this":true},{"id":"d2","name":"Phone","at":-1,"this":false}]})");
}

TEST(SyncStatusJson, ProblemTexts) {
  struct Case {
    VaultFileProblem problem;
    const char* text;
  };
  const Case cases[] = {
      {VaultFileProblem::damaged(), "Damaged"},
      {VaultFileProblem::newer_version(), "NewerVersion"},
      {VaultFileProblem::unreachable("entity not found"), R"(Unreachable { detail: "entity not found" })"},
      {VaultFileProblem::different_vault("v\"1\n"), R"(DifferentVault { vault_id: "v\"1\n" })"},
      {VaultFileProblem::unreachable(std::string("a\\b\x01", 4)), R"(Unreachable { detail: "a\\b\u{1}" })"},
  };
  for (const auto& c : cases) EXPECT_EQ(vault_file_problem_text(c.problem), c.text);
}

// Events of one watcher, collected for the test thread.
struct Seen {
  // Guards results; the callback and the test thread both take it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<FolderWatchResult> results;
  // Searches all results so far on every wake, so an event that came before the call counts too.
  // Failed results and those without a path are passed over, and after 60 seconds without a match
  // it returns false.
  bool wait_for_name(const std::string& name) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& r : results)
        if (r && !r->paths.empty() && r->paths[0].filename() == name) return true;
      return false;
    });
  }
};

TEST(FolderWatcher, ReportsChangesOfTheFolderOnly) {
  testing::TempDir dir("watch");
  std::filesystem::create_directories(dir / "sub");
  Seen seen;
  // The callback refers to seen, which is declared before the watcher and so outlives it.
  auto w = FolderWatcher::create([&](const FolderWatchResult& r) {
    std::lock_guard lock(seen.mu);
    seen.results.push_back(r);
    seen.cv.notify_all();
  });
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->watch(dir.path()));
  // The inner file is written first, so a report about it, if there were one, should already be in
  // the list when the vault file's arrives.
  ASSERT_TRUE(write_file_atomic(dir / "sub" / "inner.zupass", "x"));
  ASSERT_TRUE(write_file_atomic(dir / "zupass-vault.zupass", "x"));
  ASSERT_TRUE(seen.wait_for_name("zupass-vault.zupass"));
  // The watcher is still running and may add results during the loop. Being declared last, the
  // lock is released before the watcher is destroyed.
  std::lock_guard lock(seen.mu);
  for (const auto& r : seen.results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, FolderEvent::Kind::Change);
    EXPECT_NE(r->paths[0].filename(), "inner.zupass");
    EXPECT_EQ(r->paths[0].parent_path(), dir.path());
  }
}

TEST(FolderWatcher, MissingFolderCannotBeWatched) {
  testing::TempDir dir("watch");
  auto w = FolderWatcher::create([](const FolderWatchResult&) {});
  ASSERT_TRUE(w);
  EXPECT_FALSE((*w)->watch(dir / "missing"));
  // A path that exists but is a plain file is refused like a missing one.
  ASSERT_TRUE(write_file_atomic(dir / "file", "x"));
  EXPECT_FALSE((*w)->watch(dir / "file"));
}

}  // namespace
}  // namespace zu::pass
