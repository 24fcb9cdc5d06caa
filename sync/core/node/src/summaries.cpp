/*
 * Builds the per-folder digest summary sent to a peer and compares a received one with our own. A
 * mismatch is acted on only once it repeats with both digests unchanged and nothing pending here:
 * first a scan of the folder is queued, then the peer's whole index is asked for. The last digests
 * seen are kept in the node per peer and folder, so the count runs across calls. The database lock
 * is released before the other locks are taken.
 */
#include "zu/sync/node/summaries.hpp"

#include <algorithm>

#include "zu/net/identity.hpp"
#include "zu/sync/log.hpp"
#include "zu/sync/node/peers.hpp"
#include "zu/sync/store/file_rows.hpp"
#include "zu/sync/store/held_rows.hpp"
#include "zu/sync/store/peer_rows.hpp"

namespace zu::sync {

namespace {

std::string joined(std::span<const std::string> texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

Result<Msg> node_build_summary(NodeState& node) {
  Msg::Summary out;
  auto guard = node.engine->lock_db();
  out.folders = ZU_TRY(db_enabled_folders(guard.db));
  for (const auto& f : out.folders) out.sums[f] = ZU_TRY(db_folder_digest(guard.db, f));
  return Msg{std::move(out)};
}

Result<std::optional<Msg>> node_compare_summary(NodeState& node, std::string_view peer,
                                                std::span<const std::string> session_folders,
                                                const std::vector<std::string>& folders,
                                                const std::map<std::string, std::string>& sums) {
  struct Own {
    std::string digest;
    std::int64_t pending = 0;
  };
  std::vector<std::string> enabled;
  std::map<std::string, Own> own;
  {
    auto guard = node.engine->lock_db();
    enabled = ZU_TRY(db_enabled_folders(guard.db));
    for (const auto& f : session_folders) {
      Own o;
      o.digest = ZU_TRY(db_folder_digest(guard.db, f));
      o.pending = db_count_pending(guard.db, f).value_or(0);
      own[f] = std::move(o);
    }
  }
  std::vector<std::string> common;
  for (const auto& f : enabled)
    if (contains(folders, f)) common.push_back(f);
  // Both lists are our enabled folders filtered by the peer's, so they are compared in order. The
  // session loop returns this error, which ends the session.
  if (!std::equal(common.begin(), common.end(), session_folders.begin(), session_folders.end()))
    return fail("las carpetas en común cambiaron (" + joined(session_folders) + " \u2192 " + joined(common) +
                "): se rehace la sesión");
  {
    std::lock_guard lock(node.sessions_mu);
    const auto it = node.sessions.find(std::string(peer));
    if (it != node.sessions.end()) it->second->set_peer_folders(folders);
  }
  bool full_index = false;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(node.mismatches_mu);
    for (const auto& [folder, mine] : own) {
      const auto theirs = sums.find(folder);
      if (theirs == sums.end()) continue;
      auto& rec = node.summary_mismatches[{std::string(peer), folder}];
      // Has to be worked out before the record is overwritten below.
      const bool unchanged = rec.remote == theirs->second && rec.own == mine.digest;
      rec.seen_at = now;
      rec.remote = theirs->second;
      rec.own = mine.digest;
      if (theirs->second == mine.digest) {
        rec.streak = 0;
      } else if (unchanged && mine.pending <= 0) {
        // With the same two digests each time: the first summary only stores them, the second
        // makes the streak 1 and queues the scan, the third makes it 2 and asks for the index.
        if (rec.streak++ == 0) node_queue_folder_scan(node, folder);
        if (rec.streak >= 2) {
          rec.streak = 0;
          full_index = true;
        }
      } else {
        rec.streak = 0;
      }
    }
  }
  if (!full_index) return std::optional<Msg>();
  std::lock_guard lock(node.full_index_mu);
  const auto last = node.full_index_requested.find(std::string(peer));
  if (last != node.full_index_requested.end() &&
      std::chrono::duration_cast<std::chrono::seconds>(now - last->second) < kFullIndexInterval)
    return std::optional<Msg>();
  // The streak is already back at 0, so a request held back by the interval above needs two more
  // unchanged mismatches before it is tried again.
  node.full_index_requested[std::string(peer)] = now;
  log_warn("el resumen de " + net::format_device_id(peer) + " no coincide con el nuestro: se le pide el índice entero");
  return std::optional<Msg>(Msg{Msg::Want{0}});
}

}  // namespace zu::sync
