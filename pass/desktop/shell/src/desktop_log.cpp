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

bool open_desktop_log(const std::filesystem::path& data_dir) {
  auto file = data_dir / "zupass.log";
  struct stat st{};
  if (::stat(file.c_str(), &st) == 0 && std::uint64_t(st.st_size) >= kLogRotateBytes)
    (void)::rename(file.c_str(), (data_dir / "zupass.log.1").c_str());
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  {
    std::lock_guard lock(g_mutex);
    if (g_fd >= 0) ::close(g_fd);
    g_fd = fd;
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
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(g_fd, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += std::size_t(n);
  }
}

void close_desktop_log() {
  webview::set_log_sink({});
  std::lock_guard lock(g_mutex);
  if (g_fd >= 0) ::close(g_fd);
  g_fd = -1;
}

}  // namespace zu::pass
