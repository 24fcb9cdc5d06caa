// A page of received records is one transaction that other threads never see
// into: a thread using the database meanwhile reads the rows as they were
// before the page or as committed, and its own transaction is not refused.
// So no sequence number leaves the device before it is committed, and after a
// crash at any step of a page the next local change is numbered above every
// number a peer was sent.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_fixture.hpp"
#include "zu/fd.hpp"
#include "zu/sync/engine/apply.hpp"
#include "zu/sync/engine/jobs.hpp"
#include "zu/sync/store/chunk_batch.hpp"
#include "zu/sync/store/transaction.hpp"
#include "zu/testing/crash.hpp"

namespace zu::sync {
namespace {

using namespace std::chrono_literals;
using testing::Device;
using testing::kMe;
using testing::kOther;

class PageIsolationTest : public testing::OneDeviceTest {
 protected:
  PageIsolationTest() : OneDeviceTest("page-isolation") {}

  // n new files from the other device, in one page.
  std::vector<FileRec> new_files(Device& d, int n) {
    std::vector<FileRec> page;
    for (int i = 0; i < n; ++i) {
      std::string rel = "in/f";
      rel += std::to_string(i);
      page.push_back(d.record_for(rel, "received " + std::to_string(i), {{kOther, 1}}, kOther));
      page.back().seq = i + 1;
    }
    return page;
  }
};

// What another thread found while the page was under way.
struct Probe {
  std::size_t rows_seen = 0;
  std::string begin_error;  // empty: its transaction began and committed
};

TEST_F(PageIsolationTest, AnotherThreadNeitherSeesThePageNorFailsOnIt) {
  const std::vector<FileRec> page = new_files(*me_, 6);
  FolderEngine& engine = *me_->engine;
  std::optional<std::future<Probe>> probe;
  ScopedApplyStepHook hook([&](std::string_view step) {
    if (step != "stored" || probe) return;
    // Halfway through the page (one row written), another thread reads the
    // folder and writes in a transaction of its own.
    probe.emplace(std::async(std::launch::async, [&engine] {
      Probe p;
      auto g = engine.lock_db();
      p.rows_seen = db_list_folder_files(g.db, "test").value_or(std::vector<FileRow>{}).size();
      auto tx = Transaction::begin(g.db);
      if (!tx) {
        p.begin_error = tx.error().text();
        return p;
      }
      auto put = db_meta_put(g.db, "probe", "1");
      auto done = put ? tx->commit() : put;
      if (!done) p.begin_error = done.error().text();
      return p;
    }));
    // It waits for the page, or (the fault) runs inside it: given a while to
    // show which, the page then goes on.
    (void)probe->wait_for(3s);
  });
  auto r = engine_ingest_remote_records(engine, kOther, page);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(probe);
  const Probe p = probe->get();
  EXPECT_EQ(p.begin_error, "");
  EXPECT_TRUE(p.rows_seen == 0 || p.rows_seen == page.size()) << "saw " << p.rows_seen << " rows of a page of 6";
  EXPECT_EQ(me_->rows().size(), page.size());
  auto g = engine.lock_db();
  EXPECT_EQ(db_meta_get(g.db, "probe").value_or(std::nullopt), std::optional<std::string>("1"));
}

TEST_F(PageIsolationTest, AfterACrashAtAnyStepOfAPageTheNextChangeIsAboveWhatWasAnnounced) {
  const std::vector<FileRec> page = new_files(*me_, 24);
  me_.reset();
  const std::filesystem::path announced_file = base_ / "announced";
  int n = 1;
  int leaks = 0;
  for (;; ++n) {
    ASSERT_LT(n, 400) << "the page never got through";
    const auto crash = zu::testing::run_until_crash([&] {
      Device d(base_ / "me", kMe, "Office PC", keys_);
      UniqueFd out(::open(announced_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      std::atomic<bool> stop = false;
      // An announcing peer session: reads the rows since 0 over and over and
      // notes the highest number it would send, where a crash leaves it.
      std::thread announcer([&] {
        const std::vector<std::string> folders{"test"};
        std::int64_t highest = 0;
        while (!stop.load()) {
          auto g = d.engine->lock_db();
          auto recs = db_files_since(g.db, 0, folders, 1'000'000);
          g.lock = {};
          if (!recs) continue;
          for (const FileRec& rec : *recs) highest = std::max(highest, rec.seq);
          (void)::pwrite(out.get(), &highest, sizeof highest, 0);
        }
      });
      int seen = 0;
      {
        ScopedApplyStepHook hook([&](std::string_view) {
          // Each step gives the announcer a moment to look, as a busy session would.
          std::this_thread::yield();
          if (++seen == n) zu::testing::crash_here();
        });
        (void)engine_ingest_remote_records(*d.engine, kOther, page);
      }
      stop = true;
      announcer.join();
    });
    if (!crash.crashed()) {
      ASSERT_EQ(crash.end, zu::testing::CrashResult::End::Returned) << crash.describe();
      break;
    }
    std::int64_t announced = 0;
    {
      UniqueFd in(::open(announced_file.c_str(), O_RDONLY | O_CLOEXEC));
      if (::pread(in.get(), &announced, sizeof announced, 0) != sizeof announced) announced = 0;
    }
    Device after(base_ / "me", kMe, "Office PC", keys_);
    std::string rel = "local";
    rel += std::to_string(n);
    after.record(rel, "changed here after the crash");
    const std::int64_t seq = after.row(rel)->rec.seq;
    // A peer sent rows up to `announced` asks for what comes after it.
    if (seq <= announced) ++leaks;
    EXPECT_GT(seq, announced) << "crash at step " << n << ": the change is numbered " << seq << " but "
                              << announced << " was announced";
  }
  EXPECT_EQ(leaks, 0);
  EXPECT_GT(n, 24) << "the page has steps to die at";
}

}  // namespace
}  // namespace zu::sync
