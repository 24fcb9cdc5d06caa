#include "zu/sync/log.hpp"

#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "zu/utf8.hpp"

namespace zu::sync {
namespace {

std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string_view(value);
}

// Made at the first line, which reads ZUSYNC_LOG and NO_COLOR; never
// destroyed, so that threads still running at exit can log.
Logger& engine_logger() {
  static Logger& logger = *new Logger(
      "zu-sync", engine_log_filter(env("ZUSYNC_LOG")), stderr,
      LogStyle{.time_stamps = true, .colours = engine_log_colours(env("NO_COLOR"), ::isatty(STDERR_FILENO) == 1)});
  return logger;
}

}  // namespace

LogFilter engine_log_filter(std::optional<std::string_view> variable) {
  if (variable && utf8_valid(*variable))
    if (auto given = LogFilter::parse(*variable)) return std::move(*given);
  LogFilter filter(LogLevel::Info);
  filter.set(std::string(kLogQuic), LogLevel::Warn).set(std::string(kLogMdns), LogLevel::Warn);
  return filter;
}

bool engine_log_colours(std::optional<std::string_view> no_color, bool terminal) {
  if (!terminal) return false;
  // Only a NO_COLOR that is a text and not empty asks for none.
  return !(no_color && !no_color->empty() && utf8_valid(*no_color));
}

bool log_enabled(LogLevel level) { return engine_logger().enabled(level); }

void log(LogLevel level, std::string_view text) { engine_logger().log(level, text); }

void log_in(std::string_view component, LogLevel level, std::string_view text) {
  engine_logger().log(level, component, text);
}

void set_log_sink(LogSink sink) { engine_logger().set_sink(std::move(sink)); }

}  // namespace zu::sync
