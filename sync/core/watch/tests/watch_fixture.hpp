// What the watch tests share: a real engine over a fresh data folder and sync
// root (both app folders made), a running Asio context and the shared pool,
// captured log lines, and a scan function that records each call and can be
// told what to answer.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "zu/executor.hpp"
#include "zu/sync/engine/engine.hpp"
#include "zu/sync/log.hpp"
#include "zu/sync/store/peer_rows.hpp"
#include "zu/sync/watch/folder_watch.hpp"
#include "zu/sync/watch/rescan.hpp"
#include "zu/sync/watch/scan_queue.hpp"
#include "zu/testing/temp_dir.hpp"
#include "zu/testing/executor.hpp"
#include "zu/testing/io_context.hpp"

namespace zu::sync::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous: these bound waits for things that normally take milliseconds.
inline constexpr auto kLong = std::chrono::milliseconds(60000);

class LogCapture {
 public:
  LogCapture() {
    set_log_sink([this](LogLevel level, std::string_view text) {
      std::lock_guard lock(mu_);
      lines_.push_back({level, std::string(text)});
    });
  }
  ~LogCapture() { set_log_sink({}); }
  std::vector<std::string> warnings() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [level, text] : lines_)
      if (level == LogLevel::Warn) out.push_back(text);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

// The paths a watcher reported, to wait for one of them.
class PathLog {
 public:
  void hook(FolderWatchOptions& options) {
    options.on_path = [this](const std::string& rel) {
      {
        std::lock_guard lock(mu_);
        seen_.insert(rel);
      }
      cv_.notify_all();
    };
  }
  bool wait_for(const std::string& rel, std::chrono::milliseconds timeout = kLong) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return seen_.count(rel) > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> seen_;
};

struct ScanCall {
  std::string folder;
  Clock::time_point started;
};

// A stand-in for the folder scan: records calls; `answer` (when set) decides
// the result and may block or throw.
class ScanRecorder {
 public:
  std::function<Result<ScanSummary>(const AppManifest&, std::size_t call)> answer;

  ScanFunction function() {
    return [this](const AppManifest& m) -> Result<ScanSummary> {
      std::size_t n;
      {
        std::lock_guard lock(mu_);
        calls_.push_back({m.id, Clock::now()});
        n = calls_.size();
      }
      cv_.notify_all();
      if (answer) return answer(m, n);
      return ScanSummary{};
    };
  }
  bool wait_for_calls(std::size_t n, std::chrono::milliseconds timeout = kLong) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }
  std::vector<ScanCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> folders() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.folder);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ScanCall> calls_;
};

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base_ / "data");
    fs::create_directories(root() / "Zu Pass");
    fs::create_directories(root() / "Zu Sync Test");
    io_.start();
  }
  void TearDown() override { engine_.reset(); }
  BlockingPool& pool() { return pool_; }
  void run_context_until_idle() { EXPECT_TRUE(::zu::testing::run_until_idle(io_)); }

  fs::path root() const { return base_ / "root"; }

  EngineConfig config(std::uint64_t scan_secs = 60) const {
    EngineConfig c;
    c.data_dir = base_ / "data";
    c.root = root();
    c.name = "Desk";
    c.scan_secs = scan_secs;
    return c;
  }

  FolderEngine& make_engine(std::uint64_t scan_secs = 60) {
    auto c = config(scan_secs);
    auto db = db_open(c.data_dir, 1);
    EXPECT_TRUE(db) << db.error().text();
    auto store = store_open(c.data_dir);
    EXPECT_TRUE(store) << store.error().text();
    engine_ = engine_new(c, std::move(*db), std::move(*store), std::nullopt, {}, "devaaaa", pool_);
    return *engine_;
  }

  void set_enabled(const std::string& folder, bool on) {
    auto g = engine_->lock_db();
    auto s = db_set_folder_enabled(g.db, folder, on, 1000);
    ASSERT_TRUE(s) << s.error().text();
  }

  static void write_file(const fs::path& p, const std::string& content = "x") {
    std::ofstream(p, std::ios::binary | std::ios::app) << content;
  }

  zu::testing::TempDir tmp_{"zu-watch"};
  fs::path base_ = tmp_.path();
  // Runs the watchers' reads and the rescan loops' timers.
  IoContext io_{2};
  // The fixture's own, joined before the context goes: a pool thread may
  // still hold a finished task, and with it a work guard or a timer of the
  // context, after the watcher or loop that posted it has stopped.
  BlockingPool pool_{4};
  std::shared_ptr<FolderEngine> engine_;
};

// Short tick and settle, for tests that look at which folders are scanned,
// not when.
inline constexpr RescanOptions kFastLoop{std::chrono::milliseconds(30), std::chrono::milliseconds(10)};

// A watcher and a rescan loop over the fixture's engine (each started by the
// test), stopped in that order before the engine goes.
class WatchLoopTest : public WatchTest {
 protected:
  void TearDown() override {
    task_.reset();
    watcher_.reset();
    WatchTest::TearDown();
  }
  // Lets n more passes of the loop go by after the ones that ran so far.
  void let_pass(std::uint64_t n) { ASSERT_TRUE(task_->wait_for_cycles(task_->cycles() + n, kLong)); }

  ScanQueue queue_;
  PathLog paths_;
  ScanRecorder scans_;
  std::unique_ptr<FolderWatcher> watcher_;
  std::unique_ptr<RescanTask> task_;
  LogCapture log_;
};

}  // namespace zu::sync::testing
