// The loop's timing from the environment and the check hook's refusals.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "zu/sync/update/service.hpp"
#include "zu/testing/env.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::sync {
namespace {

using std::chrono::seconds;

TEST(UpdateTiming, WholeSeconds) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"30", 30},      {"+30", 30},          {"0", 0},
      {"18446744073709551615", UINT64_MAX},  {"18446744073709551616", std::nullopt},
      {" 30", std::nullopt}, {"30 ", std::nullopt}, {"30s", std::nullopt}, {"-30", std::nullopt},
      {"++30", std::nullopt}, {"+", std::nullopt},  {"", std::nullopt},    {"3.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_whole_seconds(c.text), c.value) << c.text;
}

TEST(UpdateTiming, FromTheEnvironment) {
  zu::testing::ScopedEnv env;
  env.unset("ZUSYNC_UPDATE_DELAY_S").unset("ZUSYNC_UPDATE_EVERY_S").unset("ZUSYNC_UPDATE_FEED");
  EXPECT_EQ(update_timing_from_env().first_delay, seconds(120));
  EXPECT_EQ(update_timing_from_env().period, seconds(21'600));
  env.set("ZUSYNC_UPDATE_DELAY_S", "+30");
  EXPECT_EQ(update_timing_from_env().first_delay, seconds(30));
  for (const char* bad : {" 30", "30s", "-30", ""}) {
    env.set("ZUSYNC_UPDATE_DELAY_S", bad);
    EXPECT_EQ(update_timing_from_env().first_delay, seconds(120)) << bad;
  }
  // The period is read only beside a feed of the tests' own.
  env.set("ZUSYNC_UPDATE_EVERY_S", "300");
  EXPECT_EQ(update_timing_from_env().period, seconds(21'600));
  env.set("ZUSYNC_UPDATE_FEED", "not even a URL");
  EXPECT_EQ(update_timing_from_env().period, seconds(300));
  env.set("ZUSYNC_UPDATE_EVERY_S", "x");
  EXPECT_EQ(update_timing_from_env().period, seconds(21'600));
  // A century at most, whatever the text says.
  env.set("ZUSYNC_UPDATE_DELAY_S", "18446744073709551615");
  EXPECT_LE(update_timing_from_env().first_delay, seconds(100ll * 365 * 24 * 3600));
}

TEST(UpdateTiming, WaitAfterACheck) {
  EXPECT_EQ(wait_after_check(seconds(0)), seconds(0));
  EXPECT_EQ(wait_after_check(seconds(30)), seconds(30));
  EXPECT_EQ(wait_after_check(seconds(60)), seconds(60));
  EXPECT_EQ(wait_after_check(seconds(90)), seconds(120));
  EXPECT_EQ(wait_after_check(seconds(21'600)), seconds(21'600));
}

Result<json::Value> run_hook(std::shared_ptr<EngineUpdater> u, std::string action) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, run_update_check_hook(std::move(u), {}, std::move(action)),
                                    boost::asio::use_future);
  io.run();
  return done.get();
}

TEST(UpdateCheckHook, Refusals) {
  zu::testing::TempDir dir("zu-update-hook");
  zu::testing::ScopedEnv env;
  env.set("ZUSYNC_HOME", dir.path().string()).unset("ZUSYNC_UPDATE_FEED").unset("ZUSYNC_NO_UPDATE");
  auto u = make_engine_updater(dir.path(), "0.2.0", "user");
  EXPECT_EQ(get_engine_update_state(*u).v.index(), EngineUpdateState{EngineUpdateState::Off{}}.v.index());
  EXPECT_EQ(run_hook(u, "update.status").error().text(), "unknown_action");
  EXPECT_EQ(run_hook(u, "update.check").error().text(), "disabled");
  // ZUSYNC_NO_UPDATE does not stop a check that is asked for.
  env.set("ZUSYNC_UPDATE_FEED", "http://127.0.0.1:9/f.json").set("ZUSYNC_NO_UPDATE", "");
  EXPECT_EQ(run_hook(u, "update.check").error().text(), "not_running");
  EXPECT_EQ(engine_update_status(*u)["state"], "off");
}

}  // namespace
}  // namespace zu::sync
