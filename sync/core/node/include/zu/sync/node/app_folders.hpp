// App folders and own addresses: an app registers its folder, the user turns
// a folder on or off (any change makes every peer start its index over), and
// the node lists the addresses it tells other devices. Synchronous, safe from
// any thread; the database lock and the sessions lock are taken one after the
// other, never together.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu/error.hpp"
#include "zu/sync/node/node.hpp"

namespace zu::sync {

// An app as the local API resolved it: its folder id and its folder's name
// under the sync root.
struct AppRef {
  std::string id;
  std::string dir;
};

// The vault's folder holds secrets: it is made private (0700).
inline constexpr std::string_view kPrivateAppFolder = "pass";

// Enabling makes sure the device has a group, creates the folder and queues
// a scan; both directions reset every peer's remote_seq, bump
// folder_generation and close every live session ("folders changed").
Result<std::filesystem::path> node_set_folder_enabled(NodeState& node, const AppRef& app, bool enabled);
// (folder path, whether it was already enabled). An enabled app whose folder
// is gone gets it back and a scan, without disturbing the peers.
Result<std::pair<std::filesystem::path, bool>> node_register_app(NodeState& node, const AppRef& app);

std::filesystem::path node_app_folder_path(const NodeState& node, const AppRef& app);

std::vector<std::string> node_own_addresses(const NodeState& node);

}  // namespace zu::sync
