// The pending task's pass: the chunks that pending records lack, fetched from
// the live sessions (the sender first), stored, then the pending job. A
// large file's side file is assembled while its chunks arrive, so that its
// apply only has to put it in place.
#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "chunk_pipeline.hpp"
#include "zu/sync/engine/apps.hpp"
#include "zu/sync/engine/early_side_file.hpp"
#include "zu/sync/engine/fsops.hpp"
#include "zu/sync/engine/jobs.hpp"
#include "zu/sync/log.hpp"
#include "zu/sync/node/peers.hpp"
#include "zu/sync/store/chunk_batch.hpp"
#include "zu/sync/store/chunk_store.hpp"
#include "zu/sync/store/held_rows.hpp"
#include "zu/sync/store/peer_rows.hpp"

namespace zu::sync {

namespace {

struct FetchItem {
  std::string chunk;
  std::string peer;
  std::string folder;
  EarlySideFile* early = nullptr;  // assembling the file this chunk is for
};

// A version lacking this many chunks or more is assembled while they arrive;
// smaller ones gain little from it.
constexpr std::size_t kEarlyFromChunks = 4;
// At most this many at once, each holding at most its bound of plaintext.
constexpr std::size_t kMostEarly = 4;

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
  std::vector<std::vector<std::string>> missing;
  std::map<std::string, int> wanted_by;  // rows lacking each chunk
  for (const auto& row : rows) {
    missing.push_back(missing_chunk_ids(*node.engine, row.rec));
    if (missing.back().empty()) ready = true;
    for (const auto& id : missing.back()) ++wanted_by[id];
  }
  std::vector<std::pair<std::string, std::shared_ptr<net::QuicConnection>>> live;
  {
    std::lock_guard lock(node.sessions_mu);
    for (const auto& [id, session] : node.sessions)
      if (auto conn = session->quic_connection()) live.emplace_back(id, std::move(conn));
  }
  auto ring = engine_group_keyring(*node.engine);
  std::vector<std::unique_ptr<EarlySideFile>> early;
  std::vector<std::string> enabled;
  if (!live.empty() && ring) {
    auto guard = node.engine->lock_db();
    if (auto listed = db_enabled_folders(guard.db)) enabled = std::move(*listed);
  }
  std::set<std::string> seen;
  std::vector<FetchItem> items;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const FileRec& rec = rows[r].rec;
    EarlySideFile* assembling = nullptr;
    // Only a file whose missing chunks no other row waits for: each chunk's
    // plaintext goes to one assembly.
    if (!live.empty() && ring && early.size() < kMostEarly && missing[r].size() >= kEarlyFromChunks &&
        std::find(enabled.begin(), enabled.end(), rec.folder) != enabled.end() &&
        std::all_of(missing[r].begin(), missing[r].end(), [&](const std::string& id) { return wanted_by[id] == 1; })) {
      if (const AppManifest* manifest = app_manifest_by_id(rec.folder)) {
        const std::set<std::string> coming(missing[r].begin(), missing[r].end());
        if (auto e = EarlySideFile::start(*node.engine, *ring, *manifest, rec, coming, ChunkPipelineOptions{}.store_threads,
                                          [this] { return stopping(); })) {
          assembling = e.get();
          early.push_back(std::move(e));
        }
      }
    }
    for (const auto& id : missing[r])
      if (seen.insert(id).second) items.push_back(FetchItem{id, rows[r].peer, rec.folder, assembling});
  }
  std::size_t fetched = 0;
  if (!items.empty()) {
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
      if (!early.empty())
        options.on_plain = [&](std::size_t i, SecretBuffer plain) {
          if (EarlySideFile* e = items[i].early) e->give(items[i].chunk, std::move(plain));
        };
      (void)fetch_chunks(jobs, *ring, batch, options, [&](std::size_t i, const ChunkFetchOutcome& out) {
        const FetchItem& item = items[i];
        if (out.kind != ChunkFetchOutcome::Kind::Fetched && item.early) item.early->lost(item.chunk);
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
      for (const auto& e : early) e->end_of_fetch();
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
  for (const auto& e : early) e->end_of_fetch();
  if (ready) {
    const EarlySideFiles sides = [&](const FileRec& rec) -> std::optional<ApplyPage::Outside> {
      for (const auto& e : early)
        if (e->record().folder == rec.folder && e->record().path == rec.path) {
          auto side = e->take(rec);
          if (side) log_debug(rec.folder + ": " + rec.path + " montado mientras llegaban sus trozos");
          return side;
        }
      return std::nullopt;
    };
    auto applied = engine_apply_pending(*node.engine, sides);
    if (!applied) log_warn("pendientes: " + applied.error().text());
    else if (*applied > 0) log_debug(std::to_string(*applied) + " versión(es) pendientes aplicadas");
  }
  return fetched;
}

}  // namespace zu::sync
