// The desktop program's updater record: its state machine and the state's
// front-end form, the last verified payload, the feed location with its URL
// rule, the switch that turns self-update off and the timing variables. One
// record per run, shared by the schedule, the checks and the commands. The
// state and the payload each sit behind their own lock, held only to copy or
// replace a value and never together; the listener runs after the lock is let go.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zu/json.hpp"
#include "zu/update/package.hpp"

namespace zu::pass {

struct AppState;

inline constexpr std::string_view kRunningVersion = "0.2.12";
inline constexpr std::string_view kBuiltinDesktopFeed = "https://updates.veltrano.app/pass/updates/v1/stable.json";
inline constexpr std::string_view kProductPage = "https://veltrano.app/apps/pass/#computer";

struct UpdateIdle {};
struct UpdateChecking {};
struct UpdateUpToDate {
  std::int64_t at = 0;
};
struct UpdateAvailable {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> kind;
  std::optional<std::string> page;
  std::optional<std::uint64_t> size;
  bool important = false;
};
struct UpdateDownloading {
  std::string version;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
struct UpdateReady {
  std::string version;
  std::string path;
  std::optional<std::string> notes;
  bool important = false;
};
struct UpdateFailed {
  std::string error;
};

using UpdateState = std::variant<UpdateIdle, UpdateChecking, UpdateUpToDate, UpdateAvailable, UpdateDownloading,
                                 UpdateReady, UpdateFailed>;

// {"state": "idle" | "checking" | "upToDate" | ..., and the state's own keys},
// keys in ascending byte order.
json::Value update_state_json(const UpdateState& state);

// The verified payload of the feed, as the updater keeps it.
struct UpdatePayload {
  std::string version;
  std::optional<std::string> released;
  std::optional<std::string> page;
  std::map<std::string, std::string> notes;                 // language tag -> text
  std::map<std::string, update::SignedPackage> downloads;  // install kind -> signed size and SHA-256
  std::map<std::string, std::string> urls;                  // install kind -> absolute, allowed URL
  bool important = false;
};

struct Updater {
  std::filesystem::path data_dir;
  std::string feed;
  std::string running_version{kRunningVersion};
  std::optional<std::string> install_kind;
  std::function<void()> listener;

  mutable std::mutex state_mutex;
  UpdateState state;
  mutable std::mutex payload_mutex;
  std::optional<UpdatePayload> payload;

  // One download at a time: a second one waits, then finds the verified file.
  std::mutex download_mutex;
  // The automatic checks' bookkeeping: when the last one started (0: none yet
  // in this run) and whether one runs now.
  std::atomic<std::int64_t> last_check_ms{0};
  std::atomic<bool> check_running{false};
  // An installation that succeeded: later requests have nothing left to do.
  std::atomic<bool> installed{false};

  UpdateState state_copy() const;
  std::optional<UpdatePayload> payload_copy() const;
};

// A record for the data folder: the feed location of this run, the running
// version, this run's install kind, state Idle, no payload, no listener.
std::shared_ptr<Updater> new_update_state(std::filesystem::path data_dir);

// The updater of the application, built on first use with the listener that
// emits "update-state" (payload null). Safe from any thread.
std::shared_ptr<Updater> updater_of(AppState& app);

// Replaces the state under the lock, lets it go, then calls the listener.
void set_update_state(Updater& updater, UpdateState state);
// The package of the Ready state; none in every other state.
std::optional<std::string> ready_update_path(const Updater& updater);

// ZUPASS_NO_UPDATE set: false; ZUPASS_DATA_DIR unset: true; else whether
// ZUPASS_UPDATE_FEED is set.
bool updates_allowed();
// The setting "language", or for "system" the first of the system's
// preferred locales as a tag ("en" when there is none).
std::string effective_language(AppState& app);
// ZUPASS_UPDATE_FEED when set, valid text and allowed; else the built-in feed.
std::string update_feed_url();
// An absolute URL (libcurl's parser, no user information) that is https, or
// plain http to the host 127.0.0.1 or localhost.
bool update_url_allowed(std::string_view text);
// The seconds of the variable (a signed decimal integer) as milliseconds,
// saturated at the 64-bit range; only while ZUPASS_UPDATE_FEED is set.
std::optional<std::int64_t> read_update_env_ms(const char* name);

}  // namespace zu::pass
