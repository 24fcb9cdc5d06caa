// The records the local API builds from the node: the device list and the
// status record with its folder entries, read from the folded group, the
// sessions registry and the state store through their public calls. Each
// record takes the node's locks one at a time, only while it copies. The
// per-folder counts of a large folder are kept in a FolderSummaryCache until
// the store's change counter moves; the cache is safe from any thread.
#pragma once

#include <cstdint>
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

// {group, devices, revoked, proposals, this_revoked}; a peers table that
// cannot be read leaves last_seen 0 and routes empty.
json::Value node_device_list(NodeState& node);

// The status record (version, device, name, anchor, port, root, addrs,
// folders, trash, relay, pairing, stats, devices, started, store_bytes).
Result<json::Value> node_folder_status(NodeState& node, bool pairing_open, FolderSummaryCache& cache);

}  // namespace zu::sync
