// The memory a scan holds, measured: this binary counts every byte that
// operator new hands out and is not yet given back, and the tests compare the
// high-water mark during a scan (or one chunking run) with its bound. The
// count is exact whatever the scheduling; only which moment is the peak
// depends on it, and the bound holds at every moment.
#include <cstdint>
#include <random>

#include "folder_fixture.hpp"
#include "zu/sync/engine/chunker.hpp"
#include "zu/sync/engine/scan.hpp"
#include "zu/testing/heap_counter.hpp"

namespace zu::sync {
namespace {

using namespace zu::sync::testing;

constexpr std::int64_t kMiB = 1024 * 1024;

// The most bytes held at once while f ran, beyond what was held before it.
template <class F>
std::int64_t peak_during(F&& f) {
  return static_cast<std::int64_t>(::zu::testing::peak_heap_during(std::forward<F>(f)));
}

// A file of pseudo-random bytes, written a block at a time so that the test
// itself holds little.
void write_random(const fs::path& p, std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> block(1 << 16);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  for (std::size_t done = 0; done < size;) {
    for (auto& v : block) v = rng();
    const std::size_t n = std::min(size - done, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

class ScanMemoryTest : public FolderTest {};

TEST_F(ScanMemoryTest, ManyLargeAndSmallFilesStayUnder64MiB) {
  // Every large file would get a pipeline of its own on each reading thread,
  // every small one a full read window: well over 64 MiB on any machine.
  constexpr int kLarge = 12;
  constexpr int kSmall = 100;
  for (int i = 0; i < kLarge; ++i) write_random(app_dir() / ("large-" + std::to_string(i)), 9 * kMiB + 4097 * i, i);
  for (int i = 0; i < kSmall; ++i) write_random(app_dir() / ("small-" + std::to_string(i)), 100'000 + i, 1000 + i);

  Result<ScanSummary> summary = ScanSummary{};
  const std::int64_t peak = peak_during([&] { summary = engine_scan_folder(*engine_, app_); });
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(summary->new_files, static_cast<std::uint64_t>(kLarge + kSmall));
  EXPECT_LT(peak, 64 * kMiB) << "peak " << peak / kMiB << " MiB";
  EXPECT_EQ(process_chunk_budget().held(), 0u);
  // Every file was read whole: its row names all of its bytes.
  for (int i = 0; i < kLarge; ++i) {
    const auto r = row("large-" + std::to_string(i));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rec.size, static_cast<std::uint64_t>(9 * kMiB + 4097 * i));
  }
}

TEST_F(ScanMemoryTest, ASmallFileCostsAFewTimesItsSize) {
  // The read window fits the file, not the largest chunk.
  const fs::path p = app_dir() / "small";
  write_random(p, 100'000, 7);
  std::optional<ChunkedFile> chunked;
  const std::int64_t peak = peak_during([&] {
    auto r = engine_chunk_file(*engine_, ring_, p.string());
    ASSERT_TRUE(r && r->has_value());
    chunked = std::move(**r);
  });
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->size, 100'000u);
  EXPECT_LT(peak, 4 * 100'000) << peak;
}

}  // namespace
}  // namespace zu::sync
