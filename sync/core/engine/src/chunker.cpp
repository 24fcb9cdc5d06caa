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

#include "zu/blake3.hpp"
#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "zu/sync/engine/fsops.hpp"

namespace zu::sync {
namespace {

constexpr std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

constexpr std::array<std::uint64_t, 256> make_gear() {
  std::array<std::uint64_t, 256> t{};
  std::uint64_t state = 0x7A75'7379'6E63'4344ull;  // "zusyncCD"
  for (auto& v : t) v = splitmix64(state);
  return t;
}

// bits one-bits spread evenly over bits 62..16; bit 63 is left out so the
// two-bytes-a-step loop below tests exactly what a byte-a-step loop would.
constexpr std::uint64_t spread_mask(unsigned bits) {
  std::uint64_t m = 0;
  for (unsigned i = 0; i < bits; ++i) m |= 1ull << (62 - (i * 47) / bits);
  return m;
}

constexpr std::array<std::uint64_t, 256> kGear = make_gear();
constexpr std::array<std::uint64_t, 256> kGearLs = [] {
  std::array<std::uint64_t, 256> t{};
  for (std::size_t i = 0; i < 256; ++i) t[i] = kGear[i] << 1;
  return t;
}();

// Average 2^20: level 1 normalisation uses 21 bits before the average and 19 after.
constexpr std::uint64_t kMaskS = spread_mask(21);
constexpr std::uint64_t kMaskL = spread_mask(19);
constexpr std::uint64_t kMaskSLs = kMaskS << 1;
constexpr std::uint64_t kMaskLLs = kMaskL << 1;
static_assert(std::popcount(kMaskS) == 21 && std::popcount(kMaskL) == 19);

std::string read_error(int err) {
  return "leer: " + os_error(err).message();
}

int open_read(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Fills buf[filled..cap) from fd until full or end of input.
Result<std::size_t> fill(int fd, std::uint8_t* buf, std::size_t filled, std::size_t cap, bool& eof) {
  while (!eof && filled < cap) {
    const ssize_t n = ::read(fd, buf + filled, cap - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(read_error(errno));
    }
    if (n == 0) eof = true;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

std::string keyed_chunk_id(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> plain) {
  return hex_encode(crypto::blake3_keyed(key, plain));
}

// Walks the chunks of fd; emit gets each chunk in order and may stop the walk
// by returning an error. The window holds twice the maximum chunk so that the
// unread tail moves to the front about once per maximum chunk read, not after
// every chunk.
Status walk_chunks(int fd, const std::function<Status(std::span<const std::uint8_t>)>& emit) {
  constexpr std::size_t kWindow = 2 * kChunkMax;
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kWindow]);
  std::size_t start = 0;  // first byte not yet emitted
  std::size_t filled = 0;
  bool eof = false;
  for (;;) {
    if (!eof && filled - start < kChunkMax) {
      if (start > 0) {
        std::memmove(buf.get(), buf.get() + start, filled - start);
        filled -= start;
        start = 0;
      }
      filled = ZU_TRY(fill(fd, buf.get(), filled, kWindow, eof));
    }
    if (filled == start) return {};
    const std::size_t len = fastcdc_cut({buf.get() + start, filled - start});
    ZU_TRY(emit({buf.get() + start, len}));
    start += len;
  }
}

Result<ChunkedFile> chunk_inline(int fd, std::span<const std::uint8_t, 32> key, const StoreChunkFn& store) {
  ChunkedFile out;
  crypto::Sha256 sha;
  ZU_TRY(walk_chunks(fd, [&](std::span<const std::uint8_t> c) -> Status {
    sha.update(c);
    std::string id = keyed_chunk_id(key, c);
    ZU_TRY(store(id, c));
    out.chunks.push_back({std::move(id), static_cast<std::uint32_t>(c.size())});
    out.size += c.size();
    return {};
  }));
  out.sha = hex_encode(sha.finish());
  return out;
}

// The pipelined path. The reader (the calling thread) cuts chunks and copies
// each into a piece; one thread hashes the pieces in order while the workers
// name and store them. At most workers + 4 pieces exist at once.
class Pipeline {
 public:
  Pipeline(std::span<const std::uint8_t, 32> key, const StoreChunkFn& store, unsigned workers)
      : key_(key.begin(), key.end()), store_(store), max_in_flight_(workers + 4) {
    sha_thread_ = std::thread([this] { run_sha(); });
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { run_worker(); });
  }

  ~Pipeline() { finish(); }

  // Blocks while too many pieces are in flight. False when the run has failed.
  bool push(std::span<const std::uint8_t> chunk) {
    auto piece = std::make_shared<Piece>();
    piece->data.assign(chunk.begin(), chunk.end());
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return in_flight_ < max_in_flight_ || failed_; });
    if (failed_) return false;
    piece->index = refs_.size();
    refs_.push_back({});
    ++in_flight_;
    sha_queue_.push_back(piece);
    work_queue_.push_back(std::move(piece));
    ready_.notify_all();
    return true;
  }

  Result<ChunkedFile> finish() {
    {
      std::lock_guard lock(mu_);
      if (done_) return ChunkedFile{};
      done_ = true;
      ready_.notify_all();
    }
    if (sha_thread_.joinable()) sha_thread_.join();
    for (auto& w : workers_)
      if (w.joinable()) w.join();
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
    ready_.notify_all();
  }

