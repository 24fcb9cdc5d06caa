// The pending task's pass: the chunks that pending records lack, fetched from
// the live sessions (the sender first), stored, then the pending job.
#include <algorithm>
#include <set>

#include "zu/sync/engine/fsops.hpp"
#include "zu/sync/engine/jobs.hpp"
#include "zu/sync/log.hpp"
#include "zu/sync/node/peers.hpp"
#include "zu/sync/store/chunk_batch.hpp"
#include "zu/sync/store/chunk_store.hpp"
#include "zu/sync/store/held_rows.hpp"

namespace zu::sync {

namespace {

struct FetchItem {
  std::string chunk;
  std::string peer;
  std::string folder;
};

struct ChunkFetchOutcome {
  enum class Kind { Fetched, NotFetched, StoreFailed };
  Kind kind = Kind::NotFetched;
  std::size_t bytes = 0;
  std::string reason;
};

using Candidates = std::vector<std::pair<std::string, std::shared_ptr<net::QuicConnection>>>;

ChunkFetchOutcome chunk_fetch_task(const FetchItem& item, const Candidates& conns, const Keyring& ring,
                                   ChunkBatch& batch) {
  std::optional<std::string> store_failure;
  for (const auto& [peer, conn] : conns) {
    auto got = fetch_chunk_from_peer(*conn, item.chunk, kChunkFetchLimit);
    if (got.kind != ChunkFetchResult::Kind::Found) continue;
    auto stored = batch.put_received(ring, item.chunk, got.bytes);
    if (stored) return {ChunkFetchOutcome::Kind::Fetched, got.bytes.size(), {}};
    const auto word = classify_io_error(stored.error());
    // A full or closed disk fails the same way from every holder; a chunk
    // that does not verify may be good at the next one.
    if (word != "error") return {ChunkFetchOutcome::Kind::StoreFailed, 0, word};
    store_failure = word;
  }
  if (store_failure) return {ChunkFetchOutcome::Kind::StoreFailed, 0, *store_failure};
  return {};
}

}  // namespace

std::size_t PeerNetwork::pending_pass() {
  NodeState& node = *node_;
  if (!node_has_group(node)) return 0;
  std::vector<PendingEntry> rows;
  {
    auto guard = node.engine->lock_db();
    if (auto listed = db_list_pending(guard.db)) rows = std::move(*listed);
  }
  if (rows.empty()) return 0;
  bool ready = false;
  std::set<std::string> seen;
  std::vector<FetchItem> items;
  for (const auto& row : rows) {
    const auto missing = missing_chunk_ids(*node.engine, row.rec);
    if (missing.empty()) ready = true;
    for (const auto& id : missing)
      if (seen.insert(id).second) items.push_back(FetchItem{id, row.peer, row.rec.folder});
  }
  std::size_t fetched = 0;
  if (!items.empty()) {
    Candidates live;
    {
      std::lock_guard lock(node.sessions_mu);
      for (const auto& [id, session] : node.sessions)
        if (auto conn = session->quic_connection()) live.emplace_back(id, std::move(conn));
    }
    auto ring = engine_group_keyring(*node.engine);
    if (!live.empty() && ring) {
      // One flush for the pass's chunks instead of two per chunk; the
      // pending job below reads them only after it.
      ChunkBatch batch(node.engine->store());
      std::set<std::string> folders;
      std::mutex mu;
      std::size_t next = 0;
      std::vector<std::thread> workers;
      const auto worker = [&] {
        for (;;) {
          std::size_t i;
          {
            std::lock_guard lock(mu);
            if (next >= items.size() || stopping()) return;
            i = next++;
          }
          const FetchItem& item = items[i];
          Candidates order = live;
          std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
            return (a.first == item.peer) > (b.first == item.peer);
          });
          const auto out = chunk_fetch_task(item, order, *ring, batch);
          std::lock_guard lock(mu);
          if (out.kind == ChunkFetchOutcome::Kind::Fetched) {
            ++fetched;
            folders.insert(item.folder);
            std::lock_guard stats(node.stats_mu);
            ++node.stats.chunks_in;
            node.stats.bytes_in += out.bytes;
          } else if (out.kind == ChunkFetchOutcome::Kind::StoreFailed) {
            log_warn(item.folder + ": no se pudo guardar un trozo (" + out.reason + ")");
            engine_set_folder_error(*node.engine, item.folder, out.reason);
          }
        }
      };
      const std::size_t n = std::min(items.size(), kParallelFetches);
      for (std::size_t i = 0; i < n; ++i) workers.emplace_back(worker);
      for (auto& w : workers) w.join();
      if (auto flushed = batch.flush(); !flushed) {
        // The chunks not in place are fetched again on a later pass.
        const auto word = classify_io_error(flushed.error());
        for (const auto& folder : folders) {
          log_warn(folder + ": no se pudo guardar un trozo (" + word + ")");
          engine_set_folder_error(*node.engine, folder, word);
        }
        fetched = 0;
      }
      if (fetched > 0) ready = true;
    }
  }
  if (ready) {
    auto applied = engine_apply_pending(*node.engine);
    if (!applied) log_warn("pendientes: " + applied.error().text());
    else if (*applied > 0) log_debug(std::to_string(*applied) + " versión(es) pendientes aplicadas");
  }
  return fetched;
}

}  // namespace zu::sync
