// The engine client: where the engine's files and socket are, one request to
// the running engine over its local socket, waiting for it to answer, running
// `systemctl --user`, and engine versions. Every call blocks the calling
// thread and keeps no state between calls, so any number of threads may use it
// at once (each request opens a connection of its own).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/json.hpp"

namespace zu::pass {

// The error of every engine client call. Its text form is what both programs
// show, log or hand to a front end.
struct EngineClientError {
  enum class Kind { NotRunning, Engine, Io };
  Kind kind = Kind::NotRunning;
  std::string error;   // Engine: the engine's error key (or "not_installed", "no_bundle"); Io: the text
  std::string detail;  // Engine only

  static EngineClientError not_running() { return {Kind::NotRunning, {}, {}}; }
  static EngineClientError engine(std::string error, std::string detail = {}) {
    return {Kind::Engine, std::move(error), std::move(detail)};
  }
  static EngineClientError io(std::string text) { return {Kind::Io, std::move(text), {}}; }

  // "not_running", the engine's error key, or "io: " + the text.
  std::string text() const;
  friend bool operator==(const EngineClientError&, const EngineClientError&) = default;
};

template <class T = void>
using ClientResult = std::expected<T, EngineClientError>;

enum class EngineKind { User, System };
std::string_view engine_kind_text(EngineKind kind);  // "User", "System"

struct InstalledEngine {
  std::filesystem::path path;
  EngineKind kind = EngineKind::User;
};

// The variable's value with white space trimmed from both ends; nothing when
// it is unset, not UTF-8, or blank.
std::optional<std::string> env_trimmed(const char* name);

// The engine's data folder: ZUSYNC_HOME, else $XDG_DATA_HOME/zusync, else
// $HOME/.local/share/zusync ("/tmp" for an unset HOME). The engine computes
// its own folder by the same rule (an XDG folder counts only when absolute).
std::filesystem::path engine_home();
// ZUSYNC_SOCKET; else api.sock in ZUSYNC_HOME; else $XDG_RUNTIME_DIR/zu-sync/
// api.sock; else api.sock in the engine home. The engine binds the same path.
std::filesystem::path engine_socket_path();
// $HOME/.local/bin/zu-sync.
std::filesystem::path user_engine_path();
// $XDG_CONFIG_HOME, else $HOME/.config.
std::filesystem::path user_config_dir();
// The per-user engine when it exists, else the packaged one under
// ZUSYNC_CLIENT_ROOT (default "/") at usr/bin/zu-sync, else nothing.
std::optional<InstalledEngine> find_installed_engine();

// A reply with the process that served it (SO_PEERCRED of the connection).
struct EngineReply {
  json::Value value;
  pid_t peer_pid = 0;
};

// One exchange on a fresh connection: `request` is written as it is (compact,
// one line), one line is read back with the receive time-out, and the reply
// counts as success only when its "ok" is true. The socket must be served by
// this user (SO_PEERCRED), else the call fails.
ClientResult<EngineReply> engine_call(const json::Value& request, std::chrono::seconds read_timeout);

// engine_call with {"action": action, ...params}; params that are not an
// object count as an empty object.
ClientResult<json::Value> engine_request(std::string_view action, const json::Value& params,
                                         std::chrono::seconds read_timeout);

// Sends `hello` (5 s each) every 200 ms until one succeeds or the time-out has
// passed; the first attempt is always made.
bool engine_hello(std::chrono::milliseconds timeout);

// Runs `systemctl --user <args>` with all three standard streams on /dev/null;
// true when it ran and exited with 0. ZUSYNC_CLIENT_NO_SYSTEMD=1 gives false
// without running anything.
bool systemctl_user(const std::vector<std::string>& args);

struct EngineVersion {
  std::vector<std::uint64_t> numbers;
  std::optional<std::string> pre_release;
};
EngineVersion parse_engine_version(std::string_view text);
// less: a is older than b.
std::strong_ordering compare_engine_versions(std::string_view a, std::string_view b);
// The first "-" or "_" separated piece of the name that is N.N.N in digits.
std::optional<std::string> version_from_file_name(std::string_view name);
// How long a "--version" run of an engine copy may take before it is killed
// with everything it started.
inline constexpr std::chrono::seconds kEngineVersionRunTimeout{60};
// The version in the file's name, else the second word of `<path> --version`
// when it holds a "."; none as well when that run outlasts the time-out.
std::optional<std::string> engine_binary_version(const std::filesystem::path& path,
                                                 std::chrono::milliseconds timeout = kEngineVersionRunTimeout);

}  // namespace zu::pass
