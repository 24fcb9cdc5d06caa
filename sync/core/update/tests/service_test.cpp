// The loop's timing from the environment and the check hook's refusals.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <future>
#include <thread>

#include "zu/sync/update/service.hpp"
#include "zu/testing/env.hpp"
#include "zu/testing/process.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::sync {
namespace {

using std::chrono::seconds;

// The accepted form is one optional plus sign and then digits alone, so spaces, a unit, a minus
// sign or a fraction give no value. The range ends at UINT64_MAX: 18446744073709551616 is one past
// it and is refused instead of wrapping to 0.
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
  // Cleared first, so that settings in the caller's environment cannot change the defaults checked
  // next.
  env.unset("ZUSYNC_UPDATE_DELAY_S").unset("ZUSYNC_UPDATE_EVERY_S").unset("ZUSYNC_UPDATE_FEED");
  EXPECT_EQ(update_timing_from_env().first_delay, seconds(120));
  EXPECT_EQ(update_timing_from_env().period, seconds(21'600));
  env.set("ZUSYNC_UPDATE_DELAY_S", "+30");
  EXPECT_EQ(update_timing_from_env().first_delay, seconds(30));
  // Text that does not parse gives the default of 120 s, not the 30 s read just before: each call
  // reads the environment afresh.
  for (const char* bad : {" 30", "30s", "-30", ""}) {
    env.set("ZUSYNC_UPDATE_DELAY_S", bad);
    EXPECT_EQ(update_timing_from_env().first_delay, seconds(120)) << bad;
  }
  // The period is read only beside a feed of the tests' own.
  env.set("ZUSYNC_UPDATE_EVERY_S", "300");
  EXPECT_EQ(update_timing_from_env().period, seconds(21'600));
  // The value need not be a usable feed address; its being set is enough for the period to be
  // read.
  env.set("ZUSYNC_UPDATE_FEED", "not even a URL");
  EXPECT_EQ(update_timing_from_env().period, seconds(300));
  env.set("ZUSYNC_UPDATE_EVERY_S", "x");
  EXPECT_EQ(update_timing_from_env().period, seconds(21'600));
  // A century at most, whatever the text says.
  env.set("ZUSYNC_UPDATE_DELAY_S", "18446744073709551615");
  // UINT64_MAX parses, but as a count of seconds it would overflow signed clock arithmetic, hence
  // the cap. The bound is 3,153,600,000 s, more than a 32-bit int holds, so the product is
  // computed as long long.
  EXPECT_LE(update_timing_from_env().first_delay, seconds(100ll * 365 * 24 * 3600));
}

// Up to a minute the wait equals the period. Above that it ends on a whole minute: 90 s becomes
// 120 s, while 21,600 s is already 360 minutes and stays.
TEST(UpdateTiming, WaitAfterACheck) {
  EXPECT_EQ(wait_after_check(seconds(0)), seconds(0));
  EXPECT_EQ(wait_after_check(seconds(30)), seconds(30));
  EXPECT_EQ(wait_after_check(seconds(60)), seconds(60));
  EXPECT_EQ(wait_after_check(seconds(90)), seconds(120));
  EXPECT_EQ(wait_after_check(seconds(21'600)), seconds(21'600));
}

// Runs the hook to its end on the calling thread: run() returns once the coroutine has finished
// and no work is left, so get() does not block. An exception in the hook would be rethrown there.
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
  // The same updater answered "disabled" before the feed was set, so the hook looks at the
  // environment when called, not when the updater is made.
  EXPECT_EQ(run_hook(u, "update.check").error().text(), "not_running");
  EXPECT_EQ(engine_update_status(*u)["state"], "off");
}

// An install step on a context thread of its own, with counted stand-ins for
// the node's quiet test and the swap.
class InstallStep : public ::testing::Test {
 protected:
  // The ready state is in place before the context thread starts, so a step finds a package from
  // the outset.
  void SetUp() override {
    updater_ = make_engine_updater(dir_.path(), "0.2.0", "user");
    set_ready("0.3.0");
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    runner_.join();
    // A pool thread may still hold a finished job, and with it a channel of
    // the context: it lets go of it before the context goes.
    pool_.join();
  }
  void set_ready(const std::string& version) {
    std::lock_guard lock(updater_->state_mu);
    updater_->state.v = EngineUpdateState::Ready{version, (dir_.path() / version).string()};
    updater_->ready_path = (dir_.path() / version).string();
    updater_->ready_size = 7;
    updater_->ready_sha256 = "ab";
  }
  // The idle callback gets the number of the call, counted from 1, so a test can choose the try on
  // which the node turns quiet.
  InstallSteps steps(std::function<bool(int)> idle) {
    InstallSteps s;
    s.idle = [this, idle] { return idle(++idle_calls_); };
    s.swap = [this](const std::filesystem::path&, const std::filesystem::path& package, const std::string& version,
                    const update::SignedPackage& signed_package) {
      ++swaps_;
      EXPECT_EQ(package, dir_.path() / version);
      EXPECT_EQ(signed_package.size, 7u);
      EXPECT_EQ(state_of(), "installing");
      // Reports that the swap has begun, then holds it until release(). Waiting gives up mu_,
      // which lets the test thread see swapping_ and set released_.
      std::unique_lock lock(mu_);
      swapping_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      return Error("boom");
    };
    return s;
  }
  // A zero quiet_step removes the real delay between quiet tests; tries limits how many are made.
  std::future<void> start(InstallSteps s, unsigned tries = 3) {
    UpdateTiming t;
    t.quiet_step = std::chrono::seconds(0);
    t.quiet_tries = tries;
    return boost::asio::co_spawn(io_, install_ready_update(updater_, pool_, std::move(s), t), boost::asio::use_future);
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::string state_of() { return update_state_to_value(get_engine_update_state(*updater_))["state"].get<std::string>(); }

  zu::testing::TempDir dir_{"zu-update-install"};
  std::shared_ptr<EngineUpdater> updater_;
  BlockingPool pool_{2};
  boost::asio::io_context io_;
  // Without this guard run() would return at once, before a test has started a step. It is
  // optional so that TearDown can drop it.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread runner_;
  std::atomic<int> idle_calls_{0};
  std::atomic<int> swaps_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool swapping_ = false;
  bool released_ = false;
};

TEST_F(InstallStep, BusyNodeDelaysTheSwapButNeverPreventsIt) {
  release();
  // The node is never quiet, so all four tries are used up and the swap goes ahead regardless.
  start(steps([](int) { return false; }), 4).get();
  EXPECT_EQ(idle_calls_, 4);
  EXPECT_EQ(swaps_, 1);
  EXPECT_EQ(state_of(), "failed");
  EXPECT_EQ(engine_update_status(*updater_)["error"], "boom");
  EXPECT_FALSE(updater_->installing);
}

TEST_F(InstallStep, QuietNodeSwapsAtOnce) {
  release();
  // Quiet on the second of three tries: the third is not made.
  start(steps([](int n) { return n == 2; })).get();
  EXPECT_EQ(idle_calls_, 2);
  EXPECT_EQ(swaps_, 1);
}

TEST_F(InstallStep, NothingForOtherKindsOrStates) {
  release();
  auto deb = make_engine_updater(dir_.path(), "0.2.0", "deb");
  // Exchanging the kinds leaves the ready package in place, so the kind alone can stop the step.
  // It is put back before the next case, where the state alone differs.
  std::swap(updater_->install_kind, deb->install_kind);
  start(steps([](int) { return true; })).get();
  std::swap(updater_->install_kind, deb->install_kind);
  set_engine_update_state(*updater_, EngineUpdateState{EngineUpdateState::Available{"0.3.0"}});
  start(steps([](int) { return true; })).get();
  EXPECT_EQ(idle_calls_, 0);
  EXPECT_EQ(swaps_, 0);
  // A newer check replaced the package during the wait: not this one's to swap.
  set_ready("0.3.0");
  // The step began with 0.3.0 and finds 0.3.1 after the quiet test. It must leave the state
  // "ready", so that the newer package can still be installed.
  start(steps([this](int) {
    set_ready("0.3.1");
    return true;
  })).get();
  EXPECT_EQ(swaps_, 0);
  EXPECT_EQ(state_of(), "ready");
}

TEST_F(InstallStep, AQuietTestThatThrowsEndsTheStep) {
  release();
  auto step = start(steps([](int) -> bool { throw std::runtime_error("folder status"); }));
  // A bounded wait, so a step that is never woken after the throw fails the test here instead of
  // hanging it.
  ASSERT_EQ(step.wait_for(zu::testing::kDeadline), std::future_status::ready);
  EXPECT_EQ(swaps_, 0);
  EXPECT_EQ(state_of(), "ready");
  // The pool counts the throw once the job has unwound, after the step woke.
  const auto until = std::chrono::steady_clock::now() + zu::testing::kDeadline;
  while (pool_.failures() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(pool_.failures(), 1u);
}

TEST_F(InstallStep, TwoStepsAtOnceSwapOnce) {
  auto first = start(steps([](int) { return true; }));
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, zu::testing::kDeadline, [this] { return swapping_; }));
  }
  // This get() comes before release(), so the second step must return while the first swap is
  // still held; if it waited for that swap, the test would deadlock.
  start(steps([](int) { return true; })).get();
  release();
  first.get();
  EXPECT_EQ(swaps_, 1);
  EXPECT_EQ(state_of(), "failed");
}

}  // namespace
}  // namespace zu::sync
