// The pending task's pass: the chunks that pending records lack, fetched from
// the live sessions (the sender first), stored, then the pending job.
#include <algorithm>
#include <set>

#include "chunk_pipeline.hpp"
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
    std::vector<std::pair<std::string, std::shared_ptr<net::QuicConnection>>> live;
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
      std::vector<ChunkFetchJob> jobs;
      jobs.reserve(items.size());
      for (const FetchItem& item : items) {
        ChunkFetchJob job{item.chunk, {}};
        // The sender first, then the other live sessions.
        for (const auto& [peer, conn] : live)
          if (peer == item.peer) job.holders.push_back(conn);
        for (const auto& [peer, conn] : live)
          if (peer != item.peer) job.holders.push_back(conn);
        jobs.push_back(std::move(job));
      }
      ChunkPipelineOptions options;
      options.parallel = kParallelFetches;
      options.limit = kChunkFetchLimit;
      options.stopping = [this] { return stopping(); };
      (void)fetch_chunks(jobs, *ring, batch, options, [&](std::size_t i, const ChunkFetchOutcome& out) {
        const FetchItem& item = items[i];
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
      });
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
