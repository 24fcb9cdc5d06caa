#include "zu/sync/engine/chunker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include "zu/blake3.hpp"
#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "zu/fd.hpp"
#include "zu/os_error.hpp"
#include "zu/sync/engine/fsops.hpp"

namespace zu::sync {
namespace {

// The published FastCDC gear table: entry i is the first 8 bytes (big-endian)
// of the MD5 digest of 64 bytes of value i.
constexpr std::array<std::uint64_t, 256> kGear = {
    0x3b5d3c7d207e37dcull, 0x784d68ba91123086ull, 0xcd52880f882e7298ull, 0xeacf8e4e19fdcca7ull,
    0xc31f385dfbd1632bull, 0x1d5f27001e25abe6ull, 0x83130bde3c9ad991ull, 0xc4b225676e9b7649ull,
    0xaa329b29e08eb499ull, 0xb67fcbd21e577d58ull, 0x0027baaada2acf6bull, 0xe3ef2d5ac73c2226ull,
    0x0890f24d6ed312b7ull, 0xa809e036851d7c7eull, 0xf0a6fe5e0013d81bull, 0x1d026304452cec14ull,
    0x03864632648e248full, 0xcdaacf3dcd92b9b4ull, 0xf5e012e63c187856ull, 0x8862f9d3821c00b6ull,
    0xa82f7338750f6f8aull, 0x1e583dc6c1cb0b6full, 0x7a3145b69743a7f1ull, 0xabb20fee404807ebull,
    0xb14b3cfe07b83a5dull, 0xb9dc27898adb9a0full, 0x3703f5e91baa62beull, 0xcf0bb866815f7d98ull,
    0x3d9867c41ea9dcd3ull, 0x1be1fa65442bf22cull, 0x14300da4c55631d9ull, 0xe698e9cbc6545c99ull,
    0x4763107ec64e92a5ull, 0xc65821fc65696a24ull, 0x76196c064822f0b7ull, 0x485be841f3525e01ull,
    0xf652bc9c85974ff5ull, 0xcad8352face9e3e9ull, 0x2a6ed1dceb35e98eull, 0xc6f483badc11680full,
    0x3cfd8c17e9cf12f1ull, 0x89b83c5e2ea56471ull, 0xae665cfd24e392a9ull, 0xec33c4e504cb8915ull,
    0x3fb9b15fc9fe7451ull, 0xd7fd1fd1945f2195ull, 0x31ade0853443efd8ull, 0x255efc9863e1e2d2ull,
    0x10eab6008d5642cfull, 0x46f04863257ac804ull, 0xa52dc42a789a27d3ull, 0xdaaadf9ce77af565ull,
    0x6b479cd53d87febbull, 0x6309e2d3f93db72full, 0xc5738ffbaa1ff9d6ull, 0x6bd57f3f25af7968ull,
    0x67605486d90d0a4aull, 0xe14d0b9663bfbdaeull, 0xb7bbd8d816eb0414ull, 0xdef8a4f16b35a116ull,
    0xe7932d85aaaffed6ull, 0x08161cbae90cfd48ull, 0x855507beb294f08bull, 0x91234ea6ffd399b2ull,
    0xad70cf4b2435f302ull, 0xd289a97565bc2d27ull, 0x8e558437ffca99deull, 0x96d2704b7115c040ull,
    0x0889bbcdfc660e41ull, 0x5e0d4e67dc92128dull, 0x72a9f8917063ed97ull, 0x438b69d409e016e3ull,
    0xdf4fed8a5d8a4397ull, 0x00f41dcf41d403f7ull, 0x4814eb038e52603full, 0x9dafbacc58e2d651ull,
    0xfe2f458e4be170afull, 0x4457ec414df6a940ull, 0x06e62f1451123314ull, 0xbd1014d173ba92ccull,
    0xdef318e25ed57760ull, 0x9fea0de9dfca8525ull, 0x459de1e76c20624bull, 0xaeec189617e2d666ull,
    0x126a2c06ab5a83cbull, 0xb1321532360f6132ull, 0x65421503dbb40123ull, 0x2d67c287ea089ab3ull,
    0x6c93bff5a56bd6b6ull, 0x4ffb2036cab6d98dull, 0xce7b785b1be7ad4full, 0xedb42ef6189fd163ull,
    0xdc905288703988f6ull, 0x365f9c1d2c691884ull, 0xc640583680d99bfeull, 0x3cd4624c07593ec6ull,
    0x7f1ea8d85d7c5805ull, 0x014842d480b57149ull, 0x0b649bcb5a828688ull, 0xbcd5708ed79b18f0ull,
    0xe987c862fbd2f2f0ull, 0x982731671f0cd82cull, 0xbaf13e8b16d8c063ull, 0x8ea3109cbd951bbaull,
    0xd141045bfb385cadull, 0x2acbc1a0af1f7d30ull, 0xe6444d89df03bfdfull, 0xa18cc771b8188ff9ull,
    0x9834429db01c39bbull, 0x214add07fe086a1full, 0x8f07c19b1f6b3ff9ull, 0x56a297b1bf4ffe55ull,
    0x94d558e493c54fc7ull, 0x40bfc24c764552cbull, 0x931a706f8a8520cbull, 0x32229d322935bd52ull,
    0x2560d0f5dc4fefafull, 0x9dbcc48355969bb6ull, 0x0fd81c3985c0b56aull, 0xe03817e1560f2bdaull,
    0xc1bb4f81d892b2d5ull, 0xb0c4864f4e28d2d7ull, 0x3ecc49f9d9d6c263ull, 0x51307e99b52ba65eull,
    0x8af2b688da84a752ull, 0xf5d72523b91b20b6ull, 0x6d95ff1ff4634806ull, 0x562f21555458339aull,
    0xc0ce47f889336346ull, 0x487823e5089b40d8ull, 0xe4727c7ebc6d9592ull, 0x5a8f7277e94970baull,
    0xfca2f406b1c8bb50ull, 0x5b1f8a95f1791070ull, 0xd304af9fc9028605ull, 0x5440ab7fc930e748ull,
    0x312d25fbca2ab5a1ull, 0x10f4a4b234a4d575ull, 0x90301d55047e7473ull, 0x3b6372886c61591eull,
    0x293402b77c444e06ull, 0x451f34a4d3e97dd7ull, 0x3158d814d81bc57bull, 0x034942425b9bda69ull,
    0xe2032ff9e532d9bbull, 0x62ae066b8b2179e5ull, 0x9545e10c2f8d71d8ull, 0x7ff7483eb2d23fc0ull,
    0x00945fcebdc98d86ull, 0x8764bbbe99b26ca2ull, 0x1b1ec62284c0bfc3ull, 0x58e0fcc4f0aa362bull,
    0x5f4abefa878d458dull, 0xfd74ac2f9607c519ull, 0xa4e3fb37df8cbfa9ull, 0xbf697e43cac574e5ull,
    0x86f14a3f68f4cd53ull, 0x24a23d076f1ce522ull, 0xe725cd8048868cc8ull, 0xbf3c729eb2464362ull,
    0xd8f6cd57b3cc1ed8ull, 0x6329e52425541577ull, 0x62aa688ad5ae1ac0ull, 0x0a242566269bf845ull,
    0x168b1a4753aca74bull, 0xf789afefff2e7e3cull, 0x6c3362093b6fccdbull, 0x4ce8f50bd28c09b2ull,
    0x006a2db95ae8aa93ull, 0x975b0d623c3d1a8cull, 0x18605d3935338c5bull, 0x5bb6f6136cad3c71ull,
    0x0f53a20701f8d8a6ull, 0xab8c5ad2e7e93c67ull, 0x40b5ac5127acaa29ull, 0x8c7bf63c2075895full,
    0x78bd9f7e014a805cull, 0xb2c9e9f4f9c8c032ull, 0xefd6049827eb91f3ull, 0x2be459f482c16fbdull,
    0xd92ce0c5745aaa8cull, 0x0aaa8fb298d965b9ull, 0x2b37f92c6c803b15ull, 0x8c54a5e94e0f0e78ull,
    0x95f9b6e90c0a3032ull, 0xe7939faa436c7874ull, 0xd16bfe8f6a8a40c9ull, 0x44982b86263fd2faull,
    0xe285fb39f984e583ull, 0x779a8df72d7619d3ull, 0xf2d79a8de8d5dd1eull, 0xd1037354d66684e2ull,
    0x004c82a4e668a8e5ull, 0x31d40a7668b044e6ull, 0xd70578538bd02c11ull, 0xdb45431078c5f482ull,
    0x977121bb7f6a51adull, 0x73d5ccbd34eff8ddull, 0xe437a07d356e17cdull, 0x47b2782043c95627ull,
    0x9fb251413e41d49aull, 0xccd70b60652513d3ull, 0x1c95b31e8a1b49b2ull, 0xcae73dfd1bcb4c1bull,
    0x34d98331b1f5b70full, 0x784e39f22338d92full, 0x18613d4a064df420ull, 0xf1d8dae25f0bcebeull,
    0x33f77c15ae855efcull, 0x3c88b3b912eb109cull, 0x956a2ec96bafeea5ull, 0x1aa005b5e0ad0e87ull,
    0x5500d70527c4bb8eull, 0xe36c57196421cc44ull, 0x13c4d286cc36ee39ull, 0x5654a23d818b2a81ull,
    0x77b1dc13d161abdcull, 0x734f44de5f8d5eb5ull, 0x60717e174a6c89a2ull, 0xd47d9649266a211eull,
    0x5b13a4322bb69e90ull, 0xf7669609f8b5fc3cull, 0x21e6ac55bedcdac9ull, 0x9b56b62b61166deaull,
    0xf48f66b939797e9cull, 0x35f332f9c0e6ae9aull, 0xcc733f6a9a878db0ull, 0x3da161e41cc108c2ull,
    0xb7d74ae535914d51ull, 0x4d493b0b11d36469ull, 0xce264d1dfba9741aull, 0xa9d1f2dc7436dc06ull,
    0x70738016604c2a27ull, 0x231d36e96e93f3d5ull, 0x7666881197838d19ull, 0x4a2a83090aaad40cull,
    0xf1e761591668b35dull, 0x7363236497f730a7ull, 0x301080e37379dd4dull, 0x502dea2971827042ull,
    0xc2c5eb858f32625full, 0x786afb9edfafbdffull, 0xdaee0d868490b2a4ull, 0x617366b3268609f6ull,
    0xae0e35a0fe46173eull, 0xd1a07de93e824f11ull, 0x079b8b115ea4cca8ull, 0x93a99274558faebbull,
    0xfb1e6e22e08a03b3ull, 0xea635fdba3698dd0ull, 0xcf53659328503a5cull, 0xcde3b31e6fd5d780ull,
    0x8e3e4221d3614413ull, 0xef14d0d86bf1a22cull, 0xe1d830d3f16c5ddbull, 0xaabd2b2a451504e1ull,
};

// The same table shifted left by one bit, for the two-bytes-a-step loop.
constexpr std::array<std::uint64_t, 256> kGearLs = [] {
  std::array<std::uint64_t, 256> t{};
  for (std::size_t i = 0; i < 256; ++i) t[i] = kGear[i] << 1;
  return t;
}();
static_assert(kGearLs[0] == 0x76ba78fa40fc6fb8ull && kGearLs[255] == 0x557a56548a2a09c2ull);

// The published masks, indexed by log2 of the average chunk size (each has
// that many one-bits; 0-5 unused), their bits spread as the 2020 paper
// recommends.
constexpr std::array<std::uint64_t, 26> kMasks = {
    0, 0, 0, 0, 0,
    0x0000000001804110ull,  // unused except for level 3
    0x0000000001803110ull, 0x0000000018035100ull, 0x0000001800035300ull, 0x0000019000353000ull,
    0x0000590003530000ull, 0x0000d90003530000ull, 0x0000d90103530000ull, 0x0000d90303530000ull,
    0x0000d90313530000ull, 0x0000d90f03530000ull, 0x0000d90303537000ull, 0x0000d90703537000ull,
    0x0000d90707537000ull, 0x0000d91707537000ull, 0x0000d91747537000ull, 0x0000d91767537000ull,
    0x0000d93767537000ull, 0x0000d93777537000ull, 0x0000d93777577000ull,
    0x0000db3777577000ull,  // unused except for level 3
};

// Normalisation level 1 around an average of 2^20: one bit more before the
// average, one bit fewer after it.
constexpr unsigned kAvgBits = std::countr_zero(kChunkAvg);
static_assert(std::size_t{1} << kAvgBits == kChunkAvg);
constexpr std::uint64_t kMaskS = kMasks[kAvgBits + 1];
constexpr std::uint64_t kMaskL = kMasks[kAvgBits - 1];
constexpr std::uint64_t kMaskSLs = kMaskS << 1;
constexpr std::uint64_t kMaskLLs = kMaskL << 1;
// Bit 63 clear: the shifted test of the two-byte loop loses nothing.
static_assert((kMaskS >> 63) == 0 && (kMaskL >> 63) == 0);

// Rolls the hash over byte pairs [2 * pair, 2 * end) against one mask, two
// bytes a step as the 2020 paper does. A byte whose hash matches begins the
// next chunk: its offset is the cut. 0 when none matches (no cut is that
// short); pair and h are left where the roll stopped.
inline std::size_t cut_in_pairs(const std::uint8_t* p, std::size_t& pair, std::size_t end, std::uint64_t& h,
                                std::uint64_t mask, std::uint64_t mask_ls) {
  for (; pair < end; ++pair) {
    const std::size_t a = 2 * pair;
    h = (h << 2) + kGearLs[p[a]];
    if ((h & mask_ls) == 0) return a;
    h += kGear[p[a + 1]];
    if ((h & mask) == 0) return a + 1;
  }
  return 0;
}

// Of a cut from more than the minimum: the longest the chunk may be, and
// where the stricter mask gives way to the looser one.
struct CutBounds {
  std::size_t remaining;
  std::size_t center;
};
CutBounds cut_bounds(std::size_t avail) {
  if (avail > kChunkMax) return {kChunkMax, kChunkAvg};
  return {avail, std::min(avail, kChunkAvg)};
}

Error read_error(int err) { return Error("leer: " + os_error_text(err)).set_os_error(err); }

// Fills buf[filled..cap) from fd until full or end of input.
Result<std::size_t> fill(int fd, std::uint8_t* buf, std::size_t filled, std::size_t cap, bool& eof) {
  if (eof || filled >= cap) return filled;
  const ssize_t n = read_full(fd, buf + filled, cap - filled);
  if (n < 0) return fail(read_error(errno));
  if (static_cast<std::size_t>(n) < cap - filled) eof = true;
  return filled + static_cast<std::size_t>(n);
}

std::string keyed_chunk_id(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> plain) {
  return hex_encode(crypto::blake3_keyed(key, plain));
}

// The read window holds four maximum chunks. The unread tail (up to one
// maximum chunk) moves to the front before each refill: with a window of two
// that move copied most of a large file once more, with four about a quarter.
constexpr std::size_t kWindow = 4 * kChunkMax;
// Bytes of chunks that a pipelined run stores at once.
constexpr std::size_t kPieceBytes = kChunkMax;
// What one store call may hold beside the chunk it is given: a sealed copy,
// or a stored copy read back and its opened plaintext.
constexpr std::size_t kStoreCopies = 2;
// Read windows a pipelined run holds at once: the one being cut, and the one
// before it while its chunks are still hashed and stored.
constexpr std::size_t kPipelinedWindows = 2;

// How one run reads: its window, and the most bytes it expects (reading more
// means the file changed under it, and the run stops).
struct ReadPlan {
  std::size_t window = kWindow;
  std::uint64_t most = UINT64_MAX;
  bool pipelined = false;
  BlockingPool* pool = nullptr;
  unsigned workers = 1;
  std::size_t piece_bytes = kPieceBytes;
  // The file's size and modification time when the walk began: a walk that
  // sees them change leaves at its next read, as for a file that grew.
  std::optional<FileStat> unchanged;

