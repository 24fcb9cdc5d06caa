// How this engine was installed (its install kind, worked out once per
// process) and the replacement of its own executable by a verified package,
// ending in a re-exec with the same arguments. install_kind_lazy is safe from
// any thread; swap_executable blocks its caller (a blocking-pool thread) and
// its callers keep two swaps apart.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zu/error.hpp"
#include "zu/json.hpp"
#include "zu/pass/engine_client.hpp"
#include "zu/update/package.hpp"

namespace zu::sync {

// ZUSYNC_UPDATE_KIND when set and UTF-8 ("" and "none": none); else the kind
// of the running executable (links resolved) with HOME (or "/tmp").
const std::optional<std::string>& install_kind_lazy();

// "user" for <home>/.local/bin/zu-sync; for /usr/bin/zu-sync, "deb" when
// var/lib/dpkg/info/zu-sync.list exists, else "rpm" when var/lib/rpm or
// usr/lib/sysimage/rpm is a folder; else none. The fixed system paths are
// looked up below root ("/" but in tests).
std::optional<std::string> detect_engine_install_kind(const std::filesystem::path& exe,
                                                      const std::filesystem::path& home,
                                                      const std::filesystem::path& root = "/");

// A folder status with no folder whose `pending` is a positive integer.
bool folder_status_idle(const json::Value& status);

inline constexpr std::chrono::seconds kVersionRunTimeout = pass::kEngineVersionRunTimeout;

// The "--version" run of a new executable: its standard output when it exited
// with 0 within the time-out (killed after it), else the error.
struct VersionRun {
  int exit_code = -1;
  std::string out;
};
Result<VersionRun> run_version(const std::filesystem::path& exe, std::chrono::milliseconds timeout);

// Installs the package, read once into a sealed copy while it is checked
// against its signed size and digest (that copy, never the file, is run and
// copied), which must report the version as the second word of its
// "--version"; keeps the old executable as
// updates/zu-sync.prev, puts the new one at ZUSYNC_UPDATE_EXE or the user copy,
// and execs it with this process's arguments, every descriptor but the three
// standard ones closed on exec and the signal mask cleared. Returns only
// when it failed.
Error swap_executable(const std::filesystem::path& data_dir, const std::filesystem::path& package,
                      const std::string& version, const update::SignedPackage& signed_package);

}  // namespace zu::sync
