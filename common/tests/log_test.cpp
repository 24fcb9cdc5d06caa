// The logger over spdlog: the line layout and the threshold on a real file, the
// filter read from the environment, and the test sink, which must never be
// called under a lock that other threads' lines wait for.
#include "zu/log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zu/testing/executor.hpp"

namespace zu {
namespace {

using zu::testing::eventually;

// Ordered from most to least severe, so an index also serves as a threshold: with kLevels[i] as
// threshold, the levels at 0 to i are enabled. Tests below keep their words and texts in this same
// order, so reordering it breaks them.
constexpr LogLevel kLevels[] = {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug, LogLevel::Trace};

// A temporary file to log into, read back whole.
class LogFile {
 public:
  // tmpfile opens the stream for both reading and writing and removes the file once it is closed,
  // so the destructor's fclose is the whole cleanup.
  LogFile() : file_(std::tmpfile()) { EXPECT_NE(file_, nullptr); }
  ~LogFile() { std::fclose(file_); }
  // The handle is lent, not given away. Tests declare the LogFile before the Logger that writes to
  // it, so the logger is destroyed while the stream is still open.
  std::FILE* get() const { return file_; }
  std::string text() const {
    // Pushes out buffered lines before the position moves to the start for reading.
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file_)) out.append(buf, n);
    // Goes back to the end so that later lines are appended and text() can be called again. The
    // sink test relies on this: it reads an empty file, logs, then reads the new line.
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

