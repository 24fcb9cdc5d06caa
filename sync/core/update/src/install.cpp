/*
 * Works out how the engine was installed and replaces its executable with a verified package. The
 * install kind comes from the environment or from the executable's path, and decides which package
 * a check looks for. swap_executable seals the package, runs the sealed copy for its version, sets
 * the old executable aside, copies the new one into place and then execs it. That order matters: a
 * failure before the copy leaves the installed executable untouched. The helpers split the version
 * output, keep the previous executable and prepare arguments and descriptors for the new image.
 */
#include "zu/sync/update/install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zu/fd.hpp"
#include "zu/files.hpp"
#include "zu/os_error.hpp"
#include "zu/pass/engine_client.hpp"
#include "zu/pass/engine_install.hpp"
#include "zu/pass/process.hpp"
#include "zu/sync/log.hpp"
#include "zu/sync/update/check.hpp"
#include "zu/utf8.hpp"

namespace zu::sync {

namespace {

// Repeated separators, "." components and a trailing separator dropped.
std::filesystem::path normal(const std::filesystem::path& p) {
  auto n = p.lexically_normal();
  // lexically_normal keeps a trailing separator, so "/a/b/" has no file name and its parent "/a/b"
  // is taken. "/" has no relative part and stays as it is.
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

// Compares text only, without resolving links; the cheap test on the raw bytes comes first.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.native() == b.native() || normal(a) == normal(b);
}

bool exists_following_links(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_folder(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> compute_install_kind() {
  // A forced kind is not checked against the known ones: an unknown word is kept, but
  // download_key_for_kind finds no package for it. A value that is not UTF-8 is ignored and
  // detection goes on.
  if (const char* forced = std::getenv("ZUSYNC_UPDATE_KIND"); forced != nullptr && utf8_valid(forced)) {
    const std::string_view v(forced);
    if (v.empty() || v == "none") return std::nullopt;
    return std::string(v);
  }
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const char* home = std::getenv("HOME");
  return detect_engine_install_kind(exe, home != nullptr ? home : "/tmp");
}

// Unicode's White_Space property.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of a well-formed UTF-8 character.
char32_t code_point(std::string_view ch) {
  // The bytes must be one whole character of one to four bytes. For "é", 0xC3 0xA9, the result is
  // (0x03 << 6) | 0x29 = 0xE9.
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(ch[i])); };
  switch (ch.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Words of well-formed UTF-8 split at Unicode white space, empty pieces skipped.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  std::size_t i = 0;
  while (i < text.size()) {
    // At least one byte is taken, so the loop advances even when no character length is found.
    const std::size_t n = std::max<std::size_t>(utf8_first_length(text.substr(i)), 1);
    const auto piece = text.substr(i, n);
    if (white_space(code_point(piece))) {
      if (!word.empty()) out.push_back(std::move(word));
      // A moved-from string has unspecified contents, so it is emptied before the next word.
      word.clear();
    } else {
      word.append(piece);
    }
    i += n;
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

std::string trimmed(std::string_view text) {
  const auto w = words(text);
  if (w.empty()) return {};
  // White space between the words is kept; only the ends go, so "\n zu-sync 1.2 \n" gives "zu-sync
  // 1.2".
  const auto first = text.find(w.front());
  const auto last = text.rfind(w.back()) + w.back().size();
  return std::string(text.substr(first, last - first));
}

// Copies the old executable aside through a temporary name, keeping its mode.
void keep_previous(const std::filesystem::path& target, const std::filesystem::path& prev) {
  // Best effort: any failure returns silently and the swap goes on without a new backup. An
  // earlier backup stays whole, because prev is replaced only by the final rename.
  UniqueFd in = open_fd(target.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const auto tmp = prev.string() + ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL needs the name free, hence the unlink before it. The umask may cut the mode given here,
  // so fchmod sets it in full after the copy.
  UniqueFd out = open_fd(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
  if (!out) return;
  std::vector<std::uint8_t> block(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(in.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && !write_all(out.get(), std::span(block.data(), static_cast<std::size_t>(n))).ok())) {
      ::unlink(tmp.c_str());
      return;
    }
    if (n == 0) break;
  }
  ::fchmod(out.get(), st.st_mode & 07777);
  // The data is flushed before the rename, so that after a crash the final name does not stand for
  // a half-written copy.
  if (fsync_fd(out.get()) != 0 || ::rename(tmp.c_str(), prev.c_str()) != 0) ::unlink(tmp.c_str());
}

// This process's arguments after its program name, from the kernel's copy.
std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  auto cmdline = read_file("/proc/self/cmdline", 1 << 20);
  if (!cmdline) return args;
  std::string_view rest = *cmdline;
  // The first piece is the old program name, which swap_executable replaces with the target path.
  // "zu-sync\0serve\0-v\0" yields "serve" and "-v"; an empty argument between two NULs is kept.
  bool first = true;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const auto arg = rest.substr(0, end);
    if (!first) args.emplace_back(arg);
    first = false;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return args;
}

// Every descriptor beyond the standard three closes on exec: the new image
// binds the same UDP port and socket, and must not find the old ones open.
void close_on_exec_all() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return;
  const int own = ::dirfd(d);
  while (auto* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    // Skips "." and "..", and the descriptor of this listing, which closedir ends below. The
    // others are marked rather than closed, since this process carries on with them if the exec
    // fails.
    if (e->d_name[0] == '.' || fd <= 2 || fd == own) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(d);
}

}  // namespace

const std::optional<std::string>& install_kind_lazy() {
  // The first call decides, with thread-safe initialisation; later changes to the environment have
  // no effect.
  static const std::optional<std::string> kind = compute_install_kind();
  return kind;
}

std::optional<std::string> detect_engine_install_kind(const std::filesystem::path& exe,
                                                      const std::filesystem::path& home,
                                                      const std::filesystem::path& root) {
  if (same_path(exe, home / ".local/bin/zu-sync")) return "user";
  if (!same_path(exe, "/usr/bin/zu-sync")) return std::nullopt;
  // The dpkg list names this very package, while the rpm folders only show that a database exists,
  // so the dpkg test comes first: a system with both gives "deb".
  if (exists_following_links(root / "var/lib/dpkg/info/zu-sync.list")) return "deb";
  if (is_folder(root / "var/lib/rpm") || is_folder(root / "usr/lib/sysimage/rpm")) return "rpm";
  return std::nullopt;
}

bool folder_status_idle(const json::Value& status) {
  // A status of unexpected shape counts as idle, here and below, so it cannot hold back an
  // install.
  if (!status.is_object()) return true;
  const auto folders = status.find("folders");
  if (folders == status.end() || !folders->is_array()) return true;
  for (const auto& f : *folders) {
    if (!f.is_object()) continue;
    const auto pending = f.find("pending");
    // Negative and fractional numbers are not of this type and are passed over.
    if (pending == f.end() || !pending->is_number_unsigned()) continue;
    if (pending->get<std::uint64_t>() > 0) return false;
  }
  return true;
}

namespace {

VersionRun version_run_of(const pass::detail::BoundedRun& run) {
  // A run that timed out or has no exit code becomes -1, so it fails the caller's test for 0.
  return VersionRun{run.timed_out ? -1 : run.exit_code.value_or(-1), run.out};
}

}  // namespace

// A run that ends with another code than 0 is still returned as a value; the caller has to look at
// exit_code.
Result<VersionRun> run_version(const std::filesystem::path& exe, std::chrono::milliseconds timeout) {
  auto run = pass::detail::run_capture_bounded(pass::detail::SpawnSpec{{exe.string(), "--version"}}, timeout);
  if (!run) return fail(std::move(run).error().context(exe.string()));
  return version_run_of(*run);
}

Error swap_executable(const std::filesystem::path& data_dir, const std::filesystem::path& package,
                      const std::string& version, const update::SignedPackage& signed_package) {
  // The package sat on disk since the check: it is read once more, checked,
  // and from then on only that sealed copy is run and copied, whatever
  // becomes of the file.
  auto sealed = update::seal_verified_packages({{package, signed_package}});
  if (!sealed) return std::move(sealed).error();
  // The path serves as the program name and in error texts; what runs is the sealed descriptor set
  // next.
  pass::detail::SpawnSpec spec{{package.string(), "--version"}};
  spec.exec_fd = sealed->fd.get();
  auto bounded = pass::detail::run_capture_bounded(spec, kVersionRunTimeout);
  if (!bounded) return std::move(bounded).error().context(package.string());
  const auto run = version_run_of(*bounded);
  std::string out;
  append_utf8_repaired(out, run.out, Utf8Repair::EachSubpart);
  const auto w = words(out);
  // "zu-sync 1.4.0" passes for version "1.4.0" alone: the second word must match exactly, so a
  // package that starts but reports another version is refused before anything is replaced.
  if (run.exit_code != 0 || w.size() < 2 || w[1] != version)
    return Error("el ejecutable nuevo no arranca bien aquí (" + trimmed(out) + ")");
  const char* exe_env = std::getenv("ZUSYNC_UPDATE_EXE");
  const std::filesystem::path target = exe_env != nullptr ? std::filesystem::path(exe_env) : pass::user_engine_path();
  // This must come before the copy, which overwrites the target. With no target yet there is
  // nothing to keep.
  if (exists_following_links(target)) keep_previous(target, data_dir / "updates" / kPreviousEngineName);
  if (auto copied = pass::copy_engine_binary(update::sealed_copy_path(*sealed), target); !copied)
    return Error(copied.error().text());
  ::unlink(package.c_str());
  log_warn("Zu Sync " + version + " instalado: vuelvo a arrancar");
  close_on_exec_all();
  // The new image inherits this thread's mask: it must see SIGTERM.
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  std::vector<std::string> args = own_arguments();
  std::string program = target.string();
  // argv points into program and args, so neither may change or go away before execv.
  std::vector<char*> argv{program.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  // Reached only when execv failed. The target already holds the new executable and the package
  // file is gone, while the old image keeps running.
  return Error("exec: " + os_error_text(errno));
}

}  // namespace zu::sync
