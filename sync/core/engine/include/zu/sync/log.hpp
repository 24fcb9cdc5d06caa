// The engine's log: common's Logger on stderr, filtered by ZUSYNC_LOG
// ("error", "warn", "info", "debug", "trace"; default "info"), behind the
// short calls the engine makes. Safe from any thread.
#pragma once

#include <string_view>

#include "zu/log.hpp"

namespace zu::sync {

using LogLevel = zu::LogLevel;

bool log_enabled(LogLevel level);
void log(LogLevel level, std::string_view text);
inline void log_warn(std::string_view text) { log(LogLevel::Warn, text); }
inline void log_info(std::string_view text) { log(LogLevel::Info, text); }
inline void log_debug(std::string_view text) { log(LogLevel::Debug, text); }

// Replaces the sink (every line reaches it, unfiltered; Logger::set_sink); an
// empty function restores stderr with the ZUSYNC_LOG filter.
void set_log_sink(LogSink sink);

}  // namespace zu::sync
