#include "zu/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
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
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelWord>(); }
};

// Hands each line to a function; it keeps no lock of its own, so lines from
// several threads reach the function at the same time.
class FunctionSink final : public spdlog::sinks::sink {
 public:
  explicit FunctionSink(LogSink sink) : sink_(std::move(sink)) {}
  void log(const spdlog::details::log_msg& msg) override {
    sink_(from_spdlog(msg.level), std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  LogSink sink_;
};

std::shared_ptr<spdlog::logger> file_logger(const std::string& name, LogLevel threshold, std::FILE* out) {
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_base<spdlog::details::console_mutex>>(out);
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelWord>('*').set_pattern("%* %v");
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
  logger->set_level(to_spdlog(threshold));
  return logger;
}

}  // namespace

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

struct Logger::State {
  std::string name;
  LogLevel threshold;
  std::shared_ptr<spdlog::logger> writer;  // to the file, filtered
  // `current` is writer or the sink's logger. The lock covers only taking and
  // dropping a reference to it, never the line itself.
  mutable std::mutex mu;
  mutable std::condition_variable released;
  std::shared_ptr<spdlog::logger> current;
};

Logger::Logger(std::string name, LogLevel threshold, std::FILE* out) : state_(std::make_unique<State>()) {
  state_->name = std::move(name);
  state_->threshold = threshold;
  state_->writer = file_logger(state_->name, threshold, out);
  state_->current = state_->writer;
}

Logger Logger::from_env(std::string name, const char* variable, LogLevel fallback) {
  const char* value = std::getenv(variable);
  const std::optional<LogLevel> named = value ? log_level_named(unicode_trim(value)) : std::nullopt;
  return Logger(std::move(name), named.value_or(fallback));
}

Logger::Logger(Logger&&) noexcept = default;
Logger& Logger::operator=(Logger&&) noexcept = default;
Logger::~Logger() = default;

LogLevel Logger::threshold() const { return state_->threshold; }

bool Logger::enabled(LogLevel level) const {
  std::lock_guard lock(state_->mu);
  return state_->current != state_->writer || level <= state_->threshold;
}

void Logger::log(LogLevel level, std::string_view text) const {
  std::shared_ptr<spdlog::logger> target;
  {
    std::lock_guard lock(state_->mu);
    target = state_->current;
  }
  target->log(to_spdlog(level), spdlog::string_view_t(text.data(), text.size()));
  std::lock_guard lock(state_->mu);
  target.reset();
  state_->released.notify_all();
}

void Logger::set_sink(LogSink sink) {
  std::shared_ptr<spdlog::logger> next = state_->writer;
  if (sink) {
    next = std::make_shared<spdlog::logger>(state_->name, std::make_shared<FunctionSink>(std::move(sink)));
    next->set_level(spdlog::level::trace);
  }
  std::unique_lock lock(state_->mu);
  std::shared_ptr<spdlog::logger> old = std::exchange(state_->current, std::move(next));
  if (old == state_->writer) return;
  // Lines that took the old sink before the exchange may still be inside it.
  state_->released.wait(lock, [&] { return old.use_count() == 1; });
}

}  // namespace zu
