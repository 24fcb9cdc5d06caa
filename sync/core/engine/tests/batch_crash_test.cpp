// Group commits under a crash: a forked child scans a folder, or ingests a
// page of received records, and dies at the n-th step of its batch, for every
// n until it gets through. After each crash no row names a chunk that is
// missing or does not open, every target holds its old or its new bytes, and
// running the job again ends in the whole result.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_fixture.hpp"
#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "zu/sync/engine/apply.hpp"
#include "zu/sync/engine/jobs.hpp"
#include "zu/sync/engine/scan.hpp"
#include "zu/sync/store/chunk_batch.hpp"
#include "zu/sync/store/chunk_store.hpp"
#include "zu/testing/crash.hpp"

namespace zu::sync {
namespace {

// prefix, i and suffix appended piecewise: g++ 12 -O3 warns falsely
// (-Wrestrict) on "text" + std::to_string(i).
std::string numbered(std::string_view prefix, int i, std::string_view suffix = {}) {
  std::string s(prefix);
  s += std::to_string(i);
  s += suffix;
  return s;
}

using testing::Device;
using testing::kMe;
using testing::kOther;

class BatchCrashTest : public testing::OneDeviceTest {
 protected:
  BatchCrashTest() : OneDeviceTest("batch-crash") {}

  // Every chunk a row names (live rows and trash entries) is stored and opens.
  void expect_rows_name_good_chunks(const Device& d) {
    std::vector<std::pair<std::string, std::vector<ChunkRef>>> named;
    for (const FileRow& r : d.rows()) named.emplace_back(r.rec.path, r.rec.chunks);
    for (const TrashEntry& t : d.trash()) named.emplace_back("trash " + t.path, t.chunks);
    for (const auto& [what, chunks] : named)
      for (const ChunkRef& c : chunks) {
        auto sealed = store_read_chunk(d.engine->store(), c.id);
        ASSERT_TRUE(sealed) << what << ": " << sealed.error().text();
        EXPECT_TRUE(chunk_open(d.ring, c.id, *sealed)) << what << ": chunk " << c.id << " does not open";
      }
  }

  // Runs body in a child that dies at the n-th step its hooks report.
  template <class Hook>
  zu::testing::CrashResult crash_at(int n, const std::function<void(Device&)>& body) {
    return zu::testing::run_until_crash([&] {
      Device again(base_ / "me", kMe, "Office PC", keys_);
      int seen = 0;
      Hook hook([&](std::string_view) {
        if (++seen == n) zu::testing::crash_here();
      });
      body(again);
    });
  }
};

// Both hooks at once: the scan's steps are its chunk batch's.
struct ChunkSteps {
  explicit ChunkSteps(const std::function<void(std::string_view)>& f) : chunks(f) {}
  ScopedChunkBatchStepHook chunks;
};
struct PageSteps {
  explicit PageSteps(const std::function<void(std::string_view)>& f) : chunks(f), apply(f) {}
  ScopedChunkBatchStepHook chunks;
  ScopedApplyStepHook apply;
};

TEST_F(BatchCrashTest, ScanChunkBatchNeverLeavesARowWithoutItsChunk) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 6; ++i) files[numbered("d/f", i, ".txt")] = numbered("content ", i);
  files["d/same.txt"] = "content 0";  // one chunk for two files
  for (const auto& [rel, content] : files) me_->put(rel, content);
  me_.reset();

  int n = 1;
  for (;; ++n) {
    ASSERT_LT(n, 100) << "the scan never got through";
    const auto crash = crash_at<ChunkSteps>(n, [](Device& d) { (void)engine_scan_folder(*d.engine, d.app); });
    if (!crash.crashed()) {
      ASSERT_EQ(crash.end, zu::testing::CrashResult::End::Returned) << crash.describe();
      break;
    }
    Device after(base_ / "me", kMe, "Office PC", keys_);
    expect_rows_name_good_chunks(after);
    for (const auto& [rel, content] : files) EXPECT_EQ(after.read(rel), content) << "after step " << n;
  }
  EXPECT_GT(n, 4) << "the batch has steps to die at";
  Device after(base_ / "me", kMe, "Office PC", keys_);
  auto s = engine_scan_folder(*after.engine, after.app);
  ASSERT_TRUE(s) << s.error().text();
  for (const auto& [rel, content] : files) {
    const auto row = after.row(rel);
    ASSERT_TRUE(row && !row->rec.deleted) << rel;
    EXPECT_EQ(row->rec.sha, hex_encode(crypto::sha256(content))) << rel;
  }
  expect_rows_name_good_chunks(after);
}

