#include "zu/sync/engine/chunker.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <atomic>
#include <bit>

#include "zu/blake3.hpp"
#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "zu/testing/executor.hpp"
#include "zu/testing/process.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::sync {
namespace {

namespace fs = std::filesystem;
using zu::testing::test_pool;

std::vector<std::uint8_t> random_content(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t x = rng();
    for (std::size_t j = 0; j < 8 && i + j < n; ++j) v[i + j] = static_cast<std::uint8_t>(x >> (8 * j));
  }
  return v;
}

// The published cut taken one byte a step, to check the two-byte loop against.
// The published loop looks at bytes in pairs, so the phase of a byte is that
// of its pair and an odd last byte is never looked at.
std::size_t reference_cut(std::span<const std::uint8_t> d) {
  if (d.size() <= kChunkMin) return d.size();
  const std::size_t n = std::min(d.size(), kChunkMax);
  const std::size_t center = std::min(n, kChunkAvg) / 2 * 2;
  const auto& gear = fastcdc_gear_table();
  const auto masks = fastcdc_masks();
  std::uint64_t h = 0;
  for (std::size_t i = kChunkMin; i < n / 2 * 2; ++i) {
    h = (h << 1) + gear[d[i]];
    if ((h & (i < center ? masks.small : masks.large)) == 0) return i;
  }
  return n;
}

// An in-memory chunk store, safe from several threads.
struct MemStore {
  std::mutex mu;
  std::map<std::string, std::vector<std::uint8_t>> chunks;
  int puts = 0;
  StoreChunkFn fn() {
    return [this](std::string_view id, std::span<const std::uint8_t> plain) -> Status {
      std::lock_guard lock(mu);
      ++puts;
      chunks.emplace(std::string(id), std::vector<std::uint8_t>(plain.begin(), plain.end()));
      return {};
    };
  }
};

const std::array<std::uint8_t, 32> kIdKey = [] {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}();

class ChunkFileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, std::span<const std::uint8_t> data) {
    return tmp_.write(name, data).string();
  }
  zu::testing::TempDir tmp_{"zu-engine-chunk"};
  fs::path dir_ = tmp_.path();
};

std::vector<std::uint64_t> boundaries(const ChunkedFile& f) {
  std::vector<std::uint64_t> out;
  std::uint64_t at = 0;
  for (const auto& c : f.chunks) out.push_back(at += c.len);
  return out;
}

std::vector<std::uint8_t> reassemble(const ChunkedFile& f, const MemStore& store) {
  std::vector<std::uint8_t> out;
  for (const auto& c : f.chunks) {
    const auto& p = store.chunks.at(c.id);
    EXPECT_EQ(p.size(), c.len);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

TEST(FastCdc, GearTableAndMasksArePublished) {
  // The table and masks are part of how every device cuts content: pin them.
  const auto& g = fastcdc_gear_table();
  std::set<std::uint64_t> distinct(g.begin(), g.end());
  EXPECT_EQ(distinct.size(), 256u);
  std::string bytes;
  for (auto v : g)
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
  EXPECT_EQ(hex_encode(crypto::sha256(bytes)),
            "91a3061015ae351cd3701852712bcd6aa4a1ce26c8a231d3969432b00f028f88");
  EXPECT_EQ(g[0], 0x3b5d3c7d207e37dcull);
  EXPECT_EQ(g[1], 0x784d68ba91123086ull);
  EXPECT_EQ(g[255], 0xaabd2b2a451504e1ull);
  const auto m = fastcdc_masks();
  EXPECT_EQ(m.small, 0x0000d91767537000ull);
  EXPECT_EQ(m.large, 0x0000d91707537000ull);
  EXPECT_EQ(std::popcount(m.small), 21);
  EXPECT_EQ(std::popcount(m.large), 19);
}

TEST(FastCdc, CutMatchesOneByteReference) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    auto data = random_content(kChunkMax + 1000, seed);
    for (std::size_t len : {std::size_t{0}, std::size_t{1}, kChunkMin, kChunkMin + 1, kChunkMin + 2, kChunkAvg - 1,
                            kChunkAvg, kChunkAvg + 1, kChunkMax - 1, kChunkMax, kChunkMax + 1000}) {
      std::span<const std::uint8_t> s(data.data(), len);
      EXPECT_EQ(fastcdc_cut(s), reference_cut(s)) << "seed " << seed << " len " << len;
    }
  }
  // Uniform content never matches a mask often: it cuts at the maximum.
  std::vector<std::uint8_t> zeros(kChunkMax, 0);
  EXPECT_EQ(fastcdc_cut(zeros), reference_cut(zeros));
  EXPECT_EQ(fastcdc_cut(zeros), kChunkMax);
}

