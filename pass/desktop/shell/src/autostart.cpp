/*
 * Keeps the user's login entry for this program in step with a setting: it finds the autostart
 * folder and the program's path, renders the desktop entry as text, and writes or removes the
 * file. migrate_autostart takes the wanted state from the settings and hands it to
 * write_autostart_entry, which calls the other helpers. Nothing is cached between calls; folder
 * and path are worked out again from the environment and /proc.
 */
#include "zu/pass/shell/autostart.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "zu/files.hpp"
#include "zu/os_error.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/utf8.hpp"

namespace zu::pass {
namespace {

namespace fs = std::filesystem;

std::string repaired(std::string_view bytes) {
  std::string out;
  append_utf8_repaired(out, bytes, Utf8Repair::EachSubpart);
  return out;
}

// Characters after which the Exec rules need the argument quoted.
bool exec_reserved(char c) {
  return std::string_view(" \t\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos;
}

}  // namespace

fs::path autostart_dir() {
  // Being set is enough here, even to an empty string, while XDG_CONFIG_HOME must also be
  // non-empty to count.
  if (const char* d = std::getenv("ZUPASS_AUTOSTART_DIR")) return fs::path(d);
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return fs::path(x) / "autostart";
  if (const char* h = std::getenv("HOME")) return fs::path(h) / ".config/autostart";
  return fs::path(".config/autostart");
}

std::optional<std::string> autostart_program_path() {
  // In an AppImage, /proc/self/exe points into a mount that is gone once the program ends, so the
  // image's own path is the one to start at the next login.
  if (const char* a = std::getenv("APPIMAGE"); a && *a) return repaired(a);
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return repaired(exe.native());
}

Result<std::string> autostart_entry_text(std::string_view path) {
  // A line break in the path would end the Exec line and start a new key. The unsigned type
  // matters: UTF-8 bytes from 0x80 up would be negative as signed char and be refused too.
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return fail("ruta del programa con caracteres de control");
  bool quote = false;
  for (char c : path) quote |= exec_reserved(c);
  std::string word;
  if (quote) {
    // Inside the quotes '"', '`', '$' and '\' take a backslash; the entry's
    // string escape then doubles every backslash.
    std::string inner;
    // For /a$b, inner becomes /a\$b and the word "/a\\$b", with its quotes.
    for (char c : path) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') inner += '\\';
      inner += c;
    }
    word = "\"";
    for (char c : inner) word += c == '\\' ? std::string("\\\\") : std::string(1, c);
    word += "\"";
  } else {
    word = path;
  }
  std::string exec;
  // '%' starts a field code in Exec whether or not the word is quoted, so doubling it comes last
  // and covers both branches.
  for (char c : word) exec += c == '%' ? std::string("%%") : std::string(1, c);
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=Zu Pass\n";
  text += "Comment=Zu Pass in the background for the browser extension\n";
  text += "Exec=" + exec + " --background\n";
  text += "TryExec=" + std::string(path) + "\n";
  text += "Icon=com.veltrano.pass\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  text += "X-KDE-autostart-phase=2\n";
  text += "NoDisplay=true\n";
  return text;
}

Status write_autostart_entry(bool enable) {
  // A run with its own data folder but no autostart folder of its own leaves the user's real login
  // entry alone and still reports success.
  if (std::getenv("ZUPASS_DATA_DIR") && !std::getenv("ZUPASS_AUTOSTART_DIR")) return {};
  fs::path dir = autostart_dir();
  fs::path entry = dir / kAutostartFile;
  if (!enable) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as an entry and is removed
    // as well.
    if (!fs::exists(fs::symlink_status(entry, ec))) return {};
    if (::unlink(entry.c_str()) != 0) return std::unexpected(errno_error("removing the autostart entry", errno));
    return {};
  }
  auto path = autostart_program_path();
  if (!path) return fail("sin ejecutable");
  std::string text = ZU_TRY(autostart_entry_text(*path));
  // An entry that already has this text is left untouched; a failed read just leads to a fresh
  // write.
  if (auto old = read_file(entry, 1u << 16); old && *old == text) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error(ec.message()).context("creating the autostart folder"));
  AtomicWriteOptions opts;
  opts.mode = 0644;
  opts.temp = dir / (std::string(kAutostartFile) + ".tmp");
  return write_file_atomic(entry, text, opts);
}

void migrate_autostart(Settings& settings) {
  // Turns autostart on a single time; once the flag is set, the user's own choice stands. Both
  // fields change in memory here, and saving them is left to the caller.
  if (!settings.autostart_migrated) {
    settings.autostart = true;
    settings.autostart_migrated = true;
  }
  if (auto st = write_autostart_entry(settings.autostart); !st)
    log_warn("inicio de sesión: " + st.error().text());
}

}  // namespace zu::pass
