// Log lines at five levels written through spdlog as "<LEVEL> <text>" (with a
// time stamp before it and the level in colour where the style asks), filtered
// by a level per component (a threshold read once from an environment
// variable, or a filter such as "info,quic=warn"), with a test sink that
// takes every line instead. A Logger is safe from any thread, and no line is
// written or handed to a sink under a lock that other threads' lines wait for.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zu {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

// The level a filter text names exactly: "error", "warn", "info", "debug",
// "trace"; nullopt for anything else.
std::optional<LogLevel> log_level_named(std::string_view name);
// "ERROR", "WARN", "INFO", "DEBUG", "TRACE": the word that starts a line.
std::string_view log_level_word(LogLevel level);

// Takes each line with its level. It may run on several threads at once.
using LogSink = std::function<void(LogLevel, std::string_view)>;

// The level of each component: its own where one is set, else the default.
// A component set as "quic" covers "quic" and the names below it ("quic.tls").
class LogFilter {
 public:
  explicit LogFilter(LogLevel fallback = LogLevel::Info) : fallback_(fallback) {}
  // Directives split by commas, white space around the whole ignored: a bare
  // level sets the default (info when none is given), "component=level" one
  // component's. Anything else, or no directive at all, gives nullopt.
  static std::optional<LogFilter> parse(std::string_view text);

  LogFilter& set(std::string component, LogLevel level);
  LogLevel fallback() const noexcept { return fallback_; }
  LogLevel level(std::string_view component) const;

 private:
  LogLevel fallback_;
  std::map<std::string, LogLevel, std::less<>> components_;
};

// How a written line looks beyond "<LEVEL> <text>".
struct LogStyle {
  bool time_stamps = false;  // "2026-05-01T10:00:00.123Z " first, in UTC
  bool colours = false;      // the level word in ANSI colours
};

class Logger {
 public:
  // Lines at `threshold` and more severe go to `out` (stderr unless a test
  // names a file), one write and flush each; the text is written as it is.
  explicit Logger(std::string name, LogLevel threshold, std::FILE* out = stderr);
  // The same with a level per component, and the style of the lines.
  Logger(std::string name, LogFilter filter, std::FILE* out, LogStyle style);
  // The threshold is the level named by the variable, white space around it
  // ignored; unset or naming none, `fallback`.
  static Logger from_env(std::string name, const char* variable, LogLevel fallback = LogLevel::Info);
  Logger(Logger&&) noexcept;
  Logger& operator=(Logger&&) noexcept;
  ~Logger();

  // The default level (of lines without a component).
  LogLevel threshold() const;
  // Whether a line at this level goes anywhere: always while a sink is set.
  bool enabled(LogLevel level) const;
  bool enabled(LogLevel level, std::string_view component) const;
  void log(LogLevel level, std::string_view text) const;
  // A line of a component, filtered at that component's level.
  void log(LogLevel level, std::string_view component, std::string_view text) const;

  // While set, every line reaches the sink, unfiltered, and none is written.
  // An empty function goes back to writing. Returns once no thread is still
  // inside the sink it replaces, so the caller may free what that sink uses;
  // hence never called from inside a sink.
  void set_sink(LogSink sink);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zu
