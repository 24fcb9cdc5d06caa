// The rescan loop over a real engine and database, with a recording scan
// function in place of the folder scan. Tick and settle are shortened here:
// what these tests look at is which folders are scanned, not when.
#include "zu/sync/watch/rescan.hpp"

#include <atomic>
#include <stdexcept>

#include "watch_fixture.hpp"
#include "zu/clock.hpp"

namespace zu::sync {
namespace {

using namespace zu::sync::testing;

constexpr RescanOptions kFast = kFastLoop;

class RescanTest : public WatchTest {
 protected:
  std::unique_ptr<RescanTask> start(RescanOptions options = kFast) {
    return std::make_unique<RescanTask>(io_, engine_, queue_, [this] { return may_scan_.load(); }, scans_.function(),
                                        options);
  }
  // Lets n more passes of the loop go by after the ones that ran so far.
  static void let_pass(const RescanTask& task, std::uint64_t n) {
    ASSERT_TRUE(task.wait_for_cycles(task.cycles() + n, kLong));
  }

  ScanQueue queue_;
  ScanRecorder scans_;
  std::atomic<bool> may_scan_{true};
  LogCapture log_;
};

using zu::ScopedClock;

TEST_F(RescanTest, ScansEnabledFoldersAtStartAndDropsDisabledAndUnknownOnes) {
  make_engine();
  set_enabled("pass", true);
  set_enabled("photos", true);  // enabled, but no app of that id
  set_enabled("test", false);
  node_queue_folder_scan(queue_, "test");
  node_queue_folder_scan(queue_, "photos");
  // The real scan takes the database lock itself: the loop must not hold it.
  scans_.answer = [this](const AppManifest&, std::size_t) -> Result<ScanSummary> {
    auto g = engine_->lock_db();
    return ScanSummary{};
  };
  auto task = start();
  ASSERT_TRUE(scans_.wait_for_calls(1));
  let_pass(*task, 3);
  EXPECT_EQ(scans_.folders(), std::vector<std::string>{"pass"});
  EXPECT_TRUE(queue_.snapshot().empty());  // dropped, not kept
  EXPECT_TRUE(log_.warnings().empty());
}

TEST_F(RescanTest, WithoutLeaveToScanTheQueueWaitsUntilItIsGiven) {
  make_engine();
  set_enabled("pass", true);
  may_scan_ = false;
  auto task = start();
  let_pass(*task, 4);
  EXPECT_TRUE(scans_.calls().empty());
  EXPECT_EQ(queue_.snapshot(), std::set<std::string>{"pass"});
  may_scan_ = true;
  ASSERT_TRUE(scans_.wait_for_calls(1));
  EXPECT_EQ(scans_.folders(), std::vector<std::string>{"pass"});
}

TEST_F(RescanTest, AFolderDisabledBeforeItsTurnIsDroppedSilently) {
  make_engine();
  set_enabled("pass", true);
  may_scan_ = false;
  auto task = start();
  let_pass(*task, 2);
  ASSERT_EQ(queue_.snapshot(), std::set<std::string>{"pass"});
  set_enabled("pass", false);
  may_scan_ = true;
  let_pass(*task, 3);
  EXPECT_TRUE(scans_.calls().empty());
  EXPECT_TRUE(queue_.snapshot().empty());
  EXPECT_TRUE(log_.warnings().empty());
}

TEST_F(RescanTest, UnstableFilesBringTheFolderBackUntilTheyKeepStill) {
  make_engine();
  set_enabled("pass", true);
  scans_.answer = [](const AppManifest&, std::size_t call) -> Result<ScanSummary> {
    ScanSummary s;
    s.unstable = call <= 2 ? 1 : 0;
    return s;
  };
  auto task = start();
  ASSERT_TRUE(scans_.wait_for_calls(3));
  let_pass(*task, 4);
  EXPECT_EQ(scans_.folders(), (std::vector<std::string>{"pass", "pass", "pass"}));
}

TEST_F(RescanTest, TheRescanPeriodQueuesEveryEnabledFolderAgain) {
  struct Case {
    std::uint64_t scan_secs;
    bool again;
  };
  for (const Case c : {Case{0, true}, Case{3600, false}}) {
    SCOPED_TRACE(c.scan_secs);
    ScanRecorder scans;
    ScanQueue queue;
    make_engine(c.scan_secs);
    set_enabled("pass", true);
    set_enabled("test", true);
    RescanTask task(io_, engine_, queue, [] { return true; }, scans.function(), kFast);
    if (c.again) {
      // Every pass of the loop queues both folders, without any request.
      ASSERT_TRUE(scans.wait_for_calls(8));
      std::size_t pass = 0;
      for (const auto& f : scans.folders()) pass += f == "pass";
      EXPECT_GE(pass, 3u);
    } else {
      ASSERT_TRUE(task.wait_for_cycles(task.cycles() + 10, kLong));
      EXPECT_EQ(scans.folders(), (std::vector<std::string>{"pass", "test"}));
    }
  }
}

TEST_F(RescanTest, AnIdleLoopWaitsForThePeriodYetTakesRequestsAtOnce) {
  make_engine(1);
  set_enabled("pass", true);
  RescanOptions options = kFast;
  options.idle_tick = std::chrono::hours(1);
  auto task = start(options);
  // The scan at start, then one each second: passes without a scan would
  // come every 30 ms if the loop woke each tick.
  ASSERT_TRUE(scans_.wait_for_calls(3));
  EXPECT_LE(task->cycles(), scans_.calls().size() + 2);
  set_enabled("test", true);
  node_queue_folder_scan(queue_, "test");
  ASSERT_TRUE(scans_.wait_for_calls(4));
  const auto folders = scans_.folders();
  EXPECT_NE(std::find(folders.begin(), folders.end(), "test"), folders.end());
}

TEST_F(RescanTest, FailedScansAreLoggedWithTheirCausesAndNotRepeated) {
  make_engine();
  set_enabled("pass", true);
  set_enabled("test", true);
  std::atomic<int> test_mode{0};
  scans_.answer = [&](const AppManifest& m, std::size_t) -> Result<ScanSummary> {
    if (m.id == "pass") return fail(Error("No space left on device").context("escribir trozo").context("scan"));
    if (test_mode == 0) throw std::runtime_error("el trabajo se cayó");
    throw 7;
  };
  auto task = start();
  ASSERT_TRUE(scans_.wait_for_calls(2));
  let_pass(*task, 3);
  EXPECT_EQ(scans_.folders(), (std::vector<std::string>{"pass", "test"}));  // the loop went on after a failure
  test_mode = 1;
  node_queue_folder_scan(queue_, "test");
  ASSERT_TRUE(scans_.wait_for_calls(3));
  let_pass(*task, 3);
  EXPECT_EQ(scans_.calls().size(), 3u);
  EXPECT_EQ(log_.warnings(), (std::vector<std::string>{
                                 "repaso de pass: scan: escribir trozo: No space left on device",
                                 "repaso de test: el trabajo se cayó",
                                 "repaso de test: la tarea terminó de forma anómala",
                             }));
}

TEST_F(RescanTest, TheRescanPeriodIsMeasuredOnThePinnedMonotonicClock) {
  std::atomic<std::int64_t> monotonic{5'000'000};
  ScopedClock clock({}, [&] { return monotonic.load(); });
  make_engine(60);
  set_enabled("pass", true);
  auto task = start();
  ASSERT_TRUE(scans_.wait_for_calls(1));  // the scan at start
  monotonic += 59'999;
  let_pass(*task, 5);
  EXPECT_EQ(scans_.calls().size(), 1u);  // not yet a whole period
  monotonic += 1;
  ASSERT_TRUE(scans_.wait_for_calls(2));
  EXPECT_EQ(scans_.folders(), (std::vector<std::string>{"pass", "pass"}));
}

TEST_F(RescanTest, StopsPromptlyWhileWaitingOrSettling) {
  make_engine();
  set_enabled("pass", true);
  may_scan_ = false;
  {
    // Real timings: the destructor must not sit out the tick or the settle.
    auto task = start(RescanOptions{});
    node_queue_folder_scan(queue_, "pass");
  }
  SUCCEED();
}

TEST_F(RescanTest, AStoppedLoopDoesNoMoreWork) {
  make_engine();
  set_enabled("pass", true);
  auto task = start();
  ASSERT_TRUE(scans_.wait_for_calls(1));
  task->stop();
  const std::uint64_t cycles = task->cycles();
  node_queue_folder_scan(queue_, "pass");
  // Run by hand, the context returns as soon as nothing is left to do: no
  // wait of the loop is set, and no pass is under way.
  run_context_until_idle();
  EXPECT_EQ(task->cycles(), cycles);
  EXPECT_EQ(scans_.calls().size(), 1u);
  // The queue keeps the request, and the signal, for whoever takes them next.
  EXPECT_EQ(queue_.snapshot(), std::set<std::string>{"pass"});
  EXPECT_TRUE(queue_.take_signal());
  EXPECT_EQ(engine_.use_count(), 1);  // the stopped loop let go of the engine
}

TEST_F(RescanTest, ALoopWhoseContextStoppedCanBeDestroyedWithItsTimerSet) {
  make_engine();
  set_enabled("pass", true);
  may_scan_ = false;
  auto task = start();
  let_pass(*task, 2);
  // No thread runs the context now: the next wait stays set.
  io_.join();
  task.reset();
  EXPECT_EQ(engine_.use_count(), 1);
  run_context_until_idle();
  EXPECT_TRUE(scans_.calls().empty());
}

TEST_F(RescanTest, TheRescanPeriodIsMeasuredOnTheMonotonicClock) {
  std::atomic<std::int64_t> now_ms{1'000'000};
  ScopedClock clock({}, [&] { return now_ms.load(); });
  make_engine(60);
  set_enabled("pass", true);
  auto task = start();
  ASSERT_TRUE(scans_.wait_for_calls(1));  // the scan at the start
  now_ms += 59'999;
  let_pass(*task, 3);
  EXPECT_EQ(scans_.calls().size(), 1u);
  now_ms += 1;
  ASSERT_TRUE(scans_.wait_for_calls(2));
  let_pass(*task, 3);
  EXPECT_EQ(scans_.folders(), (std::vector<std::string>{"pass", "pass"}));
}

}  // namespace
}  // namespace zu::sync