  // Everything the run holds at its peak, for the budget.
  std::size_t bytes() const {
    // Its windows, which the chunks in flight point into, and the store's copies.
    if (pipelined) return kPipelinedWindows * window + piece_bytes * kStoreCopies;
    return window + kStoreCopies * std::min(window, kChunkMax);
  }
};

ReadPlan plan_read(std::uint64_t size_hint, std::optional<std::uint64_t> exact, const ChunkOptions& options) {
  ReadPlan plan;
  if (exact) {
    // One byte over the size, to see the end of the file or that it grew.
    plan.window = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, *exact + 1));
    plan.most = *exact;
  }
  plan.pipelined = options.pool != nullptr && size_hint >= options.pipeline_from;
  if (plan.pipelined) {
    plan.pool = options.pool;
    plan.workers = options.workers;
    if (plan.workers == 0) plan.workers = std::clamp(options.pool->size() / 2, 1u, 4u);
    plan.piece_bytes = std::min(kPieceBytes, plan.window);
  }
  return plan;
}

// A share of a budget, held for one run.
class BudgetShare {
 public:
  BudgetShare(ChunkBudget& budget, std::size_t bytes) : budget_(budget), bytes_(budget.acquire(bytes)) {}
  ~BudgetShare() { budget_.release(bytes_); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

 private:
  ChunkBudget& budget_;
  std::size_t bytes_;
};

std::optional<FileStat> fd_stat(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return to_file_stat(st);
}

bool changed_since(int fd, const FileStat& then) {
  const auto now = fd_stat(fd);
  return now && (now->size != then.size || now->mtime_ns != then.mtime_ns);
}

// Whether reading past plan.most, or a change to the file, ends the walk.
bool walk_must_stop(int fd, const ReadPlan& plan, std::uint64_t read, bool eof) {
  if (read > plan.most) return true;
  return plan.unchanged && !eof && changed_since(fd, *plan.unchanged);
}

// Walks the chunks of fd; emit gets each chunk in order and may stop the walk
// by returning an error. False when more than plan.most bytes came, before
// any of the excess was emitted.
Result<bool> walk_chunks(int fd, const ReadPlan& plan,
                         const std::function<Status(std::span<const std::uint8_t>)>& emit) {
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[plan.window]);
  std::size_t start = 0;  // first byte not yet emitted
  std::size_t filled = 0;
  std::uint64_t read = 0;
  bool eof = false;
  for (;;) {
    if (!eof && filled - start < kChunkMax) {
      if (start > 0) {
        std::memmove(buf.get(), buf.get() + start, filled - start);
        filled -= start;
        start = 0;
      }
      const std::size_t before = filled;
      filled = ZU_TRY(fill(fd, buf.get(), filled, plan.window, eof));
      read += filled - before;
      // A window smaller than a chunk holds the whole expected file, so this
      // also keeps a cut from being made on a short window.
      if (walk_must_stop(fd, plan, read, eof)) return false;
    }
    if (filled == start) return true;
    const std::size_t len = fastcdc_cut({buf.get() + start, filled - start});
    ZU_TRY(emit({buf.get() + start, len}));
    start += len;
  }
}

