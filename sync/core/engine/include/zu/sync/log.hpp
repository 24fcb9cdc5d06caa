// The engine's log: common's Logger on stderr, each line with its UTC time
// stamp and level, the level in colour on a terminal unless NO_COLOR is set
// (to anything but an empty text), filtered by ZUSYNC_LOG ("warn",
// "debug,quic=info", ...; unset or malformed, the default: info, with the
// QUIC and mDNS components at warn), behind the short calls the engine
// makes. Safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "zu/log.hpp"

namespace zu::sync {

using LogLevel = zu::LogLevel;

// Components with levels of their own; lines without one are the engine's.
inline constexpr std::string_view kLogQuic = "quic";
inline constexpr std::string_view kLogMdns = "mdns";

bool log_enabled(LogLevel level);
void log(LogLevel level, std::string_view text);
inline void log_warn(std::string_view text) { log(LogLevel::Warn, text); }
inline void log_info(std::string_view text) { log(LogLevel::Info, text); }
inline void log_debug(std::string_view text) { log(LogLevel::Debug, text); }
// A line of one component, at that component's level.
void log_in(std::string_view component, LogLevel level, std::string_view text);

// Replaces the sink (every line reaches it, unfiltered; Logger::set_sink); an
// empty function restores stderr with the ZUSYNC_LOG filter.
void set_log_sink(LogSink sink);

// The filter of a ZUSYNC_LOG value (none: unset).
LogFilter engine_log_filter(std::optional<std::string_view> variable);
// Whether lines get colours, for a NO_COLOR value (none: unset) and whether
// standard error is a terminal.
bool engine_log_colours(std::optional<std::string_view> no_color, bool terminal);

}  // namespace zu::sync
