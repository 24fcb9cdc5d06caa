// The scan on the pool its engine was given: files read a batch ahead by pool
// tasks, a large file's run pipelined on the same pool, with the scan itself
// called from outside the pool or from one of its threads. A pool of one
// thread that runs the scan has no thread left but that one.
#include <gtest/gtest.h>

#include "folder_fixture.hpp"
#include "zu/sync/engine/scan.hpp"
#include "zu/testing/executor.hpp"

namespace zu::sync {
namespace {

using namespace zu::sync::testing;

// Content of its own for each file, so no two share a chunk.
std::string content_of(int i, std::size_t size) {
  std::string s;
  s.reserve(size);
  std::uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(i + 1);
  while (s.size() < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s.push_back(static_cast<char>(x));
  }
  return s;
}

class ScanPoolTest : public FolderTest {};

TEST_F(ScanPoolTest, FilesOfEverySizeAreRecordedOnPoolsOfOneAndSeveralThreads) {
  // More files than a batch, so a batch is read ahead while one is written
  // (most of them empty: a chunk costs a flush), and one file large enough
  // for the pipelined path.
  std::map<std::string, std::string> files;
  for (int i = 0; i < 260; ++i) files["small/f" + std::to_string(i)] = i % 15 == 0 ? content_of(i, 100 + i) : "";
  files["large.bin"] = content_of(1000, 9u * 1024 * 1024);
  for (const auto& [rel, content] : files) put(rel, content);

  BlockingPool one(1);
  struct Case {
    const char* what;
    BlockingPool* pool;
    bool from_the_pool;
  };
  const Case cases[] = {
      {"pool of four, called from outside", &::zu::testing::test_pool(), false},
      {"pool of one, called from its thread", &one, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pool_ = c.pool;
    fs::remove_all(base_ / "data");
    fs::create_directories(base_ / "data");
    reset_engine();
    auto scan = [&] { return engine_scan_folder(*engine_, app_); };
    const Result<ScanSummary> summary =
        c.from_the_pool ? ::zu::testing::result_on(*c.pool, scan, "a scan on its pool's only thread") : scan();
    ASSERT_TRUE(summary) << summary.error().text();
    EXPECT_EQ(summary->new_files, files.size());
    EXPECT_EQ(summary->unstable, 0u);
    for (const auto& [rel, content] : files) {
      const auto r = row(rel);
      ASSERT_TRUE(r) << rel;
      EXPECT_EQ(r->rec.sha, sha_hex(content)) << rel;
      EXPECT_EQ(r->rec.size, content.size()) << rel;
    }
    EXPECT_GE(row("large.bin")->rec.chunks.size(), 3u);
  }
}

}  // namespace
}  // namespace zu::sync
