/*
 * Works out where the engine's data folder, socket, binary and user configuration live, reading
 * the environment afresh on each call. Overrides are tried in order and the first usable one wins,
 * with the home folder as the usual last resort. The socket path ends in the data folder's own
 * rules, so the two move together.
 */
#include <sys/stat.h>

#include <cstdlib>

#include "zu/pass/engine_client.hpp"
#include "zu/unicode.hpp"
#include "zu/utf8.hpp"

namespace zu::pass {
namespace fs = std::filesystem;
namespace {

// HOME as set (even empty); "/tmp" when unset.
fs::path home_folder() {
  const char* h = std::getenv("HOME");
  return fs::path(h != nullptr ? h : "/tmp");
}

// The engine takes an XDG folder only when it is absolute; the client must
// agree with it to find the same socket.
std::optional<fs::path> absolute_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

bool exists_following(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

// A value that is blank or not valid UTF-8 counts as unset, so callers move on to their next
// choice; " /z " gives "/z".
std::optional<std::string> env_trimmed(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !utf8_valid(v)) return std::nullopt;
  const std::string_view t = unicode_trim(v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

fs::path engine_home() {
  if (auto h = env_trimmed("ZUSYNC_HOME")) return fs::path(*h);
  if (auto x = absolute_var("XDG_DATA_HOME")) return *x / "zusync";
  return home_folder() / ".local/share" / "zusync";
}

fs::path engine_socket_path() {
  if (auto s = env_trimmed("ZUSYNC_SOCKET")) return fs::path(*s);
  // Placed before the runtime folder so that an engine given its own home also gets its own
  // socket: ZUSYNC_HOME=/z gives /z/api.sock even when XDG_RUNTIME_DIR is set.
  if (auto h = env_trimmed("ZUSYNC_HOME")) return fs::path(*h) / "api.sock";
  if (auto r = absolute_var("XDG_RUNTIME_DIR")) return *r / "zu-sync" / "api.sock";
  return engine_home() / "api.sock";
}

fs::path user_engine_path() { return home_folder() / ".local/bin/zu-sync"; }

fs::path user_config_dir() {
  if (auto c = absolute_var("XDG_CONFIG_HOME")) return *c;
  return home_folder() / ".config";
}

std::string_view engine_kind_text(EngineKind kind) { return kind == EngineKind::User ? "User" : "System"; }

std::optional<InstalledEngine> find_installed_engine() {
  const fs::path user = user_engine_path();
  if (exists_following(user)) return InstalledEngine{user, EngineKind::User};
  // This prefix moves only the packaged location; the user's copy is still looked for under HOME.
  const fs::path root = fs::path(env_trimmed("ZUSYNC_CLIENT_ROOT").value_or("/"));
  const fs::path packaged = root / "usr/bin/zu-sync";
  if (exists_following(packaged)) return InstalledEngine{packaged, EngineKind::System};
  return std::nullopt;
}

}  // namespace zu::pass
