#include "zu/pass/shell/desktop_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "zu/webview/log.hpp"

namespace zu::pass {
namespace {

std::mutex g_mutex;
int g_fd = -1;
std::filesystem::path g_file;  // the open log's path
std::uint64_t g_written = 0;    // bytes this run wrote into it, to rotate while running

std::string_view level_field(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return " WARN";
    case LogLevel::Info: return " INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  return "?????";
}

std::int64_t now_unix_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string format_log_line(std::int64_t unix_us, LogLevel level, std::string_view text) {
  std::int64_t secs = unix_us / 1'000'000, frac = unix_us % 1'000'000;
  if (frac < 0) frac += 1'000'000, secs -= 1;
  std::time_t t = std::time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char head[64];
  std::snprintf(head, sizeof head, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(frac));
  std::string line = head;
  line += level_field(level);
  line += ' ';
  line += text;
  return line;
}

namespace {

// Moves a full log aside and opens the file for appending, private to the
// user (item names and paths appear in it). Under g_mutex.
void rotate_and_open(const std::filesystem::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) == 0 && std::uint64_t(st.st_size) >= kLogRotateBytes)
    (void)::rename(file.c_str(), (file.string() + ".1").c_str());
  if (g_fd >= 0) ::close(g_fd);
  g_fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  g_written = 0;
  if (g_fd < 0) return;
  // A log left by an older version may be readable by others.
  (void)::fchmod(g_fd, 0600);
  g_file = file;
}

}  // namespace

bool open_desktop_log(const std::filesystem::path& data_dir) {
  int fd = -1;
  {
    std::lock_guard lock(g_mutex);
    rotate_and_open(data_dir / "zupass.log");
    fd = g_fd;
  }
  if (fd < 0) return false;
  webview::set_log_sink([](webview::LogLevel l, std::string_view text) {
    desktop_log(l == webview::LogLevel::Warn ? LogLevel::Warn : LogLevel::Info, text);
  });
  return true;
}

void desktop_log(LogLevel level, std::string_view text) {
  if (level > LogLevel::Info) return;
  std::string line = format_log_line(now_unix_us(), level, text);
  line += '\n';
  std::lock_guard lock(g_mutex);
  if (g_fd < 0) return;
  // A program left running for weeks rotates too, once it wrote as much as
  // the limit (the file then holds at most twice the limit).
  if (g_written >= kLogRotateBytes) rotate_and_open(g_file);
  if (g_fd < 0) return;
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(g_fd, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += std::size_t(n);
  }
  g_written += off;
}

void close_desktop_log() {
  webview::set_log_sink({});
  std::lock_guard lock(g_mutex);
  if (g_fd >= 0) ::close(g_fd);
  g_fd = -1;
}

}  // namespace zu::pass