Result<std::optional<ChunkedFile>> chunk_inline(int fd, std::span<const std::uint8_t, 32> key,
                                                const StoreChunkFn& store, const ReadPlan& plan) {
  ChunkedFile out;
  crypto::Sha256 sha;
  const bool whole = ZU_TRY(walk_chunks(fd, plan, [&](std::span<const std::uint8_t> c) -> Status {
    sha.update(c);
    std::string id = keyed_chunk_id(key, c);
    ZU_TRY(store(id, c));
    out.chunks.push_back({std::move(id), static_cast<std::uint32_t>(c.size())});
    out.size += c.size();
    return {};
  }));
  if (!whole) return std::optional<ChunkedFile>{};
  out.sha = hex_encode(sha.finish());
  return std::optional<ChunkedFile>(std::move(out));
}

// The pipelined path. The reader (the calling thread) reads the file into
// windows and cuts it into chunks; the cut rolls from each chunk's minimum
// on, so it looks at about four bytes in five, and keeps pace with the
// file's SHA-256 on one thread. Chunks stay in their window: pool tasks hash them in order, one task at a time, while up to
// `workers` others name and store them. A window is read again once its
// chunks are all done, and the reader waits for one while the run holds
// kPipelinedWindows. Each task drains its queue and ends, and one is started
// whenever a piece arrives and none would take it, so a queue with pieces
// always has a task on it, running or about to. The pieces being stored
// hold at most piece_bytes (or one piece, when that alone is more). A reader
// that waits runs tasks not started yet itself.
class Pipeline {
 public:
  Pipeline(std::span<const std::uint8_t, 32> key, const StoreChunkFn& store, const ReadPlan& plan)
      : key_(key.begin(), key.end()),
        store_(store),
        plan_(plan),
        max_store_bytes_(plan.piece_bytes),
        max_workers_(plan.workers),
        tasks_(plan.pool) {}

