// The log file: the exact line layout and the rotation at start.
#include "zu/pass/shell/desktop_log.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "zu/files.hpp"
#include "zu/testing/temp_dir.hpp"

namespace {

using namespace zu::pass;

// Checks the text of a log line, then the file itself: what opening does with an older log, which
// levels reach it, and its size and mode. The layout test calls the formatter with fixed
// microseconds; the file tests go through open, log and close in a temporary folder. The log is
// closed before its contents are read.
TEST(DesktopLog, LineLayout) {
  // 2024-02-29T23:59:58.000042Z
  std::int64_t us = 1709251198LL * 1000000 + 42;
  EXPECT_EQ(format_log_line(us, zu::LogLevel::Info, "Zu Pass 0.2.12 arranca"),
            "2024-02-29T23:59:58.000042Z  INFO Zu Pass 0.2.12 arranca");
  // The level is padded on the left to five characters, so WARN follows two spaces and ERROR one,
  // and the texts line up.
  EXPECT_EQ(format_log_line(0, zu::LogLevel::Warn, "w"), "1970-01-01T00:00:00.000000Z  WARN w");
  EXPECT_EQ(format_log_line(0, zu::LogLevel::Error, "e"), "1970-01-01T00:00:00.000000Z ERROR e");
}

TEST(DesktopLog, RotatesFromOneByteOverAMillion) {
  for (std::size_t size : {std::size_t(1'000'000), std::size_t(1'000'001)}) {
    zu::testing::TempDir dir("log");
    auto log = dir.path() / "zupass.log";
    std::ofstream(log, std::ios::binary) << std::string(size, 'x');
    ASSERT_TRUE(open_desktop_log(dir.path()));
    log_info("Zu Pass 0.2.12 arranca");
    log_error("no se pudo abrir la ventana: x");
    desktop_log(zu::LogLevel::Debug, "dropped");
    close_desktop_log();
    auto text = zu::read_file(log, 4 << 20).value();
    const std::regex first(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO Zu Pass 0\.2\.12 arranca\n)");
    if (size == 1'000'000) {
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "zupass.log.1"));
      // At exactly a million bytes the old content stays and the new lines follow it, so the
      // search starts behind the filler. One byte more moves the whole file to zupass.log.1 and
      // starts an empty one.
      EXPECT_TRUE(std::regex_search(text.substr(size), first));
    } else {
      EXPECT_EQ(std::filesystem::file_size(dir.path() / "zupass.log.1"), size);
      EXPECT_TRUE(std::regex_search(text, first)) << text;
      EXPECT_NE(text.find("Z ERROR no se pudo abrir la ventana: x\n"), std::string::npos);
      EXPECT_EQ(text.find("dropped"), std::string::npos);
    }
  }
}

TEST(DesktopLog, PrivateFileThatRotatesWhileRunning) {
  zu::testing::TempDir dir("log");
  auto log = dir.path() / "zupass.log";
  // An older log readable by others becomes private too.
  std::ofstream(log, std::ios::binary) << "old\n";
  ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
  ASSERT_TRUE(open_desktop_log(dir.path()));
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A WARN every few seconds for days: the file never grows far past the limit.
  const std::string text(200, 'w');
  // A line takes 235 bytes: 34 for time and level, 200 of text and the newline. That makes
  // 2,820,000 bytes in all, enough to rotate without reopening.
  for (int i = 0; i < 12'000; ++i) log_warn(text);
  close_desktop_log();
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "zupass.log.1"));
  // The 300 spare bytes leave room for one such line to cross the limit, but not for two.
  EXPECT_LT(std::filesystem::file_size(log), kLogRotateBytes + 300);
  EXPECT_LT(std::filesystem::file_size(dir.path() / "zupass.log.1"), kLogRotateBytes + 300);
  // Both the renamed file and its fresh successor must be private.
  for (auto p : {log, dir.path() / "zupass.log.1"}) {
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
}

}  // namespace
