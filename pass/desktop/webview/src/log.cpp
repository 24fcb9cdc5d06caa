/*
 * Sends each log line to the installed sink, or to stderr when there is none, under one mutex.
 */
#include "zu/webview/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace zu::webview {
namespace {
std::mutex g_mutex;
std::function<void(LogLevel, std::string_view)> g_sink;
}  // namespace

void log(LogLevel level, std::string_view text) {
  // Held while the sink runs: a sink must not call log or set_log_sink, as the mutex is not
  // recursive.
  std::lock_guard lock(g_mutex);
  if (g_sink) {
    g_sink(level, text);
    return;
  }
  std::string line = level == LogLevel::Warn ? "WARN " : "INFO ";
  line.append(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void set_log_sink(std::function<void(LogLevel, std::string_view)> sink) {
  std::lock_guard lock(g_mutex);
  g_sink = std::move(sink);
}

}  // namespace zu::webview
