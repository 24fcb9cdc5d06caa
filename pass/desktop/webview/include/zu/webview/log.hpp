// Where the layer and the shell parts built on it write their log lines. The
// program points the sink at its log file; until then lines go to stderr.
// Safe from any thread.
#pragma once

#include <functional>
#include <string_view>

namespace zu::webview {

enum class LogLevel { Info, Warn };

void log(LogLevel level, std::string_view text);
inline void log_info(std::string_view text) { log(LogLevel::Info, text); }
inline void log_warn(std::string_view text) { log(LogLevel::Warn, text); }

// Replaces the sink; an empty function restores the stderr sink.
void set_log_sink(std::function<void(LogLevel, std::string_view)> sink);

}  // namespace zu::webview
