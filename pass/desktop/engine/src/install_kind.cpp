/*
 * Works out how the running desktop program was installed, and whether it runs in a remote
 * session. A probe supplies the paths to inspect, detect_install_kind gathers facts from the
 * environment, a word file, dpkg's file lists and rpm, and install_kind_name reduces those facts
 * to one word. An environment override comes before all of this, and install_kind_once keeps the
 * first answer for the rest of the process. Where nothing matches, the answer is nullopt rather
 * than an error.
 */
#include "zu/pass/engine/install_kind.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "child.hpp"
#include "probe.hpp"
#include "zu/unicode.hpp"
#include "zu/utf8.hpp"

namespace zu::pass {
namespace {

namespace fs = std::filesystem;
using detail::exists_following;



std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

std::string repaired(std::string_view bytes) {
  std::string out;
  append_utf8_repaired(out, bytes, Utf8Repair::EachSubpart);
  return out;
}

// The install-kind file's word: trimmed, ASCII lower-cased, 1 to 31 bytes.
std::optional<std::string> file_word(const fs::path& file) {
  auto text = read_text(file);
  if (!text || !utf8_valid(*text)) return std::nullopt;
  std::string word(unicode_trim(*text));
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (word.empty() || word.size() >= 32) return std::nullopt;
  return word;
}

// For package "abc" this takes "abc.list" (3 + 5 bytes) and "abc:amd64.list". "abc-extra.list"
// fails because byte 3 is not ':', and "abc:.list" fails because 9 is not more than 3 + 6, so the
// part after the colon cannot be empty.
bool is_list_file(std::string_view name, std::string_view package) {
  if (name.size() == package.size() + 5 && name.starts_with(package) && name.ends_with(".list")) return true;
  return name.size() > package.size() + 6 && name.starts_with(package) && name[package.size()] == ':' &&
         name.ends_with(".list");
}

// A directory that cannot be opened or walked counts as not owned, while a single unreadable list
// is skipped and the search goes on. The match is on a whole line, so a longer path that merely
// starts with exe does not count.
bool dpkg_lists(const fs::path& info, std::string_view package, const std::string& exe) {
  std::error_code ec;
  fs::directory_iterator it(info, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (!is_list_file(repaired(it->path().filename().string()), package)) continue;
    auto text = read_text(it->path());
    if (!text) continue;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\n')) line.pop_back();
      if (line == exe) return true;
    }
  }
  return false;
}

// `tool -qf --quiet exe` with every stream on /dev/null; true on exit 0.
bool rpm_owns(const fs::path& tool, const fs::path& exe) {
  auto end = detail::run_child({tool.string(), "-qf", "--quiet", exe.string()}, false);
  return end && end->exit_code == 0;
}

// g_kind is written only inside the call_once on this flag, so later readers need no lock.
std::once_flag g_once;
std::optional<std::string> g_kind;

}  // namespace

InstallProbe InstallProbe::system() {
  InstallProbe p;
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) p.executable = exe;
  return p;
}

InstallFacts detect_install_kind(std::string_view package, const InstallProbe& probe) {
  InstallFacts f;
  f.appimage = std::getenv("APPIMAGE") != nullptr;
  f.flatpak = std::getenv("FLATPAK_ID") != nullptr || exists_following(probe.flatpak_info);
  // The search ends here for an AppImage or Flatpak, and also when the program's own path is
  // unknown, since each later step starts from that path.
  if (f.appimage || f.flatpak || !probe.executable) return f;
  const fs::path& exe = *probe.executable;
  const fs::path parent = exe.parent_path();
  // For /usr/bin/app the parent is /usr/bin and the file read is
  // /usr/share/<package>/install-kind. A program directly under / has no directory above its
  // parent, so this step is skipped.
  if (parent.has_relative_path()) {
    const fs::path grand = parent.parent_path();
    if (auto w = file_word(grand / "share" / std::string(package) / "install-kind")) {
      // A well-formed word ends the search even if install_kind_name does not know it; dpkg and
      // rpm are then not asked and stay false.
      f.file_word = std::move(w);
      return f;
    }
  }
  f.dpkg = dpkg_lists(probe.dpkg_info, package, repaired(exe.string()));
  if (!f.dpkg) {
    std::optional<fs::path> tool;
    for (const auto& t : probe.rpm_tools)
      if (exists_following(t)) {
        tool = t;
        break;
      }
    bool database = false;
    for (const auto& d : probe.rpm_databases) database |= detail::is_dir_following(d);
    // A child process is started only if dpkg did not claim the program and both a database
    // directory and a tool exist.
    if (database && tool) f.rpm = rpm_owns(*tool, exe);
  }
  return f;
}

std::optional<std::string> install_kind_name(const InstallFacts& f) {
  if (f.msix) return "msix";
  // An installer that is not NSIS gives no name at all, and the checks below are not reached.
  if (f.installer) return f.nsis ? std::optional<std::string>("nsis") : std::nullopt;
  if (f.appimage) return "appimage";
  if (f.flatpak) return "flatpak";
  if (f.file_word) {
    for (const char* w : {"flatpak", "rpm", "deb", "appimage"})
      if (*f.file_word == w) return *f.file_word;
  }
  if (f.dpkg) return "deb";
  if (f.rpm) return "rpm";
  return std::nullopt;
}

std::string install_kind_debug(const std::optional<std::string>& kind) {
  return kind ? "Some(\"" + *kind + "\")" : "None";
}

std::optional<std::string> compute_install_kind(const InstallProbe& probe,
                                                const std::function<void(std::string_view)>& log) {
  // A value that is set but empty forces "no kind", and one that is not UTF-8 is ignored. Neither
  // an empty nor a named override is logged.
  if (const char* v = std::getenv("ZUPASS_UPDATE_KIND"); v && utf8_valid(v)) {
    if (*v == '\0') return std::nullopt;
    return std::string(v);
  }
  auto kind = install_kind_name(detect_install_kind(kDesktopPackageName, probe));
  if (log) log("tipo de instalación: " + install_kind_debug(kind));
  return kind;
}

std::optional<std::string> install_kind_once(const std::function<void(std::string_view)>& log) {
  // Only the call that does the work can use its log; the log passed by later callers is not
  // called.
  std::call_once(g_once, [&] { g_kind = compute_install_kind(InstallProbe::system(), log); });
  return g_kind;
}

bool is_remote_session() {
  // This variable decides both ways: "1" means remote, and any other valid text, even an empty
  // one, means local without a look at the SSH variables.
  if (const char* v = std::getenv("ZUPASS_REMOTE"); v && utf8_valid(v)) return std::string_view(v) == "1";
  for (const char* name : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

bool is_remote_package_session() {
  if (!is_remote_session()) return false;
  auto kind = install_kind_once();
  return kind && (*kind == "deb" || *kind == "rpm");
}

}  // namespace zu::pass