  ~Pipeline() { finish(); }

  // Reads fd to its end; false when it had more than the plan expects, or
  // changed while read.
  Result<bool> walk(int fd) {
    std::size_t start = 0;  // first byte of the window not yet a chunk
    std::size_t filled = 0;
    std::uint64_t read = 0;
    bool eof = false;
    Window* w = nullptr;
    for (;;) {
      if (!eof && (w == nullptr || filled - start < kChunkMax)) {
        // The unread tail moves to the front of a window.
        Window* fresh = take_window();
        if (fresh == nullptr) {
          if (w) drop_window(w);
          return fail("stopped");
        }
        const std::size_t tail = w ? filled - start : 0;
        if (tail > 0) std::memcpy(fresh->bytes.get(), w->bytes.get() + start, tail);
        if (w) drop_window(w);
        w = fresh;
        start = 0;
        filled = ZU_TRY(fill(fd, w->bytes.get(), tail, plan_.window, eof));
        read += filled - tail;
        if (walk_must_stop(fd, plan_, read, eof)) {
          drop_window(w);
          return false;
        }
      }
      if (filled == start) {
        if (w) drop_window(w);
        return true;
      }
      const std::size_t len = fastcdc_cut({w->bytes.get() + start, filled - start});
      push(*w, start, len);
      start += len;
    }
  }

