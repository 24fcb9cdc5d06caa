// The desktop update package: its file name from the URL, the check of a file
// on disk against the signed size and SHA-256, the download of the last
// verified payload's package into the data folder's "updates" with progress,
// and the pruning of old packages. Blocking (any thread but the GTK one);
// downloads of one updater run one at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/pass/update/updater.hpp"

namespace zu::pass {

// The text after the URL's last "/", cut at its first "?", every character
// but [A-Za-z0-9._-] as one "_".
std::string package_file_name(std::string_view url);

// A regular file (links followed) of that size whose SHA-256 equals the
// signed hexadecimal text, ASCII case ignored.
bool verify_update_package(const std::filesystem::path& path, std::uint64_t size, std::string_view sha256);

// The package of this run's kind from the last verified payload, fetched
// unless a verified copy is there already; Downloading at most every 300 ms,
// then Ready. Errors: "primero buscar", "sin paquete para este equipo", "sin
// paquete", "sin URL", the system's, the HTTP client's, "el paquete es más
// grande de lo firmado", "el paquete no coincide con lo firmado"; the state
// stays as it was.
Result<std::filesystem::path> download_update_package(Updater& updater);

// Removes the package files (.deb, .rpm, .appimage, -setup.exe, .part) but
// `keep`; without `keep`, those whose name carries a version newer than
// `running` stay. Returns the names removed and logs them.
std::vector<std::string> prune_update_packages(const std::filesystem::path& dir, const std::optional<std::string>& keep,
                                               const std::optional<std::string>& running);

// The version in a package's name ("zupass_0.2.13-rc.1_amd64.deb" ->
// "0.2.13-rc.1"), or none.
std::optional<std::string> version_in_package_name(std::string_view name);

}  // namespace zu::pass
