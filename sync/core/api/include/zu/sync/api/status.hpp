// The records the local API builds from the node: the device list and the
// status record with its folder entries, read from the folded group, the
// sessions registry and the state store through their public calls. Each
// record takes the node's locks one at a time, only while it copies. The
// per-folder counts of a large folder are kept in a FolderSummaryCache until
// the store's change counter moves; the cache is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>
#include <map>
#include <mutex>
#include <string>

#include "zu/error.hpp"
#include "zu/json.hpp"
#include "zu/sync/node/node.hpp"
#include "zu/sync/store/chunk_store.hpp"

namespace zu::sync {

class FolderSummaryCache {
 public:
  struct Summary {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::int64_t last_change = 0;
  };
  // The folder's live-file count, their bytes and its newest record time;
  // the caller holds the database lock.
  Result<Summary> get(Db& db, std::string_view folder, const std::string& group);

  // store_total_bytes, recounted only when the store's folders (every chunk
  // is renamed into one, and removed from one) show a change since the last
  // count; a folder changed too recently for its time stamp to tell a later
  // change apart is counted again next time.
  std::uint64_t store_bytes(const ChunkStore& store);

 private:
  std::mutex mu_;
  std::mutex store_mu_;
  std::string store_key_;
  std::uint64_t store_bytes_ = 0;
  struct Entry {
    std::string key;
    Summary summary;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

// What the peer sessions know of one peer, for its folder states: the
// protocol and folder list of its hello, and its last folder summary.
struct PeerLiveView {
  std::uint32_t proto = 0;
  std::vector<std::string> folders;
};
struct PeerSummaryView {
  std::string remote_digest;
  std::int64_t seen_at_ms = 0;  // when it was compared (ms since the epoch)
};
struct PeerViews {
  std::function<std::optional<PeerLiveView>(const std::string& device_id)> live;
  std::function<std::optional<PeerSummaryView>(const std::string& device_id, const std::string& folder)> summary;
};

// The views of a running node: the live table's hellos and the summaries the
// sessions compared. They hold the node weakly and read it under its locks.
PeerViews node_peer_views(const std::shared_ptr<NodeState>& node);

struct PeerFolderState {
  std::string state;  // ok, differs, checking, offline, not_enabled, old_version
  std::optional<std::uint64_t> secs;
};
// The first rule that holds: no live session "offline"; protocol below 2
// "old_version"; folder not in its hello "not_enabled"; no summary, or one
// older than 3 x max(summary_secs, 1) + 5 s, "checking"; the same digest as
// `local_digest` "ok", else "differs" (both with the summary's age).
PeerFolderState peer_folder_state(const std::optional<PeerLiveView>& live, const std::optional<PeerSummaryView>& summary,
                                  std::string_view folder, std::string_view local_digest, std::uint64_t summary_secs,
                                  std::int64_t now);

// {group, devices, revoked, proposals, this_revoked}; a peers table that
// cannot be read leaves last_seen 0 and routes empty.
json::Value node_device_list(NodeState& node);

// The status record (version, device, name, anchor, port, root, addrs,
// folders, trash, relays, pairing, stats, devices, started, store_bytes).
// Without peer views a connected peer reads "checking". A database read that
// fails gives its fall-back (no folders enabled, no rows, counts 0, an empty
// digest), so the record is always built.
Result<json::Value> node_folder_status(NodeState& node, bool pairing_open, FolderSummaryCache& cache,
                                       const PeerViews* views = nullptr);

}  // namespace zu::sync
