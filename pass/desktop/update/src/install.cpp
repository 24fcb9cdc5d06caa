/*
 * Installs a downloaded update and restarts the program. The signed record for the file is looked
 * up first; then an AppImage is swapped through a side file, while other kinds go to the system
 * package installer. The flag appimage_swap_busy admits one install at a time: a failure clears it
 * so the user can retry, and a success leaves it set, with installed telling later callers that
 * the work is done. The remaining functions build the command for updating by hand.
 */
#include "zu/pass/update/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "zu/fd.hpp"
#include "zu/files.hpp"
#include "zu/os_error.hpp"
#include "zu/pass/engine/child_process.hpp"
#include "zu/pass/engine/desktop_engine.hpp"
#include "zu/pass/engine/install_kind.hpp"
#include "zu/pass/engine/system_packages.hpp"
#include "zu/pass/shell/app_state.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/pass/shell/lock.hpp"
#include "zu/pass/update/download.hpp"
#include "zu/pass/update/engine_package.hpp"
#include "zu/pass/update/feed.hpp"
#include "zu/pass/update/updater.hpp"
#include "zu/update/package.hpp"
#include "zu/utf8.hpp"

namespace zu::pass {

namespace fs = std::filesystem;

namespace {

using Outcome = std::expected<void, std::string>;

Outcome failure(std::string text) { return std::unexpected(std::move(text)); }

// The signed size and digest of the package at `path`: the Ready state's own
// when it names that file, else the last verified payload's for this kind.
std::optional<update::SignedPackage> signed_record(Updater& updater, const fs::path& path) {
  // Works on a snapshot, so a check that replaces the payload meanwhile cannot mix two feeds in
  // these lookups.
  const auto payload = updater.payload_copy();
  if (!payload) return std::nullopt;
  const auto kind = pick_update_download(updater, *payload);
  if (!kind) return std::nullopt;
  const auto it = payload->downloads.find(*kind);
  if (it == payload->downloads.end()) return std::nullopt;
  // The payload may be newer than the file; then the file no longer matches.
  if (package_file_name(payload->urls.at(*kind)) != path.filename().string()) return std::nullopt;
  return it->second;
}

// Copies src to a fresh side file (a link planted there is replaced, never
// followed), mode 0755, flushed.
Outcome copy_to_side_file(const fs::path& src, const fs::path& side) {
  UniqueFd in = open_fd(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (!in) return failure(errno_error(src.string(), errno).text());
  ::unlink(side.c_str());
  // O_EXCL makes creation fail if something reappears at the name after the unlink. The file stays
  // private to the owner while it is incomplete.
  UniqueFd out = open_fd(side.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (!out) return failure(errno_error(side.string(), errno).text());
  for (;;) {
    // Null offsets make the kernel advance both file positions, so each turn continues where the
    // last ended, up to 1 MiB at a time. Zero means end of file.
    const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 20, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(errno_error(side.string(), errno).text());
    if (n == 0) break;
  }
  // fchmod sets the exact mode whatever the umask is. Flushing here, ahead of the caller's rename,
  // keeps the final name from pointing at data that is not yet on disk.
  if (::fchmod(out.get(), 0755) != 0 || fsync_fd(out.get()) != 0)
    return failure(errno_error(side.string(), errno).text());
  return {};
}

// The AppImage to replace: ZUPASS_UPDATE_APPIMAGE, else APPIMAGE.
std::optional<fs::path> appimage_target() {
  // A variable that is set but empty still counts as set and gives an empty path, which
  // replace_appimage refuses.
  const char* v = std::getenv("ZUPASS_UPDATE_APPIMAGE");
  if (v == nullptr) v = std::getenv("APPIMAGE");
  if (v == nullptr) return std::nullopt;
  return fs::path(v);
}

// The target is not touched until the side copy is complete, flushed and checked. Each step runs
// only if the earlier ones worked, and a failure removes the side file, leaving the old program in
// place.
Outcome replace_appimage(const fs::path& package, const update::SignedPackage& signed_package) {
  const auto found = appimage_target();
  if (!found) return failure("update_manual: sin $APPIMAGE");
  const fs::path& target = *found;
  // An empty target would put the side file in the working folder.
  if (target.empty()) return failure("update_manual: " + errno_text(ENOENT));
  const fs::path side = appimage_side_file(target);
  auto copied = copy_to_side_file(package, side);
  // The bytes that become the program are checked, right before they do.
  if (copied && !update::package_matches(side, signed_package)) copied = failure("el paquete no coincide con lo firmado");
  // Both names are in one folder, so the rename swaps them in a single step: the target is either
  // the old program or the new one, never half of each. A process running the old file keeps it
  // open.
  if (copied && ::rename(side.c_str(), target.c_str()) != 0)
    copied = failure(errno_error(target.string(), errno).text());
  if (!copied) {
    ::unlink(side.c_str());
    // A mismatch goes back as it is; copy and rename errors gain the update_manual prefix.
    if (copied.error().starts_with("el paquete")) return copied;
    return failure("update_manual: " + copied.error());
  }
  (void)fsync_dir(target.parent_path().empty() ? fs::path(".") : target.parent_path());
  ::unlink(package.c_str());
  log_info("AppImage sustituido");
  return {};
}

Outcome install_packages(const fs::path& package, const update::SignedPackage& signed_package) {
  // The app's own package is always in the list. The engine's joins only if its extension is the
  // same, so one call does not mix deb and rpm.
  std::vector<update::PackageFile> list{{package, signed_package}};
  // The engine's waiting package rides along only with a signed record that
  // it matches; otherwise it is left where it is.
  if (auto engine = signed_engine_update_package();
      engine && engine->file.path.extension() == package.extension() &&
      update::package_matches(engine->file.path, engine->file.signed_package))
    list.push_back(engine->file);
  else if (!engine && engine.error() != "no_update")
    log_info("Zu Sync: el paquete del motor no se instala (" + engine.error() + ")");
  // Each one is read once, checked, and only that copy reaches root.
  auto installed = install_system_packages(list, [](std::string_view line) { log_info(line); });
  if (!installed) return failure(installed.error());
  return {};
}

void restart(AppState& app, const fs::path& preferred) {
  if (std::getenv("ZUPASS_UPDATE_NO_RESTART") != nullptr) return;
  std::error_code ec;
  fs::path program = preferred;
  // If the preferred program is missing, the path of the running executable is used instead.
  if (!fs::exists(program, ec)) {
    program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) program.clear();
  }
  // The shell has to start before this process quits; its 1.5 second sleep gives the old instance
  // time to leave.
  start_restart_shell(program);
  quit_app(app);
}

}  // namespace

// The side file stays in the target's folder, as the rename needs. The last extension is replaced:
// ZuPass.AppImage gives ZuPass.AppImage.new, and zupass gives zupass.AppImage.new. A name whose
// only dot comes first, such as .zupass, is kept whole.
fs::path appimage_side_file(const fs::path& target) {
  const std::string name = target.filename().string();
  const auto dot = name.rfind('.');
  std::string side = dot == std::string::npos || dot == 0 ? name + ".AppImage.new" : name.substr(0, dot) + ".AppImage.new";
  return target.parent_path() / side;
}

// The program path travels as $0 instead of being pasted into the script, so spaces and quotes in
// it are not parsed by the shell.
void start_restart_shell(const fs::path& program) {
  (void)start_detached_child({"/bin/sh", "-c", "sleep 1.5; exec \"$0\"", program.string()});
}

std::expected<void, std::string> install_downloaded_update(AppState& app, const fs::path& package) {
  auto updater = updater_of(app);
  // The exchange tests and claims the flag in one step, so two callers cannot both go on. The
  // loser gets success if the install has already finished, otherwise the busy text.
  if (app.appimage_swap_busy.exchange(true)) {
    if (updater->installed.load()) return {};
    return failure(std::string(kInstallBusy));
  }
  const auto signed_package = signed_record(*updater, package);
  if (!signed_package) {
    app.appimage_swap_busy.store(false);
    return failure("el paquete no coincide con lo firmado");
  }
  const bool appimage = updater->install_kind == std::optional<std::string>("appimage");
  auto done = appimage ? replace_appimage(package, *signed_package) : install_packages(package, *signed_package);
  if (!done) {
    app.appimage_swap_busy.store(false);
    return done;
  }
  // Set before the restart, which may be disabled by the environment; a later call then reports
  // success instead of installing twice.
  updater->installed.store(true);
  restart(app, appimage ? appimage_target().value_or(fs::path()) : fs::path("/usr/bin/zupass"));
  return {};
}

// Inside single quotes the shell treats everything literally except the quote itself, so that one
// is closed, escaped and reopened: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// The kind decides first; the path's .deb ending covers an unknown kind, and whatever remains gets
// the dnf command. Without a known AppImage path, the target is ZuPass.AppImage in the current
// folder.
std::string manual_update_command(const std::optional<std::string>& kind, std::string_view path,
                                  const std::optional<std::string>& appimage) {
  const std::string k = kind.value_or("");
  if (k == "nsis") return "\"" + std::string(path) + "\"";
  if (k == "appimage") return "install -m 755 " + shell_quote(path) + " " + shell_quote(appimage.value_or("ZuPass.AppImage"));
  if (k == "deb" || path.ends_with(".deb"))
    return "sudo apt install " + shell_quote(path);
  return "sudo dnf install -y " + shell_quote(path);
}

json::Value update_manual_reply(AppState& app) {
  auto updater = updater_of(app);
  const std::string path = ready_update_path(*updater).value_or("");
  std::optional<std::string> appimage;
  if (const char* v = std::getenv("APPIMAGE"); v != nullptr && utf8_valid(v)) appimage = v;
  return json::Value{{"path", path}, {"command", manual_update_command(updater->install_kind, path, appimage)}};
}

}  // namespace zu::pass
