// Folder summaries: this device's digest of every enabled folder, and the
// judgement of a peer's summary (a changed set of shared folders ends the
// session; a lasting difference first queues a local scan, then asks the
// peer for its whole index, at most once a minute per peer). Synchronous and
// safe from any thread; locks in the node's order, one after the other.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/sync/msg.hpp"
#include "zu/sync/node/node.hpp"

namespace zu::sync {

inline constexpr std::chrono::seconds kFullIndexInterval{60};

// Msg::Summary of the enabled folders; any database error is returned.
Result<Msg> node_build_summary(NodeState& node);

// Nothing, or Msg::Want{0} to send back. Error "las carpetas en común
// cambiaron ({old} → {new}): se rehace la sesión" when the shared folders
// changed, or the database's.
Result<std::optional<Msg>> node_compare_summary(NodeState& node, std::string_view peer,
                                                std::span<const std::string> session_folders,
                                                const std::vector<std::string>& folders,
                                                const std::map<std::string, std::string>& sums);

}  // namespace zu::sync
