// The pending pass's chunk fetcher: up to `parallel` requests in flight on
// the peers' connections, their replies read in the order they were sent by
// the one thread that sends them, and each reply verified and stored into
// the batch on a few store threads, so that no reader per request waits on
// the connection. A chunk tries its holders in order: absent, failed, timed
// out (60 s per request) or failing verification moves it to the next; any
// other store failure (a full or closed disk fails the same way from every
// holder) ends it. Blocks the calling thread until every chunk has ended or
// `stopping` says so; the candidates' connections must outlive the call.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zu/sync/frame.hpp"
#include "zu/sync/store/chunk_batch.hpp"
#include "zu/sync/store/keyring.hpp"

namespace zu::sync {

struct ChunkFetchOutcome {
  enum class Kind { Fetched, NotFetched, StoreFailed };
  Kind kind = Kind::NotFetched;
  std::size_t bytes = 0;  // Fetched: the sealed bytes received
  std::string reason;     // StoreFailed: the error's class
};

// One chunk to fetch, with its holders in the order they are tried.
struct ChunkFetchJob {
  std::string chunk;
  std::vector<std::shared_ptr<PeerConnection>> holders;
};

struct ChunkPipelineOptions {
  std::size_t parallel = 8;
  unsigned store_threads = 2;
  std::chrono::milliseconds limit{60'000};
  std::function<bool()> stopping;  // none: never
  // Hears each fetched chunk's verified plaintext, on the store thread that
  // verified it, before its outcome; may block for a while (that thread
  // then waits, and so in time does the fetch) and may run beside itself.
  // The buffer belongs to the fetch's pool: it goes back there when dropped,
  // and is wiped and freed instead once the fetch is over.
  std::function<void(std::size_t job, SecretBuffer plain)> on_plain;
};

// One outcome per job, in the jobs' order; `on_done` (if any) hears each as
// it ends, on the thread that ended it, one call at a time.
std::vector<ChunkFetchOutcome> fetch_chunks(
    const std::vector<ChunkFetchJob>& jobs, const Keyring& ring, ChunkBatch& batch,
    const ChunkPipelineOptions& options,
    const std::function<void(std::size_t job, const ChunkFetchOutcome&)>& on_done = {});

}  // namespace zu::sync