// The FastCDC 2020 cut as published, transcribed on its own: the gear table
// rebuilt from its definition (MD5 of 64 equal bytes), the published mask
// table, level 1 normalisation chosen from log2 of the average.
constexpr const char* kPublishedCutPy = R"py(
import hashlib, math, sys
MIN, AVG, MAX = 262144, 1048576, 4194304
M64 = (1 << 64) - 1
MASKS = [0, 0, 0, 0, 0, 0x0000000001804110, 0x0000000001803110, 0x0000000018035100,
         0x0000001800035300, 0x0000019000353000, 0x0000590003530000, 0x0000d90003530000,
         0x0000d90103530000, 0x0000d90303530000, 0x0000d90313530000, 0x0000d90f03530000,
         0x0000d90303537000, 0x0000d90703537000, 0x0000d90707537000, 0x0000d91707537000,
         0x0000d91747537000, 0x0000d91767537000, 0x0000d93767537000, 0x0000d93777537000,
         0x0000d93777577000, 0x0000db3777577000]
GEAR = [int.from_bytes(hashlib.md5(bytes([i]) * 64).digest()[:8], "big") for i in range(256)]
GEAR_LS = [(g << 1) & M64 for g in GEAR]
bits = round(math.log2(AVG))
mask_s, mask_l = MASKS[bits + 1], MASKS[bits - 1]
mask_s_ls, mask_l_ls = (mask_s << 1) & M64, (mask_l << 1) & M64

def cut(d, off, remaining):
    if remaining <= MIN:
        return remaining
    center = AVG
    if remaining > MAX:
        remaining = MAX
    elif remaining < center:
        center = remaining
    index = MIN // 2
    h = 0
    while index < center // 2:
        a = index * 2
        h = ((h << 2) + GEAR_LS[d[off + a]]) & M64
        if h & mask_s_ls == 0:
            return a
        h = (h + GEAR[d[off + a + 1]]) & M64
        if h & mask_s == 0:
            return a + 1
        index += 1
    while index < remaining // 2:
        a = index * 2
        h = ((h << 2) + GEAR_LS[d[off + a]]) & M64
        if h & mask_l_ls == 0:
            return a
        h = (h + GEAR[d[off + a + 1]]) & M64
        if h & mask_l == 0:
            return a + 1
        index += 1
    return remaining

data = open(sys.argv[1], "rb").read()
pos, ends = 0, []
while pos < len(data):
    pos += cut(data, pos, len(data) - pos)
    ends.append(pos)
print(" ".join(map(str, ends)))
)py";

// Runs the transcription over the file; the chunk ends it prints.
std::vector<std::uint64_t> published_cut_ends(const fs::path& dir, const std::string& file) {
  const fs::path script = dir / "published_cut.py";
  std::ofstream(script) << kPublishedCutPy;
  const auto r = zu::testing::run_process({zu::testing::kPython, script.string(), file});
  EXPECT_TRUE(r.ok()) << r.out << r.describe();
  std::vector<std::uint64_t> ends;
  std::istringstream in(r.out);
  for (std::uint64_t v; in >> v;) ends.push_back(v);
  return ends;
}

