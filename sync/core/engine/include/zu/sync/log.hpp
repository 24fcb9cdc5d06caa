// The engine's log: short lines at five levels, filtered by ZUSYNC_LOG
// ("error", "warn", "info", "debug", "trace"; default "info"), written to
// stderr unless a sink is set. Safe from any thread.
#pragma once

#include <functional>
#include <string_view>

namespace zu::sync {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

bool log_enabled(LogLevel level);
void log(LogLevel level, std::string_view text);
inline void log_warn(std::string_view text) { log(LogLevel::Warn, text); }
inline void log_info(std::string_view text) { log(LogLevel::Info, text); }
inline void log_debug(std::string_view text) { log(LogLevel::Debug, text); }

// Replaces the sink (every line reaches it, unfiltered); an empty function
// restores stderr with the ZUSYNC_LOG filter.
void set_log_sink(std::function<void(LogLevel, std::string_view)> sink);

}  // namespace zu::sync
