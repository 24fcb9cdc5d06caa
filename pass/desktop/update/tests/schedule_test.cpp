// The automatic checks: the autoUpdate setting, the spacing by the wall
// clock (also when it is set back), one check at a time, the log line, the
// focus rule and the start-up delay.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "desktop_feed.hpp"
#include "zu/clock.hpp"
#include "zu/pass/shell/app_state.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/pass/update/schedule.hpp"
#include "zu/testing/env.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::pass {
namespace {

using namespace update_test;
using zu::testing::ScopedEnv;

// Drives the automatic checks of an AppState against a loopback feed, under a wall clock the test
// moves by hand. The constructor sets the environment, initialises the state, opens the log in the
// temporary folder and publishes a signed feed for 0.2.12, which is expected to read as up to
// date. Tests then call run_update_check or check_update_on_focus and judge them by the number of
// feed requests and the log lines. The start-up delay is tested apart, from its environment
// variable alone.
class UpdateSchedule : public ::testing::Test {
 protected:
  UpdateSchedule() {
    trust_test_key();
    // A data folder alone would turn updates off; the feed variable beside it allows them again.
    env_.set("ZUPASS_DATA_DIR", dir_.path().string())
        .set("ZUPASS_UPDATE_FEED", server_.url("/feed.json"))
        .set("ZUPASS_UPDATE_KIND", "")
        .unset("ZUPASS_NO_UPDATE");
    state_->init(dir_.path(), Settings{});
    open_desktop_log(dir_.path());
    server_.set("/feed.json", {200, envelope_text(payload_text("0.2.12", {}, {}))});
  }
  ~UpdateSchedule() override { close_desktop_log(); }
  std::string log() const { return read_all(dir_.path() / "zupass.log"); }

  zu::testing::TempDir dir_;
  HttpServer server_;
  ScopedEnv env_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::atomic<std::int64_t> wall_{1'000'000'000'000};
  // Declared after wall_ and so destroyed before it, because the clock function reads wall_.
  ScopedClock clock_{[this] { return wall_.load(); }};
};

TEST_F(UpdateSchedule, ChecksWhenTheSpacingHasPassedByTheWallClock) {
  run_update_check(*state_, "programada", 60'000);
  EXPECT_EQ(server_.hits("/feed.json"), 1);
  EXPECT_NE(log().find(" INFO actualización (programada): al día"), std::string::npos) << log();
  // The next check is due at exactly 60,000 ms: 59,999 is still too early, and 1 more is enough.
  wall_ += 59'999;
  run_update_check(*state_, "programada", 60'000);
  EXPECT_EQ(server_.hits("/feed.json"), 1);
  wall_ += 1;
  run_update_check(*state_, "programada", 60'000);
  EXPECT_EQ(server_.hits("/feed.json"), 2);
  // A negative spacing checks every time.
  run_update_check(*state_, "programada", -1);
  EXPECT_EQ(server_.hits("/feed.json"), 3);
  // A clock set back waits until it passes the stamp plus the spacing again.
  wall_ -= 3'600'000;
  run_update_check(*state_, "programada", 60'000);
  EXPECT_EQ(server_.hits("/feed.json"), 3);
}

TEST_F(UpdateSchedule, AutoUpdateOffOrACheckRunningMeansNoCheck) {
  {
    // The block releases settings_mutex before run_update_check, which has to read the setting
    // itself.
    std::lock_guard lock(state_->settings_mutex);
    state_->settings.auto_update = false;
  }
  run_update_check(*state_, "programada", 0);
  EXPECT_EQ(server_.hits("/feed.json"), 0);
  {
    std::lock_guard lock(state_->settings_mutex);
    state_->settings.auto_update = true;
  }
  // Stands in for a check in progress: the call has to return without a request and without a log
  // line.
  updater_of(*state_)->check_running.store(true);
  run_update_check(*state_, "programada", 0);
  EXPECT_EQ(server_.hits("/feed.json"), 0);
  EXPECT_EQ(log().find("actualización ("), std::string::npos);
}

TEST_F(UpdateSchedule, AFailedCheckIsLoggedWithItsError) {
  server_.set("/feed.json", {500, "x"});
  run_update_check(*state_, "programada", 0);
  EXPECT_NE(log().find("actualización (programada): fallo: HTTP 500 Internal Server Error"), std::string::npos)
      << log();
}

TEST_F(UpdateSchedule, FocusChecksOnlyAfterAnAutomaticCheckAndItsSpacing) {
  check_update_on_focus(*state_);  // no automatic check yet: nothing
  run_update_check(*state_, "programada", 0);
  ASSERT_EQ(server_.hits("/feed.json"), 1);
  // With a spacing of 0 the focus check is due at once, although the test's clock has not moved.
  env_.set("ZUPASS_UPDATE_FOCUS_S", "0");
  check_update_on_focus(*state_);
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  // The focus check finishes in the background and nothing signals `cv`, so the log is polled, for
  // about 60 seconds at most (6000 waits of 10 ms).
  for (int i = 0; i < 6000 && log().find("(al volver a la ventana)") == std::string::npos; ++i)
    cv.wait_for(lock, std::chrono::milliseconds(10));
  EXPECT_NE(log().find("actualización (al volver a la ventana): al día"), std::string::npos) << log();
  EXPECT_EQ(server_.hits("/feed.json"), 2);
}

TEST(UpdateDelay, UnsignedSecondsElseTen) {
  ScopedEnv env;
  // Only an unsigned number is taken, with an optional plus sign. A negative, a leading space, a
  // lone "+" or a value beyond 64 bits gives the default of 10, not 0 or a limit.
  struct Case {
    const char* value;
    std::uint64_t seconds;
  } cases[] = {{"+3", 3}, {"0", 0}, {"", 10}, {"-5", 10}, {" 5", 10}, {"+", 10}, {"99999999999999999999", 10}};
  for (const auto& c : cases) {
    env.set("ZUPASS_UPDATE_DELAY_S", c.value);
    EXPECT_EQ(update_delay_seconds(), c.seconds) << "'" << c.value << "'";
  }
  env.unset("ZUPASS_UPDATE_DELAY_S");
  EXPECT_EQ(update_delay_seconds(), 10u);
}

}  // namespace
}  // namespace zu::pass
