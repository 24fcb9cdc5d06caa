/*
 * Writes log lines through spdlog to a file stream, or hands them to a function set with
 * set_sink(). Logger::log() checks the level and takes a reference to the current spdlog logger
 * under the state's lock, then writes with the lock released. set_sink() swaps that logger and
 * waits until lines still holding the old function have let go of it. The per-component filter
 * applies only while the file writer is current; a function receives lines of every level.
 */
#include "zu/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "zu/unicode.hpp"

namespace zu {
namespace {

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return spdlog::level::err;
    case LogLevel::Warn: return spdlog::level::warn;
    case LogLevel::Info: return spdlog::level::info;
    case LogLevel::Debug: return spdlog::level::debug;
    case LogLevel::Trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

// Critical has no level of its own here and is folded into Error; anything else unlisted counts as
// Info.
LogLevel from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err: return LogLevel::Error;
    case spdlog::level::warn: return LogLevel::Warn;
    case spdlog::level::debug: return LogLevel::Debug;
    case spdlog::level::trace: return LogLevel::Trace;
    default: return LogLevel::Info;
  }
}

// "%*": our level words, not spdlog's ("warning", "error").
class LevelWord final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view word = log_level_word(from_spdlog(msg.level));
    dest.append(word.data(), word.data() + word.size());
  }
  // spdlog clones a formatter together with its custom flags; this one has no state, so a fresh
  // object will do.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelWord>(); }
};

// Hands each line to a function; it keeps no lock of its own, so lines from
// several threads reach the function at the same time.
class FunctionSink final : public spdlog::sinks::sink {
 public:
  explicit FunctionSink(LogSink sink) : sink_(std::move(sink)) {}
  // The function gets the bare text, without time stamp or level word. The view points into
  // spdlog's message, so a function that keeps the text must copy it.
  void log(const spdlog::details::log_msg& msg) override {
    sink_(from_spdlog(msg.level), std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  LogSink sink_;
};

// Filtering is the Logger's (per component): the spdlog logger passes all.
std::shared_ptr<spdlog::logger> file_logger(const std::string& name, std::FILE* out, LogStyle style) {
  std::shared_ptr<spdlog::sinks::sink> sink;
  // Colour codes are written even when out is not a terminal, so the choice is entirely the
  // style's. Both sink types use spdlog's shared console mutex, which keeps lines from different
  // loggers from mixing.
  if (style.colours) {
    sink = std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
        out, spdlog::color_mode::always);
  } else {
    sink = std::make_shared<spdlog::sinks::stdout_sink_base<spdlog::details::console_mutex>>(out);
  }
  // UTC is needed because the pattern ends the time with a literal Z.
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  std::string pattern = style.time_stamps ? "%Y-%m-%dT%H:%M:%S.%eZ " : "";
  // %^ and %$ bound the coloured range, so the level word is coloured and the message is not.
  pattern += style.colours ? "%^%*%$ %v" : "%* %v";
  // The flag has to be added first: set_pattern() compiles the pattern with the flags known at
  // that moment.
  formatter->add_flag<LevelWord>('*').set_pattern(pattern);
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
  logger->set_level(spdlog::level::trace);
  return logger;
}

}  // namespace

// Matches exactly and in lower case: "WARN" and "warning" give nothing.
std::optional<LogLevel> log_level_named(std::string_view name) {
  if (name == "error") return LogLevel::Error;
  if (name == "warn") return LogLevel::Warn;
  if (name == "info") return LogLevel::Info;
  if (name == "debug") return LogLevel::Debug;
  if (name == "trace") return LogLevel::Trace;
  return std::nullopt;
}

std::string_view log_level_word(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  return "INFO";
}

// "info,net=debug" sets the fallback to Info and "net" to Debug. Empty items are skipped and a
// later item replaces an earlier one for the same name. A single bad item rejects the whole text,
// as does text with no items. Only the outer ends are trimmed, so "info, net=debug" is refused for
// its inner space.
std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  text = unicode_trim(text);
  LogFilter filter;
  bool any = false;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    // Split at the first "=", so "a=b=info" looks up the level "b=info" and is refused.
    const auto level = log_level_named(eq == std::string_view::npos ? item : item.substr(eq + 1));
    if (!level) return std::nullopt;
    if (eq == std::string_view::npos) {
      filter.fallback_ = *level;
    } else {
      const std::string_view component = item.substr(0, eq);
      if (component.empty()) return std::nullopt;
      for (char c : component)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.'))
          return std::nullopt;
      filter.set(std::string(component), *level);
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return filter;
}

