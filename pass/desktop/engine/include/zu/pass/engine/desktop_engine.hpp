// The desktop program's side of the sync engine: whether it manages the engine
// by itself, the engine copy its package ships, the engine state view the
// front end polls, and the blocking bodies of the engine panel and pairing
// commands. Everything goes through the engine client (one connection per
// request) and keeps no state, so any number of threads may call at once.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zu/json.hpp"
#include "zu/pass/engine_client.hpp"

namespace zu::pass {

// The folder the engine keeps for the password manager holds this file.
inline constexpr std::string_view kSyncedVaultName = "zupass-vault.zupass";

// An error as the front end gets it: "not_running", the engine's key, or
// "io: <text>" (full), "io" alone (short).
std::string engine_error_full(const EngineClientError& e);
std::string engine_error_short(const EngineClientError& e);

template <class T = json::Value>
using EngineResult = std::expected<T, std::string>;

// ZUPASS_DATA_DIR unset, or ZUPASS_ENGINE_AUTO exactly "1".
bool engine_auto_enabled();
// With ZUPASS_DATA_DIR: the same test; else the install kind is deb, rpm or nsis.
bool engine_comes_with_package();
// ZUPASS_SYNC_BUNDLE when it exists (no further search), else
// <exe dir>/../lib/zupass/zu-sync, then <exe dir>/../lib/Zu Pass/zu-sync.
std::optional<std::filesystem::path> find_shipped_engine();
std::optional<std::filesystem::path> find_shipped_engine_near(const std::optional<std::filesystem::path>& exe);

// app.register for "pass" (30 s): the engine's folder, or "no_path".
EngineResult<std::string> register_app_with_engine();

// Whether two folder texts name one folder (canonical paths, else the texts
// without trailing separators, compared whole or component by component).
bool same_folder(const std::optional<std::string>& a, const std::optional<std::string>& b);

json::Value engine_device_view(const json::Value& entry);

// The state view: six keys when the engine does not answer hello, the rest
// copied from hello and app.status when it does. `sync_folder` is the
// desktop's setting, copied before the call.
json::Value engine_state_body(const std::optional<std::string>& sync_folder);

EngineResult<void> engine_install_body();
// register, then pair.start with fresh, qr, app and the hint when given.
EngineResult<> engine_pair_start_body(std::optional<bool> fresh, const std::optional<std::string>& hint);
// pair.join (90 s); errors in the short form.
EngineResult<> engine_pair_join_body(const std::string& code);
EngineResult<> engine_pair_status_body();
EngineResult<void> engine_pair_cancel_body();
// device.remove (30 s); errors in the short form.
EngineResult<> engine_remove_device_body(const std::string& device);

// The engine's update package that waits for an administrator: the update is
// "ready", needs_admin, and its path is a regular file (not a symbolic link)
// owned by this user directly inside the engine's `updates` folder. Only a
// place to look: what gets installed is checked against a signed record.
struct ReadyEnginePackage {
  std::filesystem::path path;
  std::string version;
};
std::optional<ReadyEnginePackage> ready_engine_update_package();

}  // namespace zu::pass