  Result<ChunkedFile> finish() {
    {
      std::lock_guard lock(mu_);
      if (done_) return ChunkedFile{};
      done_ = true;
    }
    // The tasks report through error_.
    (void)tasks_.wait();
    if (error_) return fail(*error_);
    ChunkedFile out;
    out.sha = hex_encode(sha_.finish());
    out.chunks = std::move(refs_);
    for (const auto& r : out.chunks) out.size += r.len;
    return out;
  }

  void abort(Error e) {
    std::lock_guard lock(mu_);
    if (!error_) error_ = std::move(e);
    failed_ = true;
    room_.notify_all();
    store_room_.notify_all();
  }

 private:
  // A read window; its pieces and the reader hold it.
  struct Window {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t holds = 0;
  };
  struct Piece {
    Window* window = nullptr;
    std::span<const std::uint8_t> data;
    std::size_t index = 0;
    int pending = 2;  // the hash and the store
  };

  // Waits while the run holds all its windows; none once it has failed.
  Window* take_window() {
    std::unique_lock lock(mu_);
    while (windows_held_ >= kPipelinedWindows && !failed_) {
      lock.unlock();
      const bool helped = tasks_.run_one();
      lock.lock();
      // Nothing left to start: what is in flight runs on pool threads, and
      // each window they finish wakes us.
      if (!helped) room_.wait(lock, [&] { return windows_held_ < kPipelinedWindows || failed_; });
    }
    if (failed_) return nullptr;
    ++windows_held_;
    Window* w = nullptr;
    if (!free_.empty()) {
      w = free_.back();
      free_.pop_back();
    } else {
      windows_.push_back(std::make_unique<Window>());
      w = windows_.back().get();
      w->bytes.reset(new std::uint8_t[plan_.window]);
    }
    w->holds = 1;  // the reader's
    return w;
  }

