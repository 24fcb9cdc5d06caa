// The folder watcher on real inotify over real temporary folders. Events of
// one inotify instance arrive in order, so a write into "Zu Sync Test" that
// reaches the queue shows that every earlier change has been handled.
#include "zu/sync/watch/folder_watch.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "watch_fixture.hpp"

namespace zu::sync {
namespace {

using namespace zu::sync::testing;

TEST(FolderForWatchPath, MapsTheFirstComponentAndSkipsSideFiles) {
  struct Case {
    const char* rel;
    std::optional<std::string> folder;
  };
  const Case cases[] = {
      {"Zu Pass", "pass"},
      {"Zu Pass/zupass-vault.zupass", "pass"},
      {"Zu Pass/a/b/c.txt", "pass"},
      {"Zu Sync Test/x", "test"},
      {"Zu Pass/.zusync-tmp-0a1b2c", std::nullopt},
      {"Zu Pass/sub/.zusync-old-1", std::nullopt},
      {"Zu Pass/.zusync-", std::nullopt},
      {"Zu Pass/.zusync-tmp-1/inner", "pass"},  // only the last component counts
      {"Zu Pass/.zusyncx", "pass"},
      {"", std::nullopt},
      {"zu pass/file", std::nullopt},  // byte for byte
      {"Zu Pass copy/file", std::nullopt},
      {"Zu Sync Test2/file", std::nullopt},
      {"loose.txt", std::nullopt},
      {"./Zu Pass/file", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_for_watch_path(c.rel), c.folder) << c.rel;
}

class FolderWatchTest : public WatchTest {
 protected:
  std::unique_ptr<FolderWatcher> start(FolderWatchOptions options = {}) {
    paths_.hook(options);
    auto w = std::make_unique<FolderWatcher>(io_, pool(), config(), queue_, std::move(options));
    EXPECT_TRUE(w->running());
    return w;
  }
  // Waits until everything done so far has been handled; returns what was
  // queued meanwhile, leaving the queue empty. "test" is always among it
  // (the mark's later events may queue it again afterwards).
  std::set<std::string> handled() {
    const std::string mark = "Zu Sync Test/mark-" + std::to_string(marks_++);
    write_file(root() / mark);
    EXPECT_TRUE(paths_.wait_for(mark)) << mark;
    return queue_.take_all();
  }
  bool pass_queued() { return handled().count("pass") > 0; }

  ScanQueue queue_;
  LogCapture log_;
  int marks_ = 0;
  PathLog paths_;
};

TEST_F(FolderWatchTest, ChangesOfEveryKindQueueTheirAppFolderAndOthersNothing) {
  const fs::path pass = root() / "Zu Pass";
  fs::create_directories(pass / "sub");
  fs::create_directories(root() / "Zu Pass copy");
  fs::create_directories(root() / "zu pass");
  write_file(pass / "keep");
  write_file(pass / "gone");
  write_file(pass / ".zusync-tmp-00ff");
  write_file(pass / ".zusync-old-5");
  auto watcher = start();
  struct Case {
    const char* what;
    std::function<void()> act;
    bool queued;
  };
  const Case cases[] = {
      {"write", [&] { write_file(pass / "zupass-vault.zupass"); }, true},
      {"write below", [&] { write_file(pass / "sub" / "n.txt"); }, true},
      {"attributes", [&] { fs::permissions(pass / "keep", fs::perms::owner_read); }, true},
      {"removal", [&] { fs::remove(pass / "gone"); }, true},
      {"side file written", [&] { write_file(pass / ".zusync-tmp-00ff", "more"); }, false},
      {"side file below", [&] { write_file(pass / "sub" / ".zusync-del-9"); }, false},
      {"side file removed", [&] { fs::remove(pass / ".zusync-old-5"); }, false},
      {"side file renamed into place", [&] { fs::rename(pass / ".zusync-tmp-00ff", pass / "placed"); }, true},
      {"copy of an app folder", [&] { write_file(root() / "Zu Pass copy" / "zupass-vault.zupass"); }, false},
      {"other letter case", [&] { write_file(root() / "zu pass" / "f"); }, false},
      {"file in the root", [&] { write_file(root() / "loose.txt"); }, false},
  };
  ASSERT_FALSE(pass_queued());
  for (const auto& c : cases) {
    c.act();
    EXPECT_EQ(pass_queued(), c.queued) << c.what;
  }
  EXPECT_TRUE(log_.warnings().empty());
}

TEST_F(FolderWatchTest, DirectoriesMadeAfterTheStartAreWatchedToTheBottom) {
  auto watcher = start();
  // Made in one go: the inner ones exist before the outer one's watch does.
  fs::create_directories(root() / "Zu Pass" / "a" / "b" / "c");
  EXPECT_TRUE(pass_queued());
  write_file(root() / "Zu Pass" / "a" / "b" / "c" / "deep.txt");
  EXPECT_TRUE(pass_queued());
  // An app folder made after the start is watched too.
  fs::remove_all(root() / "Zu Sync Test");
  fs::create_directories(root() / "Zu Sync Test" / "later");
  handled();
  write_file(root() / "Zu Sync Test" / "later" / "f");
  EXPECT_TRUE(paths_.wait_for("Zu Sync Test/later/f"));
  EXPECT_TRUE(queue_.snapshot().count("test"));
}

TEST_F(FolderWatchTest, DirectoriesMovedInOutAndAcrossFollowTheirNewPlace) {
  auto watcher = start();
  const fs::path outside = base_ / "outside";
  fs::create_directories(outside / "m" / "n");
  write_file(outside / "m" / "n" / "before");

  fs::rename(outside / "m", root() / "Zu Pass" / "m");
  EXPECT_TRUE(pass_queued());
  write_file(root() / "Zu Pass" / "m" / "n" / "f");
  EXPECT_TRUE(pass_queued());

  // Moved out of the root: its changes no longer concern any app folder.
  fs::rename(root() / "Zu Pass" / "m", outside / "m2");
  EXPECT_TRUE(pass_queued());
  write_file(outside / "m2" / "n" / "f");
  EXPECT_FALSE(pass_queued());

  // Moved to the other app folder: its changes belong there now.
  fs::create_directories(root() / "Zu Pass" / "k" / "l");
  EXPECT_TRUE(pass_queued());
  fs::rename(root() / "Zu Pass" / "k", root() / "Zu Sync Test" / "k");
  EXPECT_TRUE(pass_queued());  // it left "Zu Pass"
  write_file(root() / "Zu Sync Test" / "k" / "l" / "f");
  EXPECT_FALSE(pass_queued());
}

TEST_F(FolderWatchTest, LostEventsQueueEveryAppFolderAndLogOnce) {
  const std::string late = (root() / "Zu Pass" / "late").string();
  std::atomic<int> refused{0};
  FolderWatchOptions options;
  // The first watch of "late" is refused as if the limit were reached.
  options.add_watch = [&](int fd, const std::string& path, std::uint32_t mask) {
    if (path == late && refused++ == 0) {
      errno = ENOSPC;
      return -1;
    }
    return ::inotify_add_watch(fd, path.c_str(), mask);
  };
  auto watcher = start(options);
  fs::create_directories(late);
  ASSERT_TRUE(queue_.wait_until_queued("pass", kLong));
  ASSERT_TRUE(queue_.wait_until_queued("test", kLong));
  queue_.take_all();
  // Not watched yet: a change inside is seen only by the periodic rescan.
  write_file(fs::path(late) / "f1");
  EXPECT_EQ(handled(), std::set<std::string>{"test"});

  for (int round = 0; round < 2; ++round) {
    watcher->inject_overflow();
    ASSERT_TRUE(queue_.wait_until_queued("pass", kLong));
    ASSERT_TRUE(queue_.wait_until_queued("test", kLong));
    queue_.take_all();
  }
  // Handling the overflow watched what had been missed.
  write_file(fs::path(late) / "f2");
  EXPECT_TRUE(pass_queued());
  EXPECT_EQ(log_.warnings(), (std::vector<std::string>{
                                 "vigilante de " + late + ": No space left on device (se repasa todo)",
                                 "vigilante de carpetas: se perdieron avisos de cambios (se repasa todo)",
                             }));
}

TEST_F(FolderWatchTest, EveryDirectoryRefusedAtTheLimitQueuesEverythingLoggedOnce) {
  FolderWatchOptions options;
  options.add_watch = [](int fd, const std::string& path, std::uint32_t mask) {
    if (path.find("/full") != std::string::npos) {
      errno = ENOSPC;
      return -1;
    }
    return ::inotify_add_watch(fd, path.c_str(), mask);
  };
  fs::create_directories(root() / "Zu Sync Test" / "full0");  // refused at the start already
  auto watcher = start(options);
  ASSERT_TRUE(queue_.wait_until_queued("pass", kLong));
  ASSERT_TRUE(queue_.wait_until_queued("test", kLong));
  queue_.take_all();
  for (int i = 1; i <= 2; ++i) {
    fs::create_directories(root() / "Zu Pass" / ("full" + std::to_string(i)));
    ASSERT_TRUE(queue_.wait_until_queued("test", kLong));  // only the limit queues "test"
    queue_.take_all();
  }
  EXPECT_EQ(log_.warnings(), std::vector<std::string>{"vigilante de " + (root() / "Zu Sync Test" / "full0").string() +
                                                      ": No space left on device (se repasa todo)"});
}

TEST_F(FolderWatchTest, ARootThatCannotBeWatchedIsLoggedAndEndsTheWatcher) {
  fs::remove_all(root());
  write_file(root(), "not a folder");
  FolderWatcher watcher(io_, pool(), config(), queue_);
  EXPECT_FALSE(watcher.running());
  EXPECT_EQ(log_.warnings(), std::vector<std::string>{"vigilante de " + root().string() + ": Not a directory"});
  watcher.inject_overflow();  // nothing runs to hear it
  EXPECT_TRUE(queue_.snapshot().empty());
}

TEST_F(FolderWatchTest, AWatcherThatCannotBeCreatedIsLoggedWithTheRescanPeriod) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);  // no descriptor left to open
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  bool running;
  {
    FolderWatcher watcher(io_, pool(), config(), queue_);
    running = watcher.running();
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_FALSE(running);
  EXPECT_EQ(log_.warnings(),
            std::vector<std::string>{"vigilante de carpetas: Too many open files (se repasa cada 60 s)"});
  EXPECT_TRUE(fs::is_directory(root()));
}

TEST_F(FolderWatchTest, CreatesAMissingRoot) {
  fs::remove_all(root());
  auto watcher = start();
  EXPECT_TRUE(fs::is_directory(root()));
  fs::create_directories(root() / "Zu Pass");
  EXPECT_TRUE(queue_.wait_until_queued("pass", kLong));
}

// Inotify instances this process holds open.
int inotify_instances() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string() == "anon_inode:inotify") ++n;
  }
  return n;
}

TEST_F(FolderWatchTest, AStoppedWatcherClosesItsInstanceAndDoesNoMoreWork) {
  const int before = inotify_instances();
  auto watcher = start();
  EXPECT_EQ(inotify_instances(), before + 1);
  write_file(root() / "Zu Pass" / "seen");
  EXPECT_TRUE(paths_.wait_for("Zu Pass/seen"));
  watcher->stop();
  EXPECT_FALSE(watcher->running());
  EXPECT_EQ(inotify_instances(), before);
  queue_.take_all();
  watcher->inject_overflow();
  write_file(root() / "Zu Pass" / "unseen");
  run_context_until_idle();
  EXPECT_TRUE(queue_.snapshot().empty());
  watcher.reset();  // a second stop finds nothing to do
  EXPECT_TRUE(log_.warnings().empty());
}

TEST_F(FolderWatchTest, AWatcherWhoseContextStoppedCanBeDestroyedWithItsReadSet) {
  io_.join();
  auto watcher = start();
  write_file(root() / "Zu Pass" / "never read");
  watcher.reset();
  // The read, cancelled or done, reaches its handler, which does nothing.
  run_context_until_idle();
  EXPECT_TRUE(queue_.snapshot().empty());
}

}  // namespace
}  // namespace zu::sync