 private:
  std::FILE* file_;
};

TEST(Log, LevelNamesAndWords) {
  // Names match exactly, in lower case and with nothing trimmed: " info" is refused here, although
  // the environment reader below accepts " debug\n".
  const std::pair<std::string, std::optional<LogLevel>> names[] = {
      {"error", LogLevel::Error}, {"warn", LogLevel::Warn},   {"info", LogLevel::Info}, {"debug", LogLevel::Debug},
      {"trace", LogLevel::Trace}, {"warning", std::nullopt},  {"WARN", std::nullopt},   {"Info", std::nullopt},
      {"", std::nullopt},         {" info", std::nullopt},    {"off", std::nullopt},
  };
  for (const auto& [name, level] : names) EXPECT_EQ(log_level_named(name), level) << name;
  const char* words[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  for (std::size_t i = 0; i < std::size(kLevels); ++i) EXPECT_EQ(log_level_word(kLevels[i]), words[i]);
}

TEST(Log, WritesTheLinesAtItsThresholdAndMoreSevere) {
  // Spelled out in full because the expected text built in the loop takes its words from
  // log_level_word. Comparing the two at the last threshold pins the actual words and layout.
  const std::string want_all =
      "ERROR e {} %v\n"
      "WARN w\n"
      "INFO i\n"
      "DEBUG d\n"
      "TRACE t\n";
  const char* texts[] = {"e {} %v", "w", "i", "d", "t"};  // written as they are, not as formats
  for (std::size_t threshold = 0; threshold < std::size(kLevels); ++threshold) {
    SCOPED_TRACE(threshold);
    LogFile file;
    Logger logger("test", kLevels[threshold], file.get());
    EXPECT_EQ(logger.threshold(), kLevels[threshold]);
    std::string want;
    for (std::size_t i = 0; i < std::size(kLevels); ++i) {
      // With threshold 1 (Warn), i = 0 and 1 are enabled and the file holds "ERROR e {} %v\nWARN
      // w\n"; the other three calls must leave no trace.
      EXPECT_EQ(logger.enabled(kLevels[i]), i <= threshold);
      logger.log(kLevels[i], texts[i]);
      if (i <= threshold) want += std::string(log_level_word(kLevels[i])) + " " + texts[i] + "\n";
    }
    EXPECT_EQ(file.text(), want);
    if (threshold + 1 == std::size(kLevels)) {
      EXPECT_EQ(want, want_all);
    }
  }
}

TEST(Log, TheThresholdComesFromTheEnvironment) {
  constexpr const char* kVar = "ZU_LOG_TEST_FILTER";
  struct Case {
    std::optional<std::string> value;
    LogLevel fallback, want;
  };
  // Whitespace around a name is dropped, including the non-ASCII U+00A0 and U+3000. An unset,
  // empty, unknown or badly encoded value gives the fallback, and so does a list with a component
  // in it: "debug,quic=warn" yields Info, not Debug.
  const Case cases[] = {
      {std::nullopt, LogLevel::Info, LogLevel::Info},
      {std::nullopt, LogLevel::Warn, LogLevel::Warn},
      {"error", LogLevel::Info, LogLevel::Error},
      {"warn", LogLevel::Info, LogLevel::Warn},
      {"info", LogLevel::Error, LogLevel::Info},
      {" debug\n", LogLevel::Info, LogLevel::Debug},
      {"\u00A0trace\u3000", LogLevel::Info, LogLevel::Trace},
      {"DEBUG", LogLevel::Info, LogLevel::Info},
      {"verbose", LogLevel::Info, LogLevel::Info},
      {"", LogLevel::Info, LogLevel::Info},
      {"\xFF", LogLevel::Info, LogLevel::Info},
      {"debug,quic=warn", LogLevel::Info, LogLevel::Info},
  };
  for (const auto& c : cases) {
    // The environment outlives an iteration, so each row either overwrites the variable or removes
    // it; otherwise an unset row could see the value of the row before.
    if (c.value) {
      ::setenv(kVar, c.value->c_str(), 1);
    } else {
      ::unsetenv(kVar);
    }
    EXPECT_EQ(Logger::from_env("test", kVar, c.fallback).threshold(), c.want) << c.value.value_or("(unset)");
  }
  ::unsetenv(kVar);
}

TEST(Log, AFilterGivesEachComponentItsLevel) {
  // The level fields are compared only for valid rows. Rows with valid false leave the loop body
  // early, so their empty braces are placeholders.
  struct Case {
    std::string text;
    bool valid;
    LogLevel fallback = LogLevel::Info, quic = LogLevel::Info, quic_tls = LogLevel::Info, mdns = LogLevel::Info;
  } cases[] = {
      {"warn", true, LogLevel::Warn, LogLevel::Warn, LogLevel::Warn, LogLevel::Warn},
      {"quic=debug", true, LogLevel::Info, LogLevel::Debug, LogLevel::Debug, LogLevel::Info},
      {"error,quic=trace,quic.tls=warn", true, LogLevel::Error, LogLevel::Trace, LogLevel::Warn, LogLevel::Error},
      {" info,mdns=error,\n", true, LogLevel::Info, LogLevel::Info, LogLevel::Info, LogLevel::Error},
      {"quic=warn,debug", true, LogLevel::Debug, LogLevel::Warn, LogLevel::Warn, LogLevel::Debug},
      {"", false, {}, {}, {}, {}},          {",", false, {}, {}, {}, {}},
      {"loud", false, {}, {}, {}, {}},      {"quic=", false, {}, {}, {}, {}},
      {"=warn", false, {}, {}, {}, {}},     {"Quic=warn", false, {}, {}, {}, {}},
      {"quic=warn=x", false, {}, {}, {}, {}}, {"quic warn", false, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto f = LogFilter::parse(c.text);
    // Fatal on a mismatch, so past this point an empty result can only be an expected one, and the
    // next line skips it before f is dereferenced.
    ASSERT_EQ(f.has_value(), c.valid);
    if (!f) continue;
    EXPECT_EQ(f->fallback(), c.fallback);
    EXPECT_EQ(f->level("quic"), c.quic);
    // A component without its own entry takes its parent's level, and its own entry wins:
    // "quic=debug" gives Debug for quic.tls, while "error,quic=trace,quic.tls=warn" gives it Warn.
    EXPECT_EQ(f->level("quic.tls"), c.quic_tls);
    EXPECT_EQ(f->level("quicker"), c.fallback);  // not below "quic"
    EXPECT_EQ(f->level("mdns"), c.mdns);
  }
  // A line of a component is written at the component's level.
  LogFile file;
  Logger logger("test", *LogFilter::parse("warn,quic=debug"), file.get(), LogStyle{});
  EXPECT_TRUE(logger.enabled(LogLevel::Debug, "quic"));
  // A call that names no component is judged by the fallback, here Warn, even though quic is open
  // down to Debug.
  EXPECT_FALSE(logger.enabled(LogLevel::Debug));
  logger.log(LogLevel::Debug, "quic", "q");
  logger.log(LogLevel::Info, "mdns", "hidden");
  logger.log(LogLevel::Info, "hidden too");
  logger.log(LogLevel::Warn, "mdns", "m");
  EXPECT_EQ(file.text(), "DEBUG q\nWARN m\n");
}

TEST(Log, LinesCarryATimeStampAndColoursWhereAsked) {
  struct Case {
    LogStyle style;
    std::string pattern;
  } cases[] = {
      {LogStyle{}, "WARN w\n"},
      {LogStyle{.time_stamps = true}, R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z WARN w\n)"},
      {LogStyle{.colours = true}, "(\x1b\\[[0-9;]+m)+WARN\x1b\\[m w\n"},
      {LogStyle{.time_stamps = true, .colours = true},
       R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z )" "(\x1b\\[[0-9;]+m)+WARN\x1b\\[m w\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    LogFile file;
    Logger logger("test", LogFilter(LogLevel::Info), file.get(), c.style);
    logger.log(LogLevel::Warn, "w");
    // regex_match must cover the whole text, so the plain row also proves that no stamp or escape
    // sequence slips in. In the coloured rows the reset comes before the space, so only the level
    // word is coloured.
    EXPECT_TRUE(std::regex_match(file.text(), std::regex(c.pattern))) << file.text();
  }
}

TEST(Log, ASinkTakesEveryLineInsteadOfTheFile) {
  LogFile file;
  // The strictest threshold, so that a Trace line reaching the sink shows that the threshold is
  // bypassed while a sink is set.
  Logger logger("test", LogLevel::Error, file.get());
  std::vector<std::pair<LogLevel, std::string>> lines;
  logger.set_sink([&](LogLevel level, std::string_view text) { lines.emplace_back(level, std::string(text)); });
  for (LogLevel level : kLevels) {
    EXPECT_TRUE(logger.enabled(level));
    logger.log(level, std::string(log_level_word(level)) + " {}");
  }
  ASSERT_EQ(lines.size(), std::size(kLevels));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].first, kLevels[i]);
    EXPECT_EQ(lines[i].second, std::string(log_level_word(kLevels[i])) + " {}");
  }
  EXPECT_EQ(file.text(), "");
  // An empty sink brings back both the file and the Error threshold: Warn is dropped again and
  // Error is written, while the count in lines stays as it was.
  logger.set_sink({});
  EXPECT_FALSE(logger.enabled(LogLevel::Warn));
  logger.log(LogLevel::Warn, "dropped");
  logger.log(LogLevel::Error, "back");
  EXPECT_EQ(file.text(), "ERROR back\n");
  EXPECT_EQ(lines.size(), std::size(kLevels));
}

// A sink that blocks holds up only its own thread's line, and a sink may log.
TEST(Log, ASinkRunsWithoutALockOtherLinesWaitFor) {
  Logger logger("test", LogLevel::Info, stderr);
  std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<bool> inside{false}, release{false};
  logger.set_sink([&](LogLevel, std::string_view text) {
    {
      // Held only for the push. If it covered the branches below, "passes" would wait here for the
      // blocked thread, and the nested call would lock a mutex its own thread already holds.
      std::lock_guard lock(mu);
      seen.emplace_back(text);
    }
    if (text == "blocks") {
      // Set after the text is recorded, so once the main thread sees it, "blocks" is already first
      // in seen.
      inside = true;
      EXPECT_TRUE(eventually([&] { return release.load(); }));
    } else if (text == "logs") {
      // Re-enters this sink on the same thread. "from inside" matches neither branch, so the
      // recursion ends after one level.
      logger.log(LogLevel::Info, "from inside");
    }
  });
  std::thread blocked([&] { logger.log(LogLevel::Info, "blocks"); });
  ASSERT_TRUE(eventually([&] { return inside.load(); }));
  logger.log(LogLevel::Info, "passes");  // would wait for the blocked line under a held lock
  logger.log(LogLevel::Info, "logs");
  release = true;
  blocked.join();
  std::lock_guard lock(mu);
  // The order is fixed: "blocks" was recorded before the main thread went on, and that thread then
  // logs the rest in sequence, the nested line right after "logs".
  EXPECT_EQ(seen, (std::vector<std::string>{"blocks", "passes", "logs", "from inside"}));
  logger.set_sink({});
}

// Once set_sink returns, no thread is inside the sink it replaced.
TEST(Log, ReplacingASinkWaitsForTheLinesInsideIt) {
  Logger logger("test", LogLevel::Info, stderr);
  std::atomic<bool> inside{false}, release{false}, left{false}, left_before_replaced{false};
  logger.set_sink([&](LogLevel, std::string_view) {
    inside = true;
    EXPECT_TRUE(eventually([&] { return release.load(); }));
    // The sink's last step, so a true value means that the held line has finished its work there.
    left = true;
  });
  std::thread blocked([&] { logger.log(LogLevel::Info, "held"); });
  ASSERT_TRUE(eventually([&] { return inside.load(); }));
  std::atomic<bool> replaced{false};
  std::thread replacer([&] {
    logger.set_sink({});
    // Read straight after set_sink returns; it is true only if that call waited for the held line
    // to leave the sink.
    left_before_replaced = left.load();
    replaced = true;
  });
  // The exchange is visible at once; the return waits for the held line.
  ASSERT_TRUE(eventually([&] { return !logger.enabled(LogLevel::Debug); }));
  // The held line is still waiting for release, so set_sink must not have returned yet.
  EXPECT_FALSE(replaced);
  // Must come before the joins: the replacer waits for the held line, which waits for this flag.
  release = true;
  replacer.join();
  blocked.join();
  EXPECT_TRUE(left_before_replaced);
}

}  // namespace
}  // namespace zu
