/*
 * Reads a list of chunks ahead of a caller that asks for them in list order. Worker threads claim
 * indexes through started_, open those chunks from inner_ and leave each result, failures
 * included, in ready_. open_chunk takes them out by given_, and mu_ guards this shared state.
 */
#include "zu/sync/engine/chunk_read_ahead.hpp"

#include <algorithm>
#include <exception>

namespace zu::sync {

ChunkReadAhead::ChunkReadAhead(ChunkSource& inner, std::span<const ChunkRef> chunks, unsigned threads,
                               std::size_t window)
    : inner_(inner), window_(std::max<std::size_t>(window, 1)) {
  // ids_ stays empty here, so open_chunk passes each request straight to inner_.
  if (chunks.size() < 2) return;
  ids_.reserve(chunks.size());
  for (const ChunkRef& c : chunks) ids_.push_back(c.id);
  const std::size_t n = std::min<std::size_t>({std::max(threads, 1u), window_, ids_.size()});
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
}

ChunkReadAhead::~ChunkReadAhead() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void ChunkReadAhead::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    // With given_ 3 and window_ 4, index 6 may start but 7 waits.
    cv_.wait(lock, [&] { return stopping_ || started_ >= ids_.size() || started_ < given_ + window_; });
    if (stopping_ || started_ >= ids_.size()) return;
    const std::size_t i = started_++;
    // Reads overlap from here, so inner_ must accept concurrent calls.
    lock.unlock();
    Result<SecretBuffer> got = fail("no se pudo leer el trozo");
    try {
      got = inner_.open_chunk(ids_[i]);
    } catch (const std::exception& e) {
      got = fail(std::string("no se pudo leer el trozo: ") + e.what());
    }
    lock.lock();
    ready_.insert_or_assign(i, std::move(got));
    cv_.notify_all();
  }
}

Result<SecretBuffer> ChunkReadAhead::open_chunk(std::string_view id) {
  std::unique_lock lock(mu_);
  // An id out of turn leaves given_ unmoved.
  if (given_ >= ids_.size() || ids_[given_] != id) {
    lock.unlock();
    return inner_.open_chunk(id);
  }
  const std::size_t i = given_;
  cv_.wait(lock, [&] { return ready_.contains(i); });
  auto node = ready_.extract(i);
  ++given_;
  lock.unlock();
  cv_.notify_all();
  return std::move(node.mapped());
}

}  // namespace zu::sync