TEST_F(ChunkFileTest, FiftyMegabytesChunkAndStayPutAfterInsert) {
  const auto data = random_content(50'000'000, 42);
  const auto path = write("big.bin", data);
  MemStore store;
  auto r = chunk_regular_file(path, kIdKey, store.fn());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->has_value());
  const ChunkedFile& f = **r;
  EXPECT_EQ(f.size, data.size());
  EXPECT_EQ(f.sha, hex_encode(crypto::sha256(data)));
  EXPECT_EQ(f.stat.size, data.size());
  ASSERT_GE(f.chunks.size(), 10u);
  for (std::size_t i = 0; i < f.chunks.size(); ++i) {
    EXPECT_LE(f.chunks[i].len, kChunkMax);
    if (i + 1 < f.chunks.size()) {
      EXPECT_GE(f.chunks[i].len, kChunkMin);
    }
    EXPECT_EQ(f.chunks[i].id, hex_encode(crypto::blake3_keyed(kIdKey, store.chunks.at(f.chunks[i].id))));
  }
  const auto whole = reassemble(f, store);
  EXPECT_EQ(hex_encode(crypto::sha256(whole)), f.sha);

  std::vector<std::uint8_t> shifted;
  shifted.push_back(0x5A);
  shifted.insert(shifted.end(), data.begin(), data.end());
  MemStore store2;
  auto r2 = chunk_regular_file(write("shifted.bin", shifted), kIdKey, store2.fn());
  ASSERT_TRUE(r2 && r2->has_value());
  std::set<std::uint64_t> moved;
  for (auto b : boundaries(**r2)) moved.insert(b - 1);
  const auto orig = boundaries(f);
  std::size_t lost = 0;
  for (auto b : orig)
    if (!moved.count(b)) ++lost;
  EXPECT_LE(lost, 2u);
  // Every chunk past the first two is shared between the versions.
  std::size_t shared = 0;
  for (const auto& c : (**r2).chunks) shared += store.chunks.count(c.id);
  EXPECT_GE(shared + 2, f.chunks.size());
}

TEST_F(ChunkFileTest, CutPointsMatchThePublishedDefinition) {
  // Random content cut before and after the average, a run of zeros cut at
  // the maximum, and an odd tail.
  std::vector<std::uint8_t> data = random_content(6'000'000, 77);
  data.resize(data.size() + 5'000'000, 0);
  const auto tail = random_content(2'500'001, 78);
  data.insert(data.end(), tail.begin(), tail.end());
  const auto path = write("mixed.bin", data);
  const auto expected = published_cut_ends(dir_, path);
  ASSERT_GE(expected.size(), 8u);
  EXPECT_EQ(expected.back(), data.size());

  std::vector<std::uint64_t> direct;
  for (std::size_t at = 0; at < data.size();) {
    at += fastcdc_cut(std::span<const std::uint8_t>(data).subspan(at));
    direct.push_back(at);
  }
  EXPECT_EQ(direct, expected);
  for (std::uint64_t from : {std::uint64_t{0}, UINT64_MAX}) {
    MemStore store;
    ChunkOptions opts;
    opts.pipeline_from = from;
    opts.pool = &test_pool();
    auto r = chunk_regular_file(path, kIdKey, store.fn(), opts);
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ(boundaries(**r), expected) << "pipelined from " << from;
  }
}

// The gear hash of d[from..to] alone, as a chunk rolls it from its minimum.
std::uint64_t rolled_hash(std::span<const std::uint8_t> d, std::size_t from, std::size_t to) {
  const auto& gear = fastcdc_gear_table();
  std::uint64_t h = 0;
  for (std::size_t i = from; i <= to; ++i) h = (h << 1) + gear[d[i]];
  return h;
}

// Rewrites d[to - n + 1 .. to] until the hash rolled from `from` to `to`
// matches the stricter mask: the byte at `to` then begins a chunk.
void plant_match(std::vector<std::uint8_t>& d, std::size_t from, std::size_t to, std::size_t n, std::uint64_t seed) {
  const auto& gear = fastcdc_gear_table();
  const std::uint64_t mask = fastcdc_masks().small;
  std::mt19937_64 rng(seed);
  for (;;) {
    for (std::size_t i = to - n + 1; i < to; ++i) d[i] = static_cast<std::uint8_t>(rng());
    const std::uint64_t before = rolled_hash(d, from, to - 1);
    for (unsigned b = 0; b < 256; ++b) {
      if ((((before << 1) + gear[b]) & mask) == 0) {
        d[to] = static_cast<std::uint8_t>(b);
        return;
      }
    }
  }
}

