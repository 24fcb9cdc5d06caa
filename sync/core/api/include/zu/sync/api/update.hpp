// The engine's self-update record (EngineUpdater), the forms of its state, the
// status object the local API shows, the two process-wide hook slots through
// which the API reaches the self-update, and the rules of whether updates are
// on and which feed locations are acceptable. The record is shared by
// reference count; its state and last-check time each sit behind their own
// lock, held only to copy a value. The slots are set at most once and are
// safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zu/async.hpp"
#include "zu/error.hpp"
#include "zu/json.hpp"
#include "zu/sync/api_records.hpp"
#include "zu/update/engine_feed.hpp"

namespace zu::sync {

// The built-in feed, used when ZUSYNC_UPDATE_FEED is absent or not acceptable.
inline constexpr std::string_view kBuiltinUpdateFeed = update::kEngineBuiltinFeed;

struct EngineUpdater {
  std::filesystem::path data_dir;
  std::string feed;
  std::string current;
  std::optional<std::string> install_kind;

  mutable std::mutex state_mu;
  EngineUpdateState state;
  mutable std::mutex check_mu;
  std::int64_t last_check = 0;

  // The signed size and digest of the package a Ready state names (under
  // state_mu, set with it), checked again right before the package runs.
  std::string ready_path;
  std::uint64_t ready_size = 0;
  std::string ready_sha256;
  // One check at a time (two downloads would share one ".part" file), and one
  // install step at a time.
  std::mutex run_mu;
  std::atomic<bool> installing{false};
  // The check under way on the service: later callers await its outcome
  // instead of a thread of their own (under check_mu).
  bool check_running = false;
  std::vector<std::shared_ptr<OneShot<EngineUpdateState>>> check_waiters;
};

EngineUpdateState get_engine_update_state(const EngineUpdater& updater);
void set_engine_update_state(EngineUpdater& updater, EngineUpdateState state);
// Downloading { version: "0.2.0", done: 10, total: 20 }, Idle, ...
std::string update_state_log_text(const EngineUpdateState& state);
// None, or Some("user").
std::string install_kind_log_text(const std::optional<std::string>& kind);
// The state's JSON form plus kind, current, auto, last_check and needs_admin.
json::Value engine_update_status(const EngineUpdater& updater);

// ZUSYNC_NO_UPDATE present, or ZUSYNC_HOME present without ZUSYNC_UPDATE_FEED,
// or config.json's auto_update false: off. Read anew on every call.
bool updates_enabled(const std::filesystem::path& data_dir);
// https://, or plain http:// to exactly 127.0.0.1 or localhost (with a port or
// not); the location is parsed as a URL, so user information is refused.
bool url_acceptable(std::string_view text);
// ZUSYNC_UPDATE_FEED when it is UTF-8 and acceptable, else the built-in feed.
std::string choose_update_feed();

// A record for this run: state Idle when updates are on, else Off.
std::shared_ptr<EngineUpdater> make_engine_updater(std::filesystem::path data_dir, std::string current,
                                                   std::optional<std::string> install_kind);

using UpdateStatusHook = std::function<json::Value()>;
using UpdateCheckHook = std::function<boost::asio::awaitable<Result<json::Value>>(std::string action)>;

// Each slot takes its first hook; a later one is ignored (false).
bool set_update_status_hook(UpdateStatusHook hook);
bool set_update_check_hook(UpdateCheckHook hook);
// Null when empty.
const UpdateStatusHook* update_status_hook();
const UpdateCheckHook* update_check_hook();

// The status object when the status hook is registered, else JSON null.
json::Value api_update_status();

}  // namespace zu::sync
