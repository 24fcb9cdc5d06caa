#include "zu/sync/log.hpp"

#include <utility>

namespace zu::sync {
namespace {

// Made at the first line, which reads ZUSYNC_LOG; never destroyed, so that
// threads still running at exit can log.
Logger& engine_logger() {
  static Logger& logger = *new Logger(Logger::from_env("zu-sync", "ZUSYNC_LOG"));
  return logger;
}

}  // namespace

bool log_enabled(LogLevel level) { return engine_logger().enabled(level); }

void log(LogLevel level, std::string_view text) { engine_logger().log(level, text); }

void set_log_sink(LogSink sink) { engine_logger().set_sink(std::move(sink)); }

}  // namespace zu::sync
