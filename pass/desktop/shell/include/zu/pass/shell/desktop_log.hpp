// The desktop program's log, zupass.log in its data folder: one line a record,
// "<UTC time, RFC 3339, six fraction digits>Z <level in five columns> <text>",
// INFO and above only, mode 0600, with one older generation (zupass.log.1)
// made at start, and again each time a run has written kLogRotateBytes.
// Safe from any thread: writers are serialised around the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "zu/log.hpp"

namespace zu::pass {

inline constexpr std::uint64_t kLogRotateBytes = 1'000'001;

// "2024-05-01T10:00:00.000001Z  INFO text" (no line feed).
std::string format_log_line(std::int64_t unix_us, LogLevel level, std::string_view text);

// Moves zupass.log to zupass.log.1 when it has reached kLogRotateBytes, then
// opens it for appending and sends every later record (the framework's too)
// there. Failures leave the program without a log. Returns whether it opened.
bool open_desktop_log(const std::filesystem::path& data_dir);

// Appends one record; dropped below INFO or while no log is open.
void desktop_log(LogLevel level, std::string_view text);
inline void log_info(std::string_view text) { desktop_log(LogLevel::Info, text); }
inline void log_warn(std::string_view text) { desktop_log(LogLevel::Warn, text); }
inline void log_error(std::string_view text) { desktop_log(LogLevel::Error, text); }

// Closes the log (tests open several in one process).
void close_desktop_log();

}  // namespace zu::pass
