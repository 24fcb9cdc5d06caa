// The watcher and the rescan loop together, on real inotify, with the real
// tick and settle times where the timing is what is looked at.
#include <fcntl.h>
#include <unistd.h>

#include "watch_fixture.hpp"

namespace zu::sync {
namespace {

using namespace zu::sync::testing;

class WatchRescanTest : public WatchLoopTest {
 protected:
  void SetUp() override {
    WatchLoopTest::SetUp();
    make_engine();
    set_enabled("pass", true);
  }
  // Starts both and lets the start-up scan of "pass" go by.
  void start(RescanOptions options) {
    FolderWatchOptions watch_options;
    paths_.hook(watch_options);
    watcher_ = std::make_unique<FolderWatcher>(io_, pool(), config(), queue_, std::move(watch_options));
    ASSERT_TRUE(watcher_->running());
    task_ = std::make_unique<RescanTask>(io_, engine_, queue_, [] { return true; }, scans_.function(), options);
    ASSERT_TRUE(scans_.wait_for_calls(1));
    ASSERT_TRUE(task_->wait_for_cycles(1, kLong));
  }
};

TEST_F(WatchRescanTest, ABurstOfAThousandWritesGivesOneScanAfterTheSettleTime) {
  start(RescanOptions{});
  const fs::path dir = root() / "Zu Pass";
  const auto first = Clock::now();
  for (int i = 0; i < 1000; ++i) {
    const std::string p = (dir / ("f" + std::to_string(i % 50))).string();
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
  }
  const auto burst = Clock::now() - first;
  if (burst > 250ms) GTEST_SKIP() << "the burst itself outlasted the settle time on this machine";
  ASSERT_TRUE(scans_.wait_for_calls(2));
  let_pass(3);  // a second scan would have come by now
  const auto calls = scans_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].folder, "pass");
  EXPECT_GE(calls[1].started - first, 295ms);
}

TEST_F(WatchRescanTest, ChangesDuringAScanGiveExactlyOneMoreScan) {
  // Which scans run is looked at here, not when.
  scans_.answer = [this](const AppManifest&, std::size_t call) -> Result<ScanSummary> {
    if (call == 2) {
      for (int i = 0; i < 20; ++i) write_file(root() / "Zu Pass" / ("during-" + std::to_string(i)));
      EXPECT_TRUE(queue_.wait_until_queued("pass", kLong));
    }
    return ScanSummary{};
  };
  start(RescanOptions{std::chrono::milliseconds(100), std::chrono::milliseconds(30)});
  write_file(root() / "Zu Pass" / "vault");
  ASSERT_TRUE(scans_.wait_for_calls(3));
  let_pass(4);
  EXPECT_EQ(scans_.folders(), (std::vector<std::string>{"pass", "pass", "pass"}));
}

TEST_F(WatchRescanTest, SideFilesOfTheEngineAndForeignFoldersCauseNoScan) {
  start(RescanOptions{std::chrono::milliseconds(100), std::chrono::milliseconds(30)});
  write_file(root() / "Zu Pass" / ".zusync-tmp-abc123");
  fs::rename(root() / "Zu Pass" / ".zusync-tmp-abc123", root() / "Zu Pass" / ".zusync-old-abc123");
  fs::create_directories(root() / "Zu Pass (2)");
  write_file(root() / "Zu Pass (2)" / "zupass-vault.zupass");
  // "test" is not enabled: its scan request is dropped, but it shows the
  // watcher handled everything before it.
  write_file(root() / "Zu Sync Test" / "mark");
  ASSERT_TRUE(paths_.wait_for("Zu Sync Test/mark"));
  let_pass(3);
  EXPECT_EQ(scans_.folders(), std::vector<std::string>{"pass"});
  EXPECT_TRUE(log_.warnings().empty());
}

}  // namespace
}  // namespace zu::sync
