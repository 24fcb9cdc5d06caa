// Content-defined chunking (FastCDC, 2020 form, normalisation level 1) and
// the one-pass reading of a file: every byte read once, cut into chunks,
// hashed whole with SHA-256 and handed chunk by chunk to a store callback.
// For large files, given a blocking pool, the search for cut points runs on
// a few tasks at once, the whole-file SHA-256 as one task at a time in file
// order and chunk ids and storing as a few others, so the sequential hash
// alone sets the pace; the reading thread runs those tasks itself when no
// pool thread is free, so a run made on a pool thread never waits for the
// pool. The memory that runs hold at once is
// bounded by a budget they share (ChunkBudget); beyond it the functions keep
// no state. They are safe from any thread; the store callback must be safe
// to call from several threads.
#pragma once

#include <sys/stat.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu/blocking_pool.hpp"
#include "zu/error.hpp"
#include "zu/sync/file_records.hpp"

namespace zu::sync {

inline constexpr std::size_t kChunkMin = 262'144;     // 256 KiB
inline constexpr std::size_t kChunkAvg = 1'048'576;   // 1 MiB
inline constexpr std::size_t kChunkMax = 4'194'304;   // 4 MiB

// The published FastCDC gear table (the 2020 paper's, as the reference
// implementations carry it), so that every device cuts equal content alike.
const std::array<std::uint64_t, 256>& fastcdc_gear_table();

// The two published masks of level 1 normalised chunking for a 1 MiB average:
// the stricter one (21 bits) before the average size, the looser one (19 bits)
// after it.
struct FastCdcMasks {
  std::uint64_t small;
  std::uint64_t large;
};
FastCdcMasks fastcdc_masks();

// The length of the chunk that starts at data[0], by the published 2020 cut
// rule: the byte whose hash matches begins the next chunk. data holds the next
// kChunkMax bytes of the input, or all that is left of it when fewer remain.
std::size_t fastcdc_cut(std::span<const std::uint8_t> data);

// Identity of a file on disk, taken with lstat before its content is read.
struct FileStat {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // seconds * 1e9 + nanoseconds
  std::uint64_t ino = 0;
  friend bool operator==(const FileStat&, const FileStat&) = default;
};

// The identity part of a stat result.
FileStat to_file_stat(const struct stat& st);

struct ChunkedFile {
  std::string sha;               // lower-case hex SHA-256 of the whole content
  std::vector<ChunkRef> chunks;  // in file order
  std::uint64_t size = 0;        // sum of the chunk lengths
  FileStat stat;
};

// Stores one chunk under its id; called at most once per chunk, possibly from
// several threads at once, in no particular order.
using StoreChunkFn = std::function<Status(std::string_view id, std::span<const std::uint8_t> plain)>;

// A limit on the bytes that chunking runs hold at once: read windows, chunk
// copies in flight and what their store calls copy. A run takes its whole
// share before it allocates or starts anything and gives it back at its end,
// never asking for more in between; shares are granted in the order asked.
// So however many runs wait, none is starved and none waits on another in a
// cycle. Safe from any thread.
class ChunkBudget {
 public:
  explicit ChunkBudget(std::size_t limit);
  ChunkBudget(const ChunkBudget&) = delete;
  ChunkBudget& operator=(const ChunkBudget&) = delete;

  // Blocks until bytes (at most the limit) fit beside what is held; gives the
  // bytes taken, which release gets back.
  std::size_t acquire(std::size_t bytes);
  void release(std::size_t bytes);
  std::size_t limit() const noexcept { return limit_; }
  std::size_t held() const;
  // The most bytes held at once so far.
  std::size_t peak() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable fits_;
  std::size_t held_ = 0;
  std::size_t peak_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// The budget of every run whose options name none: one for the process, so
// that a scan reading many files on many threads holds at most this much
// (a large file's run takes 40 MiB of it, a small file's about three times
// its size).
inline constexpr std::size_t kProcessChunkBudget = 56u * 1024 * 1024;
ChunkBudget& process_chunk_budget();

struct ChunkOptions {
  // Files of at least this many bytes use the pipelined path (0: always),
  // when there is a pool to run it on.
  std::uint64_t pipeline_from = 8u * 1024 * 1024;
  // Tasks for chunk ids and storing on the pipelined path.
  unsigned workers = 0;  // 0: chosen from the pool's size
  // Where the run takes its share of memory; none: process_chunk_budget().
  ChunkBudget* budget = nullptr;
  // Where the pipelined path's tasks run; none: every run reads inline.
  BlockingPool* pool = nullptr;
};

// Reads the open descriptor to its end. Chunk ids are the BLAKE3 keyed hash
// under id_key, as 64 lower-case hex digits. A read failure gives "leer: "
// followed by its cause; a store failure is returned as it is.
Result<ChunkedFile> chunk_descriptor(int fd, std::span<const std::uint8_t, 32> id_key,
                                     const StoreChunkFn& store, std::uint64_t size_hint = 0,
                                     const ChunkOptions& options = {});

// The same for a descriptor whose size was just read: the window fits that
// size (a small file costs little memory and a small share of the budget),
// and a file that grows past it, or whose size or modification time change
// while it is read, is left as soon as that shows, giving none.
Result<std::optional<ChunkedFile>> chunk_descriptor_of_size(int fd, std::span<const std::uint8_t, 32> id_key,
                                                            const StoreChunkFn& store, std::uint64_t size,
                                                            const ChunkOptions& options = {});

// Chunks the file at path when it is a regular file that stays the same while
// it is read (inode, size and modification time unchanged, chunk lengths adding
// up to its size). Gives none for anything else: not a regular file, or
// changed while read. Chunks stored by a run that gives none stay stored. The
// read window fits the file's size, so a small file costs little memory; a
// file that grows is left as soon as more than its size has come.
Result<std::optional<ChunkedFile>> chunk_regular_file(const std::string& path,
                                                      std::span<const std::uint8_t, 32> id_key,
                                                      const StoreChunkFn& store,
                                                      const ChunkOptions& options = {});

// lstat of path as a FileStat, with whether it is a regular file.
struct LinkStat {
  bool regular = false;
  FileStat stat;
};
Result<LinkStat> lstat_file(const std::string& path);

// Lower-case hex SHA-256 of a file's content, read in 1 MiB blocks.
Result<std::string> sha256_file_hex(const std::string& path);
// The same over an open descriptor, read from where it stands; `label` names
// the file in errors.
Result<std::string> sha256_fd_hex(int fd, const std::string& label);

// Runs attempt until it reports a stable result (true), at most 5 times, with
// a pause of 50 ms after every unstable one; five unstable results end in the
// error "el fichero no deja de cambiar". An error of an attempt is returned at
// once. sleep_ms is the pause (a seam for tests).
Status retry_until_stable(const std::function<Result<bool>()>& attempt,
                          const std::function<void(int)>& sleep_ms = {});

}  // namespace zu::sync