  // Under mu_: one hold less, and the window free once none is left.
  void let_go_locked(Window& w) {
    if (--w.holds > 0) return;
    free_.push_back(&w);
    --windows_held_;
    room_.notify_all();
  }
  void drop_window(Window* w) {
    std::lock_guard lock(mu_);
    let_go_locked(*w);
  }

  void push(Window& w, std::size_t at, std::size_t len) {
    auto piece = std::make_shared<Piece>();
    piece->window = &w;
    piece->data = {w.bytes.get() + at, len};
    std::unique_lock lock(mu_);
    ++w.holds;
    piece->index = refs_.size();
    refs_.push_back({});
    sha_queue_.push_back(piece);
    work_queue_.push_back(std::move(piece));
    const bool start_sha = !sha_running_;
    sha_running_ = true;
    const bool start_worker = workers_running_ < max_workers_;
    if (start_worker) ++workers_running_;
    lock.unlock();
    if (start_sha) tasks_.post([this] { return drain_sha(); });
    if (start_worker) tasks_.post([this] { return drain_work(); });
  }

  // Under mu_.
  void release(Piece& p) {
    if (--p.pending == 0) let_go_locked(*p.window);
  }

  // The next piece of a queue, or none when the task ends: the queue is
  // empty or the run failed. `running` counts the tasks on the queue.
  template <class Running>
  std::shared_ptr<Piece> next_piece(std::deque<std::shared_ptr<Piece>>& queue, Running& running) {
    std::lock_guard lock(mu_);
    if (failed_ || queue.empty()) {
      if constexpr (std::is_same_v<Running, bool>) {
        running = false;
      } else {
        --running;
      }
      return nullptr;
    }
    auto p = std::move(queue.front());
    queue.pop_front();
    return p;
  }

  // Only one of these runs at a time, so the pieces are hashed in order.
  Status drain_sha() {
    while (auto p = next_piece(sha_queue_, sha_running_)) {
      sha_.update(p->data);
      std::lock_guard lock(mu_);
      release(*p);
    }
    return {};
  }

