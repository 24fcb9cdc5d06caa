#include "zu/sync/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "zu/sync/store/config.hpp"

namespace zu::sync {
namespace {

LogLevel threshold() {
  static const LogLevel level = [] {
    const auto v = env_trimmed("ZUSYNC_LOG");
    if (!v) return LogLevel::Info;
    if (*v == "error") return LogLevel::Error;
    if (*v == "warn") return LogLevel::Warn;
    if (*v == "debug") return LogLevel::Debug;
    if (*v == "trace") return LogLevel::Trace;
    return LogLevel::Info;
  }();
  return level;
}

std::mutex& sink_mu() {
  static std::mutex mu;
  return mu;
}
std::function<void(LogLevel, std::string_view)>& sink() {
  static std::function<void(LogLevel, std::string_view)> s;
  return s;
}

const char* level_word(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  return "INFO";
}

}  // namespace

bool log_enabled(LogLevel level) {
  {
    std::lock_guard lock(sink_mu());
    if (sink()) return true;
  }
  return level <= threshold();
}

void log(LogLevel level, std::string_view text) {
  std::lock_guard lock(sink_mu());
  if (sink()) {
    sink()(level, text);
    return;
  }
  if (level > threshold()) return;
  std::string line = std::string(level_word(level)) + " " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void set_log_sink(std::function<void(LogLevel, std::string_view)> s) {
  std::lock_guard lock(sink_mu());
  sink() = std::move(s);
}

}  // namespace zu::sync