TEST_F(ChunkFileTest, CutsJustPastTheMinimumFollowTheChunksOwnHash) {
  // Up to 64 bytes past a chunk's minimum, the hash that decides a cut covers
  // only the bytes from that minimum on, not the 64 bytes before the byte:
  // fixtures where the two differ, at the file's first chunk and at one in a
  // later read window.
  std::vector<std::uint8_t> data = random_content(40'000'000, 31);
  const auto masks = fastcdc_masks();
  std::vector<std::size_t> starts{0};
  for (std::size_t at = 0; at < data.size();) {
    at += fastcdc_cut(std::span<const std::uint8_t>(data).subspan(at));
    if (starts.size() == 1 && at >= 20'000'000) starts.push_back(at);
  }
  ASSERT_EQ(starts.size(), 2u);
  for (std::size_t s : starts) {
    const std::size_t m = s + kChunkMin;
    // The 64 bytes ending 10 past the minimum match, yet the chunk's hash there does not.
    plant_match(data, m - 54, m + 10, 64, s + 1);
    ASSERT_EQ(rolled_hash(data, m - 53, m + 10) & masks.small, 0u);
    ASSERT_NE(rolled_hash(data, m, m + 10) & masks.large, 0u);
    // The chunk's hash matches 27 past the minimum, yet the 64 bytes ending there do not.
    plant_match(data, m, m + 27, 8, s + 2);
    ASSERT_NE(rolled_hash(data, m - 36, m + 27) & masks.large, 0u);
    EXPECT_EQ(fastcdc_cut(std::span<const std::uint8_t>(data).subspan(s)), kChunkMin + 27);
    EXPECT_EQ(fastcdc_cut(std::span<const std::uint8_t>(data).subspan(s)),
              reference_cut(std::span<const std::uint8_t>(data).subspan(s, std::min(data.size() - s, kChunkMax))));
  }
  std::vector<std::uint64_t> direct;
  for (std::size_t at = 0; at < data.size();) {
    at += fastcdc_cut(std::span<const std::uint8_t>(data).subspan(at));
    direct.push_back(at);
  }
  const auto path = write("planted.bin", data);
  BlockingPool one(1);
  for (BlockingPool* pool : {&test_pool(), &one}) {
    for (std::uint64_t from : {std::uint64_t{0}, UINT64_MAX}) {
      MemStore store;
      ChunkOptions opts;
      opts.pipeline_from = from;
      opts.pool = pool;
      auto r = chunk_regular_file(path, kIdKey, store.fn(), opts);
      ASSERT_TRUE(r && r->has_value());
      EXPECT_EQ(boundaries(**r), direct) << "pool of " << pool->size() << ", pipelined from " << from;
      EXPECT_EQ((*r)->sha, hex_encode(crypto::sha256(data)));
    }
  }
}

