// The memory a scan holds, measured: this binary counts every byte that
// operator new hands out and is not yet given back, and the tests compare the
// high-water mark during a scan (or one chunking run) with its bound. The
// count is exact whatever the scheduling; only which moment is the peak
// depends on it, and the bound holds at every moment.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "folder_fixture.hpp"
#include "zu/sync/engine/chunker.hpp"
#include "zu/sync/engine/scan.hpp"

namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void* counted(void* p) {
  if (p == nullptr) return nullptr;
  const auto n = static_cast<std::int64_t>(::malloc_usable_size(p));
  const std::int64_t now = g_live.fetch_add(n, std::memory_order_relaxed) + n;
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void uncounted(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<std::int64_t>(::malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

void* allocate(std::size_t n, std::size_t align = 0) {
  void* p = nullptr;
  if (align > alignof(std::max_align_t)) {
    if (::posix_memalign(&p, align, n == 0 ? 1 : n) != 0) p = nullptr;
  } else {
    p = std::malloc(n == 0 ? 1 : n);
  }
  return counted(p);
}

void* allocate_or_throw(std::size_t n, std::size_t align = 0) {
  void* p = allocate(n, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return allocate_or_throw(n); }
void* operator new[](std::size_t n) { return allocate_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { uncounted(p); }

namespace zu::sync {
namespace {

using namespace zu::sync::testing;

constexpr std::int64_t kMiB = 1024 * 1024;

// The most bytes held at once while f ran, beyond what was held before it.
template <class F>
std::int64_t peak_during(F&& f) {
  const std::int64_t base = g_live.load();
  g_peak.store(base);
  f();
  return g_peak.load() - base;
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