  // Waits while the pieces being stored would hold more than their bound
  // with this one; the waiting task's peers are running, so the wait ends.
  // False, with nothing taken, once the run has failed.
  bool admit_store(std::size_t bytes) {
    std::unique_lock lock(mu_);
    store_room_.wait(lock, [&] { return storing_bytes_ == 0 || storing_bytes_ + bytes <= max_store_bytes_ || failed_; });
    if (failed_) return false;
    storing_bytes_ += bytes;
    return true;
  }
  void end_store(std::size_t bytes) {
    std::lock_guard lock(mu_);
    storing_bytes_ -= bytes;
    store_room_.notify_all();
  }

  Status drain_work() {
    const std::span<const std::uint8_t, 32> key(key_.data(), 32);
    while (auto p = next_piece(work_queue_, workers_running_)) {
      std::string id = keyed_chunk_id(key, p->data);
      // The next look at the queue sees the failure and ends the task.
      if (!admit_store(p->data.size())) continue;
      Status st;
      try {
        st = store_(id, p->data);
      } catch (...) {
        // Stores return their errors; should one throw, the reader must
        // not wait for room that never comes.
        end_store(p->data.size());
        abort(Error("store threw"));
        throw;
      }
      end_store(p->data.size());
      if (!st) {
        abort(std::move(st).error());
        // The next look at the queue sees the failure and ends the task.
        continue;
      }
      std::lock_guard lock(mu_);
      refs_[p->index] = {std::move(id), static_cast<std::uint32_t>(p->data.size())};
      release(*p);
    }
    return {};
  }

  SecretBytes key_;
  const StoreChunkFn& store_;
  const ReadPlan& plan_;
  crypto::Sha256 sha_;
  std::mutex mu_;
  std::condition_variable room_, store_room_;
  // The run's windows, at most kPipelinedWindows of them; free_ those no
  // piece or reader holds.
  std::vector<std::unique_ptr<Window>> windows_;
  std::vector<Window*> free_;
  std::size_t windows_held_ = 0;
  std::deque<std::shared_ptr<Piece>> sha_queue_, work_queue_;
  std::vector<ChunkRef> refs_;
  std::size_t max_store_bytes_;
  std::size_t storing_bytes_ = 0;
  unsigned max_workers_;
  bool sha_running_ = false;
  unsigned workers_running_ = 0;
  bool done_ = false;
  bool failed_ = false;
  std::optional<Error> error_;
  // Last: its tasks use everything above, and it waits for them first.
  TaskGroup tasks_;
};

Result<std::optional<ChunkedFile>> chunk_pipelined(int fd, std::span<const std::uint8_t, 32> key,
                                                   const StoreChunkFn& store, const ReadPlan& plan) {
  Pipeline pipe(key, store, plan);
  Result<bool> walked = pipe.walk(fd);
  if (!walked) {
    // A failed store wins over the "stopped" that it caused.
    pipe.abort(std::move(walked).error());
  }
  ChunkedFile out = ZU_TRY(pipe.finish());
  if (!*walked) return std::optional<ChunkedFile>{};
  return std::optional<ChunkedFile>(std::move(out));
}

// One run under its share of the budget, taken before anything is allocated
// or started.
Result<std::optional<ChunkedFile>> chunk_planned(int fd, std::span<const std::uint8_t, 32> key,
                                                 const StoreChunkFn& store, const ReadPlan& plan,
                                                 const ChunkOptions& options) {
  BudgetShare share(options.budget ? *options.budget : process_chunk_budget(), plan.bytes());
  if (plan.pipelined) return chunk_pipelined(fd, key, store, plan);
  return chunk_inline(fd, key, store, plan);
}

}  // namespace

FileStat to_file_stat(const struct stat& st) {
  FileStat s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.ino = static_cast<std::uint64_t>(st.st_ino);
  return s;
}

const std::array<std::uint64_t, 256>& fastcdc_gear_table() { return kGear; }

FastCdcMasks fastcdc_masks() { return {kMaskS, kMaskL}; }

std::size_t fastcdc_cut(std::span<const std::uint8_t> data) {
  if (data.size() <= kChunkMin) return data.size();
  const auto [remaining, center] = cut_bounds(data.size());
  const std::uint8_t* p = data.data();
  std::uint64_t h = 0;
  // From the minimum (even) on: the stricter mask up to the average, the
  // looser one after it. An odd last byte is never looked at.
  std::size_t pair = kChunkMin / 2;
  if (std::size_t cut = cut_in_pairs(p, pair, center / 2, h, kMaskS, kMaskSLs)) return cut;
  if (std::size_t cut = cut_in_pairs(p, pair, remaining / 2, h, kMaskL, kMaskLLs)) return cut;
  return remaining;
}

