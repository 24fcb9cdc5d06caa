// Installing, registering, starting, upgrading and restarting the engine for
// the current user: the per-user copy at ~/.local/bin/zu-sync with a systemd
// user unit (or, without a user systemd, a session autostart entry), and a
// packaged engine that is only ever started. Every call blocks the calling
// thread (up to about 25 s for a restart) and keeps no state; two callers may
// start the engine at once, and the engine itself refuses to run twice.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zu/pass/engine_client.hpp"

namespace zu::pass {

inline constexpr std::chrono::seconds kEngineStartTimeout{15};

// The unit file, exactly.
std::string engine_unit_text();
// The autostart entry for the engine at `engine`, its path escaped by the
// Desktop Entry rules inside the quoted Exec argument.
std::string engine_autostart_text(const std::filesystem::path& engine);

// Under user_config_dir().
std::filesystem::path engine_unit_path();
std::filesystem::path engine_autostart_path();

// Replaces target with a copy of source, mode 0755, through ".zu-sync.new"
// beside it (written, flushed and renamed over the target; the folder is
// flushed too). A failure leaves the target as it was and no temporary file.
ClientResult<> copy_engine_binary(const std::filesystem::path& source, const std::filesystem::path& target);

// Installs `engine` as the user engine (unless a packaged one exists, which is
// only started), registers it and starts it; success means it answers.
ClientResult<> install_engine_service(const std::filesystem::path& engine);

// Starts the installed engine when it does not answer: through systemd when
// that works, else directly (`serve`, output appended to zu-sync.log in the
// engine home). Success once it answers within `timeout`.
ClientResult<> start_engine(std::chrono::milliseconds timeout);

// Restarts the running engine: through systemd when it says systemd runs it,
// else by SIGTERM to its pid (only when that pid is positive and is the
// process serving the socket), then starts it again.
ClientResult<> restart_engine(std::chrono::milliseconds timeout);

struct EnsureOutcome {
  enum class Kind { Running, Started, Installed, Upgraded, Missing, Failed };
  Kind kind = Kind::Missing;
  std::string payload;  // Running, Upgraded: a version; Failed: the error's text form

  // `Running("0.2.0")`, `Started`, `Failed("io: ...")`: how the desktop logs it.
  std::string debug_text() const;
  friend bool operator==(const EnsureOutcome&, const EnsureOutcome&) = default;
};

// Makes sure an engine runs and is not older than `shipped` (which may be
// installed or used to upgrade the user engine only when `allow_install`).
EnsureOutcome ensure_engine(const std::optional<std::filesystem::path>& shipped, bool allow_install);

}  // namespace zu::pass