 private:
  struct Piece {
    std::vector<std::uint8_t> data;
    std::size_t index = 0;
    int pending = 2;  // the hash and the store
  };

  void release(Piece& p) {
    // Called under mu_.
    if (--p.pending == 0) {
      --in_flight_;
      room_.notify_all();
    }
  }

  void run_sha() {
    for (;;) {
      std::shared_ptr<Piece> p;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return !sha_queue_.empty() || done_ || failed_; });
        if (failed_) return;
        if (sha_queue_.empty()) return;
        p = std::move(sha_queue_.front());
        sha_queue_.pop_front();
      }
      sha_.update(p->data);
      std::lock_guard lock(mu_);
      release(*p);
    }
  }

  void run_worker() {
    const std::span<const std::uint8_t, 32> key(key_.data(), 32);
    for (;;) {
      std::shared_ptr<Piece> p;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return !work_queue_.empty() || done_ || failed_; });
        if (failed_) return;
        if (work_queue_.empty()) return;
        p = std::move(work_queue_.front());
        work_queue_.pop_front();
      }
      std::string id = keyed_chunk_id(key, p->data);
      Status st = store_(id, p->data);
      if (!st) {
        abort(std::move(st).error());
        return;
      }
      std::lock_guard lock(mu_);
      refs_[p->index] = {std::move(id), static_cast<std::uint32_t>(p->data.size())};
      release(*p);
    }
  }

  SecretBytes key_;
  const StoreChunkFn& store_;
  crypto::Sha256 sha_;
  std::mutex mu_;
  std::condition_variable room_, ready_;
  std::deque<std::shared_ptr<Piece>> sha_queue_, work_queue_;
  std::vector<ChunkRef> refs_;
  std::size_t max_in_flight_;
  std::size_t in_flight_ = 0;
  bool done_ = false;
  bool failed_ = false;
  std::optional<Error> error_;
  std::thread sha_thread_;
  std::vector<std::thread> workers_;
};

Result<ChunkedFile> chunk_pipelined(int fd, std::span<const std::uint8_t, 32> key, const StoreChunkFn& store,
                                    unsigned workers) {
  Pipeline pipe(key, store, workers);
  Status walked = walk_chunks(fd, [&](std::span<const std::uint8_t> c) -> Status {
    if (!pipe.push(c)) return fail("stopped");
    return {};
  });
  if (!walked) {
    // A failed store wins over the "stopped" that it caused.
    pipe.abort(std::move(walked).error());
  }
  return pipe.finish();
}

FileStat to_file_stat(const struct stat& st) {
  FileStat s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.ino = static_cast<std::uint64_t>(st.st_ino);
  return s;
}

}  // namespace

const std::array<std::uint64_t, 256>& fastcdc_gear_table() { return kGear; }

FastCdcMasks fastcdc_masks() { return {kMaskS, kMaskL}; }

std::size_t fastcdc_cut(std::span<const std::uint8_t> data) {
  const std::size_t n = std::min(data.size(), kChunkMax);
  if (n <= kChunkMin) return n;
  const std::uint8_t* p = data.data();
  const std::size_t center = std::min(n, kChunkAvg);
  std::uint64_t h = 0;
  // Positions are taken two at a time; kChunkMin is even.
  std::size_t i = kChunkMin;
  for (; i + 1 < center; i += 2) {
    h = (h << 2) + kGearLs[p[i]];
    if ((h & kMaskSLs) == 0) return i + 1;
    h += kGear[p[i + 1]];
    if ((h & kMaskS) == 0) return i + 2;
  }
  if (i < center) {
    h = (h << 1) + kGear[p[i]];
    if ((h & kMaskS) == 0) return i + 1;
    ++i;
  }
  for (; i + 1 < n; i += 2) {
    h = (h << 2) + kGearLs[p[i]];
    if ((h & kMaskLLs) == 0) return i + 1;
    h += kGear[p[i + 1]];
    if ((h & kMaskL) == 0) return i + 2;
  }
  if (i < n) {
    h = (h << 1) + kGear[p[i]];
    if ((h & kMaskL) == 0) return i + 1;
  }
  return n;
}

Result<ChunkedFile> chunk_descriptor(int fd, std::span<const std::uint8_t, 32> id_key, const StoreChunkFn& store,
                                     std::uint64_t size_hint, const ChunkOptions& options) {
  if (size_hint < options.pipeline_from) return chunk_inline(fd, id_key, store);
  unsigned workers = options.workers;
  if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
  return chunk_pipelined(fd, id_key, store, workers);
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
  const int fd = open_read(path);
  if (fd < 0) return fail(os_error(errno, "abrir " + path));
  ChunkedFile out;
  {
    FdCloser closer{fd};
    out = ZU_TRY(chunk_descriptor(fd, id_key, store, before.stat.size, options));
  }
  const LinkStat after = ZU_TRY(lstat_file(path));
  if (!after.regular || after.stat != before.stat || out.size != before.stat.size)
    return std::optional<ChunkedFile>{};
  out.stat = before.stat;
  return std::optional<ChunkedFile>(std::move(out));
}

Result<std::string> sha256_file_hex(const std::string& path) {
  const int fd = open_read(path);
  if (fd < 0) return fail(os_error(errno, "abrir " + path));
  FdCloser closer{fd};
  std::vector<std::uint8_t> block(1'048'576);
  crypto::Sha256 sha;
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno, "leer " + path));
    }
    if (n == 0) break;
    sha.update(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(n)));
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
