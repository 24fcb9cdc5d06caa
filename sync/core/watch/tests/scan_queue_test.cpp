#include "zu/sync/watch/scan_queue.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zu::sync {
namespace {

using namespace std::chrono_literals;
using Wake = ScanQueue::Wake;

TEST(ScanQueue, HoldsEachFolderOnceAndTakingEmptiesIt) {
  ScanQueue q;
  for (int i = 0; i < 100; ++i) node_queue_folder_scan(q, i % 2 ? "pass" : "test");
  q.insert("pass");
  EXPECT_EQ(q.snapshot(), (std::set<std::string>{"pass", "test"}));
  EXPECT_EQ(q.take_all(), (std::set<std::string>{"pass", "test"}));
  EXPECT_TRUE(q.take_all().empty());
}

TEST(ScanQueue, StoresOneSignalHoweverManyCameBeforeTheWait) {
  ScanQueue q;
  for (int i = 0; i < 5; ++i) node_queue_folder_scan(q, "pass");
  EXPECT_EQ(q.wait({}, 0ms), Wake::Signalled);
  EXPECT_EQ(q.wait({}, 0ms), Wake::TimedOut);
  // An insertion alone wakes nobody; the entry stays for the next taking.
  q.insert("test");
  EXPECT_EQ(q.wait({}, 10ms), Wake::TimedOut);
  EXPECT_EQ(q.snapshot(), (std::set<std::string>{"pass", "test"}));
}

TEST(ScanQueue, WakesAWaiterOnAnotherThreadOrOnStop) {
  ScanQueue q;
  Wake got = Wake::TimedOut;
  std::thread waiter([&] { got = q.wait({}, 30s); });
  node_queue_folder_scan(q, "pass");
  waiter.join();
  EXPECT_EQ(got, Wake::Signalled);

  std::stop_source stop;
  std::thread stopped([&] { got = q.wait(stop.get_token(), 30s); });
  stop.request_stop();
  stopped.join();
  EXPECT_EQ(got, Wake::Stopped);
}

}  // namespace
}  // namespace zu::sync
