// The periodic rescan of an idle folder: under a watcher that covers the root
// it is a stat walk and no scan (so no file is read); without one, after lost
// events, with a directory left unwatched, or when a change came without an
// event, the full scan runs. The rescan period is 0 here, so every pass of
// the loop is a periodic rescan.
#include <sys/inotify.h>

#include <cerrno>

#include "watch_fixture.hpp"

namespace zu::sync {
namespace {

using namespace zu::sync::testing;

class IdleRescanTest : public WatchLoopTest {
 protected:
  void SetUp() override {
    WatchLoopTest::SetUp();
    make_engine(0);
    set_enabled("pass", true);
    fs::create_directories(root() / "Zu Pass" / "sub");
    write_file(root() / "Zu Pass" / "vault", "v1");
  }
  void start_watcher(FolderWatchOptions options = {}) {
    paths_.hook(options);
    watcher_ = std::make_unique<FolderWatcher>(io_, pool(), config(0), queue_, std::move(options));
    ASSERT_TRUE(watcher_->running());
  }
  // Starts the loop and lets its start-up scan and a few periodic passes go by.
  void start_loop() {
    task_ = std::make_unique<RescanTask>(io_, engine_, queue_, [] { return true; }, scans_.function(), kFastLoop);
    ASSERT_TRUE(scans_.wait_for_calls(1));
    let_pass(3);
  }
  std::size_t scans() const { return scans_.calls().size(); }
};

TEST_F(IdleRescanTest, UnderACoveringWatcherIdleRescansScanNothingAndEventsStillDo) {
  start_watcher();
  start_loop();
  const std::size_t before = scans();
  let_pass(10);
  EXPECT_EQ(scans(), before);

  write_file(root() / "Zu Pass" / "sub" / "new");
  ASSERT_TRUE(scans_.wait_for_calls(before + 1));
  // The scan that event brought is the one later rescans compare with.
  let_pass(3);
  const std::size_t after = scans();
  let_pass(10);
  EXPECT_EQ(scans(), after);
}

TEST_F(IdleRescanTest, AChangeTheWatcherNeverReportedIsFoundByTheNextRescan) {
  // Covered, but nothing watches: as if the filesystem sent no events.
  queue_.set_watch_covered(true);
  start_loop();
  const std::size_t before = scans();
  let_pass(5);
  ASSERT_EQ(scans(), before);
  write_file(root() / "Zu Pass" / "sub" / "unseen", "content");
  ASSERT_TRUE(scans_.wait_for_calls(before + 1));
  // A side file an application left is a change too.
  let_pass(3);
  const std::size_t after = scans();
  write_file(root() / "Zu Pass" / ".zusync-tmp-left-behind");
  ASSERT_TRUE(scans_.wait_for_calls(after + 1));
  EXPECT_TRUE(queue_.snapshot().empty());
}

TEST_F(IdleRescanTest, WithoutFullCoverageEveryRescanIsAFullScan) {
  struct Case {
    const char* name;
    std::function<void()> set_up;
  };
  const Case cases[] = {
      {"no watcher", [] {}},
      {"watcher stopped",
       [this] {
         start_watcher();
         watcher_->stop();
       }},
      {"a directory that could not be watched",
       [this] {
         FolderWatchOptions o;
         o.add_watch = [](int fd, const std::string& path, std::uint32_t mask) {
           if (path.ends_with("/sub")) {
             errno = EACCES;
             return -1;
           }
           return ::inotify_add_watch(fd, path.c_str(), mask);
         };
         start_watcher(std::move(o));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.set_up();
    EXPECT_EQ(queue_.watch_epoch(), 0u);
    start_loop();
    const std::size_t before = scans();
    ASSERT_TRUE(scans_.wait_for_calls(before + 3));
    task_.reset();
    watcher_.reset();
  }
}

TEST_F(IdleRescanTest, LostEventsEndTheEpochAndBringAFullScan) {
  start_watcher();
  start_loop();
  const std::uint64_t epoch = queue_.watch_epoch();
  ASSERT_NE(epoch, 0u);
  const std::size_t before = scans();
  watcher_->inject_overflow();
  ASSERT_TRUE(scans_.wait_for_calls(before + 1));
  EXPECT_NE(queue_.watch_epoch(), epoch);
  EXPECT_NE(queue_.watch_epoch(), 0u);
  // Covered again: idle once more.
  let_pass(3);
  const std::size_t after = scans();
  let_pass(10);
  EXPECT_EQ(scans(), after);
}

TEST_F(IdleRescanTest, AFailedScanIsNotConfirmedLater) {
  start_watcher();
  scans_.answer = [](const AppManifest&, std::size_t call) -> Result<ScanSummary> {
    if (call <= 2) return fail("disco lleno");
    return ScanSummary{};
  };
  start_loop();
  // The start-up scan failed: the next rescan scans again, and so on until
  // one succeeds.
  ASSERT_TRUE(scans_.wait_for_calls(3));
  let_pass(3);
  const std::size_t after = scans();
  let_pass(10);
  EXPECT_EQ(scans(), after);
}

}  // namespace
}  // namespace zu::sync
