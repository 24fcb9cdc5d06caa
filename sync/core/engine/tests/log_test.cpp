// The engine's log as the service writes it: ZUSYNC_LOG read at the first line,
// "<time> <LEVEL> <text>" lines on standard error, and the test sink in
// between; the filter of a ZUSYNC_LOG value and the colour rule. One process
// for these cases alone, since the filter is read once per process.
#include "zu/sync/log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace zu::sync {
namespace {

// Points standard error at a temporary file while alive.
class CapturedStderr {
 public:
  CapturedStderr() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    std::fflush(stderr);
    EXPECT_GE(::dup2(::fileno(file_), STDERR_FILENO), 0);
  }
  ~CapturedStderr() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  std::string text() {
    std::fflush(stderr);
    std::string out;
    char buf[256];
    std::rewind(file_);
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file_)) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
  int saved_;
};

// The lines written, each with its time stamp checked and taken off.
std::string without_stamps(const std::string& text) {
  static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z )");
  std::string out;
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t end = text.find('\n', from);
    std::string line = text.substr(from, end == std::string::npos ? std::string::npos : end + 1 - from);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, stamp)) << line;
    out += m.empty() ? line : line.substr(m.length(0));
    from = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

TEST(EngineLog, FilteredByZusyncLogOnStandardError) {
  ::setenv("ZUSYNC_LOG", " warn\n", 1);
  CapturedStderr err;
  EXPECT_FALSE(log_enabled(LogLevel::Info));  // the first use reads the filter
  ::setenv("ZUSYNC_LOG", "trace", 1);         // and it is not read again
  EXPECT_TRUE(log_enabled(LogLevel::Warn));
  EXPECT_TRUE(log_enabled(LogLevel::Error));
  EXPECT_FALSE(log_enabled(LogLevel::Debug));
  log_info("escondida");
  log_warn("freno: 3 borrado(s) en {app} retenidos");
  log(LogLevel::Error, "sin red");
  log_debug("detalle");
  EXPECT_EQ(without_stamps(err.text()), "WARN freno: 3 borrado(s) en {app} retenidos\nERROR sin red\n");

  std::vector<std::pair<LogLevel, std::string>> lines;
  set_log_sink([&](LogLevel level, std::string_view text) { lines.emplace_back(level, std::string(text)); });
  EXPECT_TRUE(log_enabled(LogLevel::Trace));
  log_debug("al sumidero");
  set_log_sink({});
  EXPECT_EQ(lines, (std::vector<std::pair<LogLevel, std::string>>{{LogLevel::Debug, "al sumidero"}}));
  log_info("escondida otra vez");
  log_warn("de vuelta");
  log_in(kLogQuic, LogLevel::Warn, "de la red");
  log_in(kLogMdns, LogLevel::Info, "escondida en mDNS");
  EXPECT_EQ(without_stamps(err.text()),
            "WARN freno: 3 borrado(s) en {app} retenidos\nERROR sin red\nWARN de vuelta\nWARN de la red\n");
  ::unsetenv("ZUSYNC_LOG");
}

TEST(EngineLog, TheFilterOfAZusyncLogValue) {
  struct Case {
    std::optional<std::string_view> value;
    LogLevel engine, quic, mdns;
  } cases[] = {
      {std::nullopt, LogLevel::Info, LogLevel::Warn, LogLevel::Warn},
      {"", LogLevel::Info, LogLevel::Warn, LogLevel::Warn},
      {"verbose", LogLevel::Info, LogLevel::Warn, LogLevel::Warn},
      {"quic=loud", LogLevel::Info, LogLevel::Warn, LogLevel::Warn},
      {"\xFF", LogLevel::Info, LogLevel::Warn, LogLevel::Warn},
      {"debug", LogLevel::Debug, LogLevel::Debug, LogLevel::Debug},
      {" warn\n", LogLevel::Warn, LogLevel::Warn, LogLevel::Warn},
      {"debug,quic=error", LogLevel::Debug, LogLevel::Error, LogLevel::Debug},
      {"mdns=trace", LogLevel::Info, LogLevel::Info, LogLevel::Trace},
      {"error,mdns=info,", LogLevel::Error, LogLevel::Error, LogLevel::Info},
  };
  for (const Case& c : cases) {
    const LogFilter f = engine_log_filter(c.value);
    const std::string shown(c.value.value_or("(unset)"));
    EXPECT_EQ(f.fallback(), c.engine) << shown;
    EXPECT_EQ(f.level(kLogQuic), c.quic) << shown;
    EXPECT_EQ(f.level(kLogMdns), c.mdns) << shown;
    EXPECT_EQ(f.level("quic.tls"), c.quic) << shown;
  }
}

TEST(EngineLog, ColoursOnATerminalUnlessNoColor) {
  struct Case {
    std::optional<std::string_view> no_color;
    bool terminal, colours;
  } cases[] = {
      {std::nullopt, true, true},  {"", true, true},      {"1", true, false},         {"0", true, false},
      {"\xFF", true, true},        {std::nullopt, false, false}, {"", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(engine_log_colours(c.no_color, c.terminal), c.colours)
        << c.no_color.value_or("(unset)") << " " << c.terminal;
}

}  // namespace
}  // namespace zu::sync
