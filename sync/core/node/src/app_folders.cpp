/*
 * Switches an app's folder on or off for this device and tells where it lives and how the device
 * is reached. Registering an app reads the enabled folders first and goes through the full switch
 * only when the app is not among them. The switch stores the flag, prepares the directory, queues
 * a scan and then closes the live sessions.
 */
#include "zu/sync/node/app_folders.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "zu/files.hpp"
#include "zu/sync/node/group_log.hpp"
#include "zu/sync/node/routes.hpp"
#include "zu/sync/store/peer_rows.hpp"

namespace zu::sync {

namespace {

Status make_app_folder(const AppRef& app, const std::filesystem::path& path) {
  if (app.id == kPrivateAppFolder) return create_private_dir(path);
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail("crear " + path.string() + ": " + ec.message());
  return {};
}

bool folder_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::filesystem::path node_app_folder_path(const NodeState& node, const AppRef& app) {
  return node.engine->config().root / app.dir;
}

Result<std::filesystem::path> node_set_folder_enabled(NodeState& node, const AppRef& app, bool enabled) {
  // Returns at once when a group already exists; a failure here leaves the folder flag untouched.
  if (enabled) ZU_TRY(node_create_group(node));
  {
    // One hold of the lock covers both writes, so no other holder sees the new flag without the
    // reset.
    auto g = node.engine->lock_db();
    ZU_TRY(db_set_folder_enabled(g.db, app.id, enabled, now_ms_skewed(node.engine->config())));
    ZU_TRY(db_reset_all_remote_seq(g.db));
  }
  const auto path = node_app_folder_path(node, app);
  if (enabled) {
    ZU_TRY(make_app_folder(app, path));
    node_queue_folder_scan(node, app.id);
  }
  node.folder_generation.fetch_add(1);
  // Closed outside the lock: a session may leave the map as it closes.
  std::vector<std::shared_ptr<PeerSession>> live;
  {
    std::lock_guard lock(node.sessions_mu);
    for (const auto& [id, session] : node.sessions) live.push_back(session);
  }
  for (const auto& session : live) session->close(kCloseFoldersChanged, kCloseFoldersChangedReason);
  return path;
}

// The flag in the result is true when the folder was already enabled. A missing directory is then
// made again and scanned, with no session closed.
Result<std::pair<std::filesystem::path, bool>> node_register_app(NodeState& node, const AppRef& app) {
  std::vector<std::string> enabled;
  {
    auto g = node.engine->lock_db();
    enabled = ZU_TRY(db_enabled_folders(g.db));
  }
  if (std::find(enabled.begin(), enabled.end(), app.id) != enabled.end()) {
    const auto path = node_app_folder_path(node, app);
    if (!folder_exists(path)) {
      ZU_TRY(make_app_folder(app, path));
      node_queue_folder_scan(node, app.id);
    }
    return std::pair{path, true};
  }
  auto path = ZU_TRY(node_set_folder_enabled(node, app, true));
  return std::pair{std::move(path), false};
}

std::vector<std::string> node_own_addresses(const NodeState& node) {
  const auto& config = node.engine->config();
  // Negative means no socket port is set: -1 gives the configured listen port, 4000 gives 4000.
  const std::int32_t socket = node.socket_port.load();
  const std::uint16_t port = socket >= 0 ? static_cast<std::uint16_t>(socket) : config.listen.port;
  return own_addresses(config, port);
}

}  // namespace zu::sync