ChunkBudget::ChunkBudget(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

std::size_t ChunkBudget::acquire(std::size_t bytes) {
  bytes = std::min(bytes, limit_);
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  fits_.wait(lock, [&] { return serving_ == ticket && held_ + bytes <= limit_; });
  ++serving_;
  held_ += bytes;
  peak_ = std::max(peak_, held_);
  // The next in line may fit too.
  fits_.notify_all();
  return bytes;
}

void ChunkBudget::release(std::size_t bytes) {
  std::lock_guard lock(mu_);
  held_ -= bytes;
  fits_.notify_all();
}

std::size_t ChunkBudget::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::size_t ChunkBudget::peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

ChunkBudget& process_chunk_budget() {
  static ChunkBudget budget(kProcessChunkBudget);
  return budget;
}

Result<ChunkedFile> chunk_descriptor(int fd, std::span<const std::uint8_t, 32> id_key, const StoreChunkFn& store,
                                     std::uint64_t size_hint, const ChunkOptions& options) {
  const ReadPlan plan = plan_read(size_hint, std::nullopt, options);
  std::optional<ChunkedFile> out = ZU_TRY(chunk_planned(fd, id_key, store, plan, options));
  // Nothing is expected, so the walk always reaches the end.
  if (!out) fatal("chunk walk stopped without an expected size");
  return std::move(*out);
}

Result<std::optional<ChunkedFile>> chunk_descriptor_of_size(int fd, std::span<const std::uint8_t, 32> id_key,
                                                            const StoreChunkFn& store, std::uint64_t size,
                                                            const ChunkOptions& options) {
  ReadPlan plan = plan_read(size, size, options);
  // A file still being written is left early rather than read to its end.
  plan.unchanged = fd_stat(fd);
  return chunk_planned(fd, id_key, store, plan, options);
}

Result<LinkStat> lstat_file(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return fail(os_error(errno, "leer metadatos de " + path));
  return LinkStat{S_ISREG(st.st_mode), to_file_stat(st)};
}

Result<std::optional<ChunkedFile>> chunk_regular_file(const std::string& path,
                                                      std::span<const std::uint8_t, 32> id_key,
                                                      const StoreChunkFn& store, const ChunkOptions& options) {
  const LinkStat before = ZU_TRY(lstat_file(path));
  if (!before.regular) return std::optional<ChunkedFile>{};
  std::optional<ChunkedFile> out;
  {
    const UniqueFd fd = open_fd(path.c_str(), O_RDONLY);
    if (!fd) return fail(os_error(errno, "abrir " + path));
    // The window fits the size read before: a file that grew since is
    // changed anyway, and is left as soon as that shows.
    out = ZU_TRY(chunk_descriptor_of_size(fd.get(), id_key, store, before.stat.size, options));
  }
  if (!out) return std::optional<ChunkedFile>{};
  const LinkStat after = ZU_TRY(lstat_file(path));
  if (!after.regular || after.stat != before.stat || out->size != before.stat.size)
    return std::optional<ChunkedFile>{};
  out->stat = before.stat;
  return out;
}

Result<std::string> sha256_file_hex(const std::string& path) {
  const UniqueFd fd = open_fd(path.c_str(), O_RDONLY);
  if (!fd) return fail(os_error(errno, "abrir " + path));
  return sha256_fd_hex(fd.get(), path);
}

Result<std::string> sha256_fd_hex(int fd, const std::string& label) {
  std::vector<std::uint8_t> block(1'048'576);
  crypto::Sha256 sha;
  for (;;) {
    const ssize_t n = read_full(fd, block.data(), block.size());
    if (n < 0) return fail(os_error(errno, "leer " + label));
    sha.update(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(n)));
    if (static_cast<std::size_t>(n) < block.size()) break;  // the end
  }
  return hex_encode(sha.finish());
}

Status retry_until_stable(const std::function<Result<bool>()>& attempt, const std::function<void(int)>& sleep_ms) {
  const auto pause = [&] {
    if (sleep_ms)
      sleep_ms(50);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  for (int i = 0; i < 5; ++i) {
    if (ZU_TRY(attempt())) return {};
    pause();
  }
  return fail("el fichero no deja de cambiar");
}

}  // namespace zu::sync
