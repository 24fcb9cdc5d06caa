// Log lines at five levels written through spdlog as "<LEVEL> <text>", filtered
// by a threshold read once from an environment variable, with a test sink that
// takes every line instead. A Logger is safe from any thread, and no line is
// written or handed to a sink under a lock that other threads' lines wait for.
#pragma once

#include <cstdio>
#include <functional>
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

class Logger {
 public:
  // Lines at `threshold` and more severe go to `out` (stderr unless a test
  // names a file), one write and flush each; the text is written as it is.
  explicit Logger(std::string name, LogLevel threshold, std::FILE* out = stderr);
  // The threshold is the level named by the variable, white space around it
  // ignored; unset or naming none, `fallback`.
  static Logger from_env(std::string name, const char* variable, LogLevel fallback = LogLevel::Info);
  Logger(Logger&&) noexcept;
  Logger& operator=(Logger&&) noexcept;
  ~Logger();

  LogLevel threshold() const;
  // Whether a line at this level goes anywhere: always while a sink is set.
  bool enabled(LogLevel level) const;
  void log(LogLevel level, std::string_view text) const;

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