LogFilter& LogFilter::set(std::string component, LogLevel level) {
  components_.insert_or_assign(std::move(component), level);
  return *this;
}

// "net.http.client" is tried first, then "net.http", then "net", then the fallback. Names are cut
// at dots, so a level for "net" does not affect "network".
LogLevel LogFilter::level(std::string_view component) const {
  // The longest name set that is the component or one above it.
  for (std::string_view name = component; !name.empty();) {
    if (const auto it = components_.find(name); it != components_.end()) return it->second;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) break;
    name = name.substr(0, dot);
  }
  return fallback_;
}

// Kept behind a pointer because a mutex and a condition variable can't be moved, while a Logger
// can.
struct Logger::State {
  std::string name;
  LogFilter filter;
  std::shared_ptr<spdlog::logger> writer;  // to the file, filtered
  // `current` is writer or the sink's logger. The lock covers only taking and
  // dropping a reference to it, never the line itself.
  mutable std::mutex mu;
  // Signalled by log() after it drops its reference; set_sink() waits on it.
  mutable std::condition_variable released;
  std::shared_ptr<spdlog::logger> current;
};

Logger::Logger(std::string name, LogLevel threshold, std::FILE* out)
    : Logger(std::move(name), LogFilter(threshold), out, LogStyle{}) {}

Logger::Logger(std::string name, LogFilter filter, std::FILE* out, LogStyle style)
    : state_(std::make_unique<State>()) {
  state_->name = std::move(name);
  state_->filter = std::move(filter);
  state_->writer = file_logger(state_->name, out, style);
  state_->current = state_->writer;
}

// Takes one level word, not a filter list: if the variable is unset or holds something else, such
// as "net=debug", the fallback applies.
Logger Logger::from_env(std::string name, const char* variable, LogLevel fallback) {
  const char* value = std::getenv(variable);
  const std::optional<LogLevel> named = value ? log_level_named(unicode_trim(value)) : std::nullopt;
  return Logger(std::move(name), named.value_or(fallback));
}

// A moved-from Logger has no state left, so it may only be assigned to or destroyed.
Logger::Logger(Logger&&) noexcept = default;
Logger& Logger::operator=(Logger&&) noexcept = default;
Logger::~Logger() = default;

// Only the fallback level; levels set for single components don't show here.
LogLevel Logger::threshold() const { return state_->filter.fallback(); }

bool Logger::enabled(LogLevel level) const { return enabled(level, {}); }

bool Logger::enabled(LogLevel level, std::string_view component) const {
  std::lock_guard lock(state_->mu);
  return state_->current != state_->writer || level <= state_->filter.level(component);
}

void Logger::log(LogLevel level, std::string_view text) const { log(level, {}, text); }

void Logger::log(LogLevel level, std::string_view component, std::string_view text) const {
  std::shared_ptr<spdlog::logger> target;
  {
    std::lock_guard lock(state_->mu);
    // The filter is fixed once made: read under the lock only with the sink.
    if (state_->current == state_->writer && level > state_->filter.level(component)) return;
    // This copy counts as a use of the logger, which is what set_sink() waits on.
    target = state_->current;
  }
  // Runs without the lock, so a sink function may itself log through this Logger. Passed as a
  // plain string view, the text is not treated as a format string and braces in it stay as they
  // are.
  target->log(to_spdlog(level), spdlog::string_view_t(text.data(), text.size()));
  std::lock_guard lock(state_->mu);
  // Dropped under the lock, so a waiting set_sink() can't check the count, miss this release and
  // then sleep through the notification.
  target.reset();
  state_->released.notify_all();
}

// An empty function goes back to the file writer. Once this returns, no line is still inside the
// replaced function, so what it refers to may be destroyed. It must not be called from inside the
// function being replaced: that line's own reference would keep the wait from ending.
void Logger::set_sink(LogSink sink) {
  std::shared_ptr<spdlog::logger> next = state_->writer;
  if (sink) {
    next = std::make_shared<spdlog::logger>(state_->name, std::make_shared<FunctionSink>(std::move(sink)));
    // A new spdlog logger starts at info and would drop debug and trace lines.
    next->set_level(spdlog::level::trace);
  }
  std::unique_lock lock(state_->mu);
  std::shared_ptr<spdlog::logger> old = std::exchange(state_->current, std::move(next));
  // The writer stays alive in the state, so there is nothing to wait for.
  if (old == state_->writer) return;
  // Lines that took the old sink before the exchange may still be inside it.
  state_->released.wait(lock, [&] { return old.use_count() == 1; });
}

}  // namespace zu
