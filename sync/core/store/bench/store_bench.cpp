// state.db speed on a real file: file-row upserts, and db_files_since paging
// and the folder digest over 100,000 rows.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "zu/sync/store/file_rows.hpp"
#include "zu/sync/store/transaction.hpp"
#include "zu/testing/bench.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::sync {
namespace {

// Every field follows from i, so the same i rebuilds the same record: i = 100 gives
// dir/3/file-100.bin with counter 101. The + 1 keeps the counter above 0, which in a version
// vector means no entry.
FileRec bench_rec(std::string folder, std::int64_t i) {
  FileRec r;
  r.folder = std::move(folder);
  r.path = "dir/" + std::to_string(i % 97) + "/file-" + std::to_string(i) + ".bin";
  r.size = 1 << 20;
  r.sha = std::string(64, 'a');
  r.chunks = {{std::string(64, 'b'), 1 << 20}};
  r.vv = {{"DEVICEAAAAAAAAAA", static_cast<std::uint64_t>(i + 1)}};
  r.by = "DEVICEAAAAAAAAAA";
  r.at = 1700000000000 + i;
  return r;
}

void BM_PutFile(benchmark::State& state) {
  const zu::testing::TempDir dir("zu-store-bench");
  auto db = db_open(dir.path(), 1);
  if (!db) {
    state.SkipWithError("db_open");
    return;
  }
  std::int64_t i = 0;
  for (auto _ : state) {
    // The path key wraps: the 5,001st pass has i = 5000, which gives 0 again and hits the row
    // already stored for file-0.
    FileRec r = bench_rec("pass", i++ % 5000);  // inserts first, then updates
    if (!db_put_file(*db, r, LocalStat{1, 2, 3})) state.SkipWithError("db_put_file");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutFile);

// One database of 100,000 rows in two folders, built once.
const std::int64_t kRows = zu::bench::size(100000, 200);
struct Big {
  // Declared before db, so it is destroyed after it and the connection closes first.
  zu::testing::TempDir dir{"zu-store-bench"};
  std::optional<Db> db;
  Big() {
    auto opened = db_open(dir.path(), 1);
    if (!opened) return;
    db.emplace(std::move(*opened));
    // One transaction: a commit per row would make the set-up the benchmark.
    auto tx = Transaction::begin(*db);
    if (!tx) return;
    for (std::int64_t i = 0; i < kRows; ++i) {
      // Odd i goes to "pass" and even i to "test", so the two folders alternate in seq order.
      FileRec r = bench_rec(i % 2 ? "pass" : "test", i);
      db_put_file(*db, r, std::nullopt);
    }
    (void)tx->commit();
  }
};

Big& big() {
  // Built on the first call, which the benchmarks make before their timed loops, and shared by
  // later runs.
  static Big b;
  return b;
}

void BM_FilesSinceAllPages100k(benchmark::State& state) {
  auto& b = big();
  const std::vector<std::string> folders{"pass", "test"};
  for (auto _ : state) {
    std::int64_t since = 0;
    std::size_t rows = 0;
    for (;;) {
      auto page = db_files_since(*b.db, since, folders, 500);
      if (!page || page->empty()) break;
      rows += page->size();
      // Pages hold rows with seq > since in ascending order, so the last seq resumes without
      // repeats: the first page ends at 501 and the next starts at 502.
      since = page->back().seq;
    }
    benchmark::DoNotOptimize(rows);
    // The setter overwrites, so the running total is read back and added to.
    state.SetItemsProcessed(state.items_processed() + static_cast<std::int64_t>(rows));
  }
}
BENCHMARK(BM_FilesSinceAllPages100k)->Unit(benchmark::kMillisecond);

void BM_FilesSinceOnePage100k(benchmark::State& state) {
  auto& b = big();
  const std::vector<std::string> folders{"pass"};
  std::int64_t since = 1;
  for (auto _ : state) {
    auto page = db_files_since(*b.db, since, folders, 500);
    benchmark::DoNotOptimize(page);
    // Moves the start each pass and wraps below kRows: with 100,000 rows, 95029 is followed by
    // 2948.
    since = (since + 7919) % kRows;
  }
}
BENCHMARK(BM_FilesSinceOnePage100k)->Unit(benchmark::kMicrosecond);

void BM_FolderDigest100k(benchmark::State& state) {
  auto& b = big();
  for (auto _ : state) {
    auto d = db_folder_digest(*b.db, "pass");
    benchmark::DoNotOptimize(d);
  }
  // Only the odd i are in "pass", hence half the rows.
  state.counters["rows"] = static_cast<double>(kRows / 2);
}
BENCHMARK(BM_FolderDigest100k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zu::sync
