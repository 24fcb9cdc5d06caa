// The engine's run-time settings (EngineConfig) from the environment, then
// config.json in the data folder, then built-in defaults; the data folder and
// API socket paths; the default device name; and the engine clock (common's
// never-back wall clock with the test skew). EngineConfig is built once and
// then only read. The clock is safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/sync/config_record.hpp"
#include "zu/sync/store/relay_config.hpp"

namespace zu::sync {

// An IPv4 or IPv6 address with a port (IPv6 flow information and scope 0).
struct SocketAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4 in the first 4 bytes
  std::uint16_t port = 0;
  // "1.2.3.4:5" or "[::1]:5".
  std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// "1.2.3.4:5" or "[v6]:5".
std::optional<SocketAddress> parse_socket_address(std::string_view text);
// An address without port.
std::optional<SocketAddress> parse_ip_address(std::string_view text);

inline constexpr std::uint16_t kDefaultPort = 47830;

struct EngineConfig {
  std::filesystem::path data_dir;
  std::filesystem::path root;
  SocketAddress listen;
  RelayConfig relay;
  std::uint64_t scan_secs = 60;
  std::uint64_t summary_secs = 10;
  std::uint64_t hello_delay_ms = 0;
  std::uint32_t trash_days = 30;
  std::filesystem::path api_socket;
  bool mdns = true;
  bool tailscale = true;
  std::vector<SocketAddress> static_peers;
  std::optional<std::vector<SocketAddress>> advertise;
  bool anchor = false;
  std::string name;
  std::int64_t skew_ms = 0;
  std::uint64_t held_min = 5;
  std::uint64_t held_max = 50;
  std::uint32_t held_percent = 20;
};

// The data folder as the engine keeps it: missing levels are created 0700;
// the folder must be a real folder of this user, and is set to 0700 (with a
// line to warn) when group or others have any access to it. Errors, all
// under "crear <path>": creation, a link or non-folder, another owner.
Status prepare_data_dir(const std::filesystem::path& dir, const std::function<void(std::string_view)>& warn);

// Prepares the data folder (prepare_data_dir, its lines to warn) and reads the
// settings. Errors: those of data_dir and prepare_data_dir.
Result<EngineConfig> config_from_env(const std::function<void(std::string_view)>& warn = {});
// All fields absent when the file is missing, unreadable or bad.
Saved load_config_file(const std::filesystem::path& data_dir);
// ZUSYNC_HOME, else $XDG_DATA_HOME/zusync (absolute only), else
// $HOME/.local/share/zusync. Without any of them the engine has no safe
// place for its keys: error "sin carpeta de datos: HOME no está definido".
Result<std::filesystem::path> data_dir();
std::filesystem::path api_socket_path(const std::filesystem::path& data_dir);
// Unset, not UTF-8, or blank after trimming: nullopt.
std::optional<std::string> env_trimmed(const char* name);
std::string default_device_name();

// Every engine time stamp: now_ms_never_back() plus the configured test skew
// (saturating); the skew is never part of the never-back maximum.
std::int64_t now_ms_skewed(const EngineConfig& config);

}  // namespace zu::sync
