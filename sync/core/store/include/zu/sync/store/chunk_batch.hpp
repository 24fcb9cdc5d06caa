// ChunkBatch: a group commit of new chunks. Chunks are written to temporary
// files of the store with their write-out started, and only flush() makes
// them durable together: every temporary file flushed, then, folder by folder
// and side by side, each put at its chunk path and the folder flushed once. So a chunk path only
// ever holds a whole, flushed file, and rows naming the batch's chunks are
// committed after flush() returns. The batch is bounded (chunks and bytes):
// past either bound a put flushes what is pending first. Safe from several
// threads at once (puts from a scan's readers); flush() waits for a flush
// another thread has under way.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/sync/store/chunk_store.hpp"
#include "zu/sync/store/keyring.hpp"
#include "zu/sync/store/step_hook.hpp"

namespace zu::sync {

struct ChunkBatchLimits {
  std::size_t max_chunks = 512;
  std::uint64_t max_bytes = 256ull << 20;  // written but not yet flushed
};

class ChunkBatch {
 public:
  explicit ChunkBatch(const ChunkStore& store, ChunkBatchLimits limits = {});
  // Temporary files of a batch never flushed are removed: their chunks were
  // never promised to anyone.
  ~ChunkBatch();
  ChunkBatch(const ChunkBatch&) = delete;
  ChunkBatch& operator=(const ChunkBatch&) = delete;

  // A local chunk, sealed under the current epoch, unless a good copy is
  // stored or already in this batch. The same contract as store_put_chunk,
  // but durable only once flush() has returned.
  Status put(const Keyring& ring, std::string_view id, std::span<const std::uint8_t> plaintext);

  // A sealed chunk from a peer, kept as it came once it verifies, unless a
  // good copy is stored or already in this batch. The same contract as
  // store_put_received_chunk, but durable only once flush() has returned.
  // With `plain`, the chunk is opened into that buffer (its memory reused)
  // and the verified plaintext stays there (stored or not), so that a caller
  // assembling the file need not open it again.
  Status put_received(const Keyring& ring, std::string_view id, std::span<const std::uint8_t> sealed,
                      SecretBuffer* plain = nullptr);

  // Every chunk put so far durable at its chunk path. On failure the chunks
  // not yet in place are dropped (their temporaries removed) and the error
  // names the first that failed; what a put gets afterwards starts afresh.
  Status flush();

  // Chunks written and not yet flushed.
  std::size_t pending() const;

 private:
  struct Written {
    std::string id;
    std::string tmp;
    bool replace = false;
  };
  // Whether a chunk needs writing: false when it is in this batch or stored
  // whole; `present` says whether a (bad) file holds its path.
  bool wanted(const Keyring& ring, std::string_view id, bool& present);
  Status write_one(std::string_view id, std::span<const std::uint8_t> sealed, bool replace);
  Status flush_if_full();
  Status flush_locked(std::vector<Written> written, std::set<std::string> dirs);

  const ChunkStore& store_;
  const ChunkBatchLimits limits_;
  std::mutex flush_mu_;  // one flush at a time; taken before mu_
  mutable std::mutex mu_;
  std::vector<Written> written_;
  std::set<std::string, std::less<>> ids_;  // written, or found stored, since the last flush
  std::set<std::string> dirs_;              // chunk folders to flush
  std::set<std::string, std::less<>> made_; // chunk folders known to exist (at most one per prefix)
  std::uint64_t bytes_ = 0;
  // Sealing buffers kept for the next puts, so that a large file's chunks
  // do not each take fresh pages from the system.
  static constexpr std::size_t kSpareSealBuffers = 4;
  std::vector<std::vector<std::uint8_t>> spare_;
};

// Test-only: hears the name of each step of a flush once it is done
// ("chunk-written" per chunk, "chunks-synced", "chunk-renamed" per chunk,
// "chunk-dir-synced" per folder, "chunk-dirs-synced"), so a test can stop the
// process there.
struct ChunkBatchSteps;
using ScopedChunkBatchStepHook = ScopedStepHook<ChunkBatchSteps>;

}  // namespace zu::sync
