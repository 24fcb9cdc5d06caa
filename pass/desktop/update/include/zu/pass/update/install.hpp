// Installing a downloaded desktop package: the AppImage replaced in place
// through a side file, or the system package tool run through pkexec (with
// the engine's waiting package of the same family), then the restart; and the
// manual command shown when the program cannot install by itself. Blocking:
// the blocking pool only. One installation per process runs at a time.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zu/json.hpp"

namespace zu::pass {

struct AppState;

// Answer of a request while another installation runs.
inline constexpr std::string_view kInstallBusy = "busy";

// Installs the package for this run's kind after checking it once more
// against the signed size and SHA-256 ("el paquete no coincide con lo
// firmado"). Failures the user can mend by hand begin with "update_manual: ".
// On success the program restarts unless ZUPASS_UPDATE_NO_RESTART is set;
// after one success every later request succeeds without doing anything.
std::expected<void, std::string> install_downloaded_update(AppState& app, const std::filesystem::path& package);

// X.AppImage -> X.AppImage.new; /opt/x -> /opt/x.AppImage.new.
std::filesystem::path appimage_side_file(const std::filesystem::path& target);

// Starts `/bin/sh -c 'sleep 1.5; exec "$0"' <program>` without waiting: the
// program comes only as an argument, never inside the script.
void start_restart_shell(const std::filesystem::path& program);

// The manual command for a kind and package path, every inserted path
// single-quoted for the shell.
std::string manual_update_command(const std::optional<std::string>& kind, std::string_view path,
                                  const std::optional<std::string>& appimage);
// {"command", "path"} for the ready package ("" when none).
json::Value update_manual_reply(AppState& app);

// 'text' for a POSIX shell: each ' written as '\''.
std::string shell_quote(std::string_view text);

}  // namespace zu::pass
