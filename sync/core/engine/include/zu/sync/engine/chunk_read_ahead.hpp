// A chunk source that opens the chunks of one file ahead of its reader, on a
// few threads of its own, so that reading and decrypting the next chunks
// overlaps with hashing and writing the one just given. Chunks asked for in
// the order of the list give what the inner source gave for them, errors
// included; any other id goes straight to the inner source. At most `window`
// chunks are being opened or waiting at once. The inner source must allow
// calls from several threads; the read-ahead itself is used by one thread,
// and its destructor waits for the opens still running.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "zu/sync/engine/side_files.hpp"
#include "zu/sync/file_records.hpp"

namespace zu::sync {

class ChunkReadAhead : public ChunkSource {
 public:
  // A list of fewer than two chunks starts no thread.
  ChunkReadAhead(ChunkSource& inner, std::span<const ChunkRef> chunks, unsigned threads = 2, std::size_t window = 4);
  ~ChunkReadAhead() override;
  ChunkReadAhead(const ChunkReadAhead&) = delete;
  ChunkReadAhead& operator=(const ChunkReadAhead&) = delete;

  Result<SecretBuffer> open_chunk(std::string_view id) override;

 private:
  void run();

  ChunkSource& inner_;
  std::vector<std::string> ids_;
  const std::size_t window_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t started_ = 0;  // ids_[0, started_) are opened or being opened
  std::size_t given_ = 0;    // ids_[0, given_) went to the reader
  std::map<std::size_t, Result<SecretBuffer>> ready_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // last: gone first
};

}  // namespace zu::sync
