/*
 * Checks that a scan queue keeps its set of folder names apart from its one stored signal:
 * node_queue_folder_scan adds a name and signals, insert only adds, and wait or take_signal uses
 * up the signal without emptying the set.
 */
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
  // The first wait used up the one signal five requests had left, so this one times out.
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
  // This may run before the waiter waits; the stored signal makes either order end in Signalled.
  // Joining before reading got avoids a data race.
  node_queue_folder_scan(q, "pass");
  waiter.join();
  EXPECT_EQ(got, Wake::Signalled);

  std::stop_source stop;
  std::thread stopped([&] { got = q.wait(stop.get_token(), 30s); });
  stop.request_stop();
  stopped.join();
  EXPECT_EQ(got, Wake::Stopped);
}

TEST(ScanQueue, AHookHearsEverySignalUntilItIsRemoved) {
  ScanQueue q;
  int heard = 0;
  q.set_on_signal([&] { ++heard; });
  node_queue_folder_scan(q, "pass");
  q.signal();
  q.insert("test");  // an insertion alone signals nothing
  EXPECT_EQ(heard, 2);
  // The hook does not take the signal: the loop does, without waiting.
  EXPECT_TRUE(q.take_signal());
  EXPECT_FALSE(q.take_signal());
  q.set_on_signal({});
  q.signal();
  EXPECT_EQ(heard, 2);
  // Removing the hook stops the count at 2, but the signal is still stored for the next wait.
  EXPECT_EQ(q.wait({}, 0ms), Wake::Signalled);
}

}  // namespace
}  // namespace zu::sync