TEST_F(ChunkFileTest, SmallAndEmptyFiles) {
  MemStore store;
  auto empty = chunk_regular_file(write("empty", {}), kIdKey, store.fn());
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_TRUE((*empty)->chunks.empty());
  EXPECT_EQ((*empty)->size, 0u);
  EXPECT_EQ((*empty)->sha, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  const auto data = random_content(300 * 1024, 7);
  auto small = chunk_regular_file(write("small", data), kIdKey, store.fn());
  ASSERT_TRUE(small && small->has_value());
  const auto& c = (*small)->chunks;
  ASSERT_GE(c.size(), 1u);
  ASSERT_LE(c.size(), 2u);
  EXPECT_GE(c[0].len, c.size() == 2 ? kChunkMin : 0);
  EXPECT_EQ((*small)->size, data.size());
}

TEST_F(ChunkFileTest, PipelinedAndInlineAgree) {
  const auto data = random_content(20'000'000, 9);
  const auto path = write("f", data);
  MemStore a;
  ChunkOptions inline_opts;
  inline_opts.pipeline_from = UINT64_MAX;
  inline_opts.pool = &test_pool();
  auto ra = chunk_regular_file(path, kIdKey, a.fn(), inline_opts);
  ASSERT_TRUE(ra && ra->has_value());

  // On pools of every size; without one every run reads inline, whatever it asks.
  BlockingPool one(1);
  struct Case {
    const char* what;
    BlockingPool* pool;
    unsigned workers;
  };
  const Case cases[] = {
      {"pool of four, three workers", &test_pool(), 3},
      {"pool of four, workers from its size", &test_pool(), 0},
      {"pool of one, three workers", &one, 3},
      {"no pool", nullptr, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemStore b;
    ChunkOptions piped;
    piped.pipeline_from = 0;
    piped.workers = c.workers;
    piped.pool = c.pool;
    auto rb = chunk_regular_file(path, kIdKey, b.fn(), piped);
    ASSERT_TRUE(rb && rb->has_value());
    EXPECT_EQ((*ra)->sha, (*rb)->sha);
    EXPECT_EQ((*ra)->chunks, (*rb)->chunks);
    EXPECT_EQ(a.chunks, b.chunks);
  }
}

TEST_F(ChunkFileTest, APipelinedRunOnThePoolsOnlyThreadFinishes) {
  // The scan reads files on pool threads, and a large file's run wants pool
  // threads too: with one thread there is none but the reader itself.
  const auto data = random_content(20'000'000, 12);
  const auto path = write("f", data);
  BlockingPool one(1);
  MemStore store;
  ChunkOptions opts;
  opts.pipeline_from = 0;
  opts.workers = 3;
  opts.pool = &one;
  auto r = zu::testing::result_on(
      one, [&] { return chunk_regular_file(path, kIdKey, store.fn(), opts); },
      "a pipelined run on its pool's only thread");
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->sha, hex_encode(crypto::sha256(data)));
  EXPECT_EQ(reassemble(**r, store), data);
}

TEST_F(ChunkFileTest, WithoutAPoolEveryChunkIsStoredByTheCallingThread) {
  const auto path = write("f", random_content(12'000'000, 13));
  std::set<std::thread::id> stored_by;
  StoreChunkFn fn = [&](std::string_view, std::span<const std::uint8_t>) -> Status {
    stored_by.insert(std::this_thread::get_id());
    return {};
  };
  ChunkOptions opts;
  opts.pipeline_from = 0;
  opts.workers = 4;
  auto r = chunk_regular_file(path, kIdKey, fn, opts);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_GE((*r)->chunks.size(), 3u);
  EXPECT_EQ(stored_by, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST_F(ChunkFileTest, RunsTakeTheirShareOfABudgetBeforeReading) {
  // Three large runs on three threads under a budget smaller than one run's
  // share: they take turns, and each still reads its file whole.
  ChunkBudget budget(5 * 1024 * 1024);
  std::vector<std::string> paths;
  for (std::uint64_t i = 0; i < 3; ++i) paths.push_back(write("big" + std::to_string(i), random_content(10'000'000, 20 + i)));
  MemStore store;
  ChunkOptions opts;
  opts.pipeline_from = 0;
  opts.workers = 2;
  opts.budget = &budget;
  opts.pool = &test_pool();
  std::vector<Result<std::optional<ChunkedFile>>> got(paths.size(), std::optional<ChunkedFile>{});
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < paths.size(); ++i)
      threads.emplace_back([&, i] { got[i] = chunk_regular_file(paths[i], kIdKey, store.fn(), opts); });
    for (auto& t : threads) t.join();
  }
  for (const auto& r : got) {
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ((*r)->size, 10'000'000u);
  }
  EXPECT_EQ(budget.peak(), budget.limit());
  EXPECT_EQ(budget.held(), 0u);

  // A small file's share is a few times its size, not a window of the largest chunks.
  ChunkBudget roomy(64 * 1024 * 1024);
  opts.budget = &roomy;
  opts.pipeline_from = UINT64_MAX;
  auto small = chunk_regular_file(write("small", random_content(10'000, 4)), kIdKey, store.fn(), opts);
  ASSERT_TRUE(small && small->has_value());
  EXPECT_GT(roomy.peak(), 10'000u);
  EXPECT_LE(roomy.peak(), 3u * 10'001);
}

// Rewrites the file's last byte in place with a later modification time:
// the same size, as a file still being written over.
void rewrite_last_byte(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto size = static_cast<off_t>(fs::file_size(path));
  EXPECT_EQ(::pwrite(fd, "x", 1, size - 1), 1);
  struct timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 100, 0}};
  EXPECT_EQ(::futimens(fd, later), 0);
  ::close(fd);
}

TEST_F(ChunkFileTest, ChangedWhileReadIsUnstable) {
  struct Case {
    std::size_t size;
    bool in_place;         // else appended to
    std::uint64_t stored;  // at most this much is stored before the run stops
  } cases[] = {
      // Read whole before the append: the second look at the file sees it.
      {6'000'000, false, UINT64_MAX},
      // Larger than the read window, so read twice: more bytes than its size
      // come, and the run stops instead of storing the rest.
      {24'000'000, false, 24'000'000 - 1},
      // Rewritten in place: the run leaves at its next read.
      {40'000'000, true, 20'000'000},
  };
  for (const Case& c : cases) {
    for (std::uint64_t from : {std::uint64_t{0}, UINT64_MAX}) {
      SCOPED_TRACE(::testing::Message() << c.size << " bytes, in place " << c.in_place << ", pipelined from "
                                        << from);
      const auto path = write("growing", random_content(c.size, 11));
      MemStore store;
      bool changed = false;
      std::uint64_t stored = 0;
      StoreChunkFn fn = [&](std::string_view id, std::span<const std::uint8_t> p) -> Status {
        std::lock_guard lock(store.mu);
        if (!changed) {
          changed = true;
          if (c.in_place) {
            rewrite_last_byte(path);
          } else {
            std::ofstream(path, std::ios::app) << "more";
          }
        }
        stored += p.size();
        store.chunks.emplace(std::string(id), std::vector<std::uint8_t>(p.begin(), p.end()));
        return {};
      };
      ChunkOptions opts;
      opts.pipeline_from = from;
      opts.pool = &test_pool();
      auto r = chunk_regular_file(path, kIdKey, fn, opts);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_FALSE(r->has_value());
      EXPECT_LE(stored, c.stored);
    }
  }
}

TEST_F(ChunkFileTest, NotRegularGivesNone) {
  MemStore store;
  const auto target = write("t", random_content(10, 1));
  fs::create_symlink(target, dir_ / "link");
  auto link = chunk_regular_file((dir_ / "link").string(), kIdKey, store.fn());
  ASSERT_TRUE(link);
  EXPECT_FALSE(link->has_value());
  fs::create_directory(dir_ / "sub");
  auto sub = chunk_regular_file((dir_ / "sub").string(), kIdKey, store.fn());
  ASSERT_TRUE(sub);
  EXPECT_FALSE(sub->has_value());
  EXPECT_EQ(store.puts, 0);
  EXPECT_FALSE(chunk_regular_file((dir_ / "missing").string(), kIdKey, store.fn()));
}

TEST_F(ChunkFileTest, StoreFailureEndsTheRun) {
  // Inline and pipelined; the larger file fills more read windows than a
  // pipelined run holds, so its reader may be waiting for one when it fails.
  const std::pair<std::uint64_t, std::size_t> runs[] = {
      {0, 12'000'000}, {UINT64_MAX, 12'000'000}, {0, 40'000'000}};
  for (const auto& [from, size] : runs) {
    SCOPED_TRACE(size);
    const auto path = write("f", random_content(size, 5));
    std::atomic<int> calls{0};
    StoreChunkFn fn = [&](std::string_view, std::span<const std::uint8_t>) -> Status {
      if (++calls == 2) return fail("trozo corto");
      return {};
    };
    ChunkOptions opts;
    opts.pipeline_from = from;
    opts.pool = &test_pool();
    auto r = chunk_regular_file(path, kIdKey, fn, opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "trozo corto");
  }
}

TEST_F(ChunkFileTest, ReadFailureIsReported) {
  // A folder opened read-only fails at the first read with EISDIR.
  const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  MemStore store;
  auto r = chunk_descriptor(fd, kIdKey, store.fn());
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("leer: ")) << r.error().message();
}

TEST_F(ChunkFileTest, Sha256FileHex) {
  const auto data = random_content(3'500'000, 3);
  EXPECT_EQ(*sha256_file_hex(write("s", data)), hex_encode(crypto::sha256(data)));
  EXPECT_FALSE(sha256_file_hex((dir_ / "missing").string()));
}

TEST(RetryUntilStable, CountsAndPauses) {
  struct Case {
    int unstable_first;  // unstable results before a stable one
    bool ok;
    int calls;
    int pauses;
  } cases[] = {{0, true, 1, 0}, {1, true, 2, 1}, {4, true, 5, 4}, {5, false, 5, 5}, {9, false, 5, 5}};
  for (const auto& c : cases) {
    int calls = 0, pauses = 0;
    auto st = retry_until_stable([&]() -> Result<bool> { return ++calls > c.unstable_first; },
                                 [&](int ms) {
                                   EXPECT_EQ(ms, 50);
                                   ++pauses;
                                 });
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), "el fichero no deja de cambiar");
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(pauses, c.pauses);
  }
  int calls = 0;
  auto err = retry_until_stable([&]() -> Result<bool> {
    ++calls;
    return fail("leer: x");
  }, [](int) {});
  ASSERT_FALSE(err);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zu::sync
