// The start-up timing probe that app_info runs, in a process of its own (the
// probe runs once a process): the time since the noted start instant, on the
// clock seam, into the desktop log, and startup-ms.txt only while asked for
// at the first call.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <regex>

#include "harness.hpp"
#include "zu/clock.hpp"
#include "zu/files.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/pass/shell/startup.hpp"
#include "zu/testing/env.hpp"

namespace zu::pass {
namespace {

using test::CommandHarness;

TEST(StartupProbe, OnlyTheFirstAppInfoOfTheProcessLogsAndWrites) {
  CommandHarness h;
  zu::testing::ScopedEnv env;
  env.unset("ZUPASS_STARTUP_PROBE");
  ASSERT_TRUE(open_desktop_log(h.dir.path()));
  // The monotonic clock as it runs, moved on by a known amount after the start.
  std::atomic<std::int64_t> ahead{0};
  ScopedClock clock({}, [&] {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000 + ahead.load();
  });
  record_start_instant();
  ahead = 123'456;
  ASSERT_TRUE(h.call("app_info").resolved);
  // Set after the first call: the second call writes nothing.
  env.set("ZUPASS_STARTUP_PROBE", "");
  ahead = 999'999;
  ASSERT_TRUE(h.call("app_info").resolved);
  close_desktop_log();

  const std::string log = read_file(h.dir.path() / "zupass.log", 1 << 20).value_or("");
  const std::regex line(R"(Z  INFO interfaz lista en (\d+) ms\n)");
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
    found.push_back((*it)[1]);
  ASSERT_EQ(found.size(), 1u) << log;
  EXPECT_GE(std::stoll(found[0]), 123'456) << log;
  EXPECT_LT(std::stoll(found[0]), 123'456 + 60'000) << log;
  EXPECT_FALSE(std::filesystem::exists(h.dir.path() / "startup-ms.txt"));
}

}  // namespace
}  // namespace zu::pass