// A reader of the scan that ends by an exception (here thrown from its
// chunk batch's step, once three chunks are written) never reports back, yet
// the files read before it are recorded: their chunks must be in place first.
TEST_F(BatchCrashTest, ScanReaderEndingAbnormallyLeavesNoRowWithoutItsChunk) {
  for (int i = 0; i < 8; ++i) me_->put(numbered("d/f", i, ".txt"), numbered("content ", i));
  {
    std::atomic<int> written{0};
    ScopedChunkBatchStepHook hook([&](std::string_view step) {
      if (step == "chunk-written" && ++written > 3) throw std::runtime_error("reader stopped");
    });
    (void)engine_scan_folder(*me_->engine, me_->app);
  }
  EXPECT_FALSE(me_->rows().empty()) << "the files read before the failure are recorded";
  expect_rows_name_good_chunks(*me_);
}

TEST_F(BatchCrashTest, ApplyPageKeepsOldOrNewBytesAtEveryStep) {
  // Three files replaced, two new, one deleted: a page of six records.
  std::map<std::string, std::pair<std::string, std::string>> change;  // path -> old, new
  std::vector<FileRec> page;
  for (int i = 0; i < 3; ++i) {
    const std::string rel = numbered("r", i, ".txt");
    me_->record(rel, numbered("old bytes ", i));
    VersionVector vv = me_->row(rel)->rec.vv;
    vv[kOther] = 1;
    page.push_back(me_->record_for(rel, numbered("new bytes ", i), vv, kOther));
    change[rel] = {numbered("old bytes ", i), numbered("new bytes ", i)};
  }
  for (int i = 0; i < 2; ++i) {
    const std::string rel = numbered("sub/n", i, ".txt");
    page.push_back(me_->record_for(rel, numbered("fresh ", i), {{kOther, 1}}, kOther));
    change[rel] = {"", numbered("fresh ", i)};
  }
  me_->record("gone.txt", "to be deleted");
  {
    FileRec del;
    del.folder = me_->app.id;
    del.path = "gone.txt";
    del.deleted = true;
    del.vv = me_->row("gone.txt")->rec.vv;
    del.vv[kOther] = 1;
    del.by = kOther;
    del.at = 1'700'000'000'000;
    page.push_back(del);
  }
  for (std::size_t i = 0; i < page.size(); ++i) page[i].seq = static_cast<std::int64_t>(i + 1);
  me_.reset();

  int n = 1;
  for (;; ++n) {
    ASSERT_LT(n, 200) << "the page never got through";
    const auto crash = crash_at<PageSteps>(
        n, [&](Device& d) { (void)engine_ingest_remote_records(*d.engine, kOther, page); });
    if (!crash.crashed()) {
      ASSERT_EQ(crash.end, zu::testing::CrashResult::End::Returned) << crash.describe();
      break;
    }
    Device after(base_ / "me", kMe, "Office PC", keys_);
    expect_rows_name_good_chunks(after);
    for (const auto& [rel, old_new] : change) {
      if (!after.exists(rel)) {
        EXPECT_TRUE(old_new.first.empty()) << rel << " lost at step " << n;
        continue;
      }
      const std::string now = after.read(rel);
      EXPECT_TRUE(now == old_new.first || now == old_new.second) << rel << " holds '" << now << "' at step " << n;
    }
    if (after.exists("gone.txt")) {
      EXPECT_EQ(after.read("gone.txt"), "to be deleted");
    }
  }
  EXPECT_GT(n, 6) << "the page has steps to die at";
  // Again after the crashes: the whole page, as a restarted device gets it.
  Device after(base_ / "me", kMe, "Office PC", keys_);
  auto s = engine_scan_folder(*after.engine, after.app);
  ASSERT_TRUE(s) << s.error().text();
  auto r = engine_ingest_remote_records(*after.engine, kOther, page);
  ASSERT_TRUE(r) << r.error().text();
  for (const auto& [rel, old_new] : change) EXPECT_EQ(after.read(rel), old_new.second) << rel;
  EXPECT_FALSE(after.exists("gone.txt"));
  expect_rows_name_good_chunks(after);
}

}  // namespace
}  // namespace zu::sync
