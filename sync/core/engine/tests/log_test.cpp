// The engine's log as the service writes it: ZUSYNC_LOG read at the first line,
// "<LEVEL> <text>" lines on standard error, and the test sink in between. One
// process for these cases alone, since the filter is read once per process.
#include "zu/sync/log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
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
  EXPECT_EQ(err.text(), "WARN freno: 3 borrado(s) en {app} retenidos\nERROR sin red\n");

  std::vector<std::pair<LogLevel, std::string>> lines;
  set_log_sink([&](LogLevel level, std::string_view text) { lines.emplace_back(level, std::string(text)); });
  EXPECT_TRUE(log_enabled(LogLevel::Trace));
  log_debug("al sumidero");
  set_log_sink({});
  EXPECT_EQ(lines, (std::vector<std::pair<LogLevel, std::string>>{{LogLevel::Debug, "al sumidero"}}));
  log_info("escondida otra vez");
  log_warn("de vuelta");
  EXPECT_EQ(err.text(), "WARN freno: 3 borrado(s) en {app} retenidos\nERROR sin red\nWARN de vuelta\n");
  ::unsetenv("ZUSYNC_LOG");
}

}  // namespace
}  // namespace zu::sync
