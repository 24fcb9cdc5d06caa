/*
 * Checks the broadcast that carries engine events to subscribers, in which a receiver reads from
 * its own position, starting where it subscribed. Events made here carry a number as their single
 * path, so the text read back tells which event arrived. The tests cover delivery in order, loss
 * when a receiver falls behind, closing, and the two blocking waits, which need a second thread to
 * wake them.
 */
#include "zu/sync/engine/events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zu::sync {
namespace {

Event changed(std::string app, int n) { return Event{Event::Changed{std::move(app), {std::to_string(n)}}}; }

std::string path_of(const EventBroadcast::Received& r) {
  return std::get<Event::Changed>(r.event.v).paths.at(0);
}

TEST(EventBroadcast, NobodySubscribedDropsSilently) {
  EventBroadcast b(4);
  EXPECT_FALSE(b.send(changed("pass", 1)));
  {
    auto r = b.subscribe();
    EXPECT_TRUE(b.send(changed("pass", 2)));
    auto got = r.try_recv();
    ASSERT_EQ(got.kind, EventBroadcast::Received::Kind::Event);
    EXPECT_EQ(path_of(got), "2");  // nothing sent before subscribing
  }
  // The receiver left its scope above and unregistered itself, so send reports false again.
  EXPECT_EQ(b.receiver_count(), 0u);
  EXPECT_FALSE(b.send(changed("pass", 3)));
}

TEST(EventBroadcast, EveryReceiverSeesEveryEventInOrder) {
  EventBroadcast b(16);
  auto r1 = b.subscribe();
  auto r2 = b.subscribe();
  for (int i = 0; i < 5; ++i) b.send(changed("test", i));
  b.send(Event{Event::Index{}});
  for (auto* r : {&r1, &r2}) {
    for (int i = 0; i < 5; ++i) {
      auto got = r->try_recv();
      ASSERT_EQ(got.kind, EventBroadcast::Received::Kind::Event);
      EXPECT_EQ(path_of(got), std::to_string(i));
    }
    auto idx = r->try_recv();
    ASSERT_EQ(idx.kind, EventBroadcast::Received::Kind::Event);
    EXPECT_TRUE(std::holds_alternative<Event::Index>(idx.event.v));
    // An empty queue reads as Timeout from try_recv, although nothing was waited for.
    EXPECT_EQ(r->try_recv().kind, EventBroadcast::Received::Kind::Timeout);
  }
}

TEST(EventBroadcast, LaggingReceiverLosesTheOldestAndHearsOfIt) {
  EventBroadcast b(1024);
  auto r = b.subscribe();
  // 1030 events into 1024 places push out the oldest 6, paths "0" to "5", so the first event still
  // readable is "6".
  for (int i = 0; i < 1030; ++i) b.send(changed("pass", i));
  auto lag = r.try_recv();
  ASSERT_EQ(lag.kind, EventBroadcast::Received::Kind::Lagged);
  EXPECT_EQ(lag.missed, 6u);
  auto next = r.try_recv();
  ASSERT_EQ(next.kind, EventBroadcast::Received::Kind::Event);
  EXPECT_EQ(path_of(next), "6");
}

TEST(EventBroadcast, WakesAWaitingReceiverAndReportsClose) {
  // Held by pointer so that it can be destroyed while the receiver lives on.
  auto b = std::make_unique<EventBroadcast>(8);
  auto r = b->subscribe();
  // The send may come before or after recv starts to wait; the event must arrive either way.
  std::thread sender([&] { b->send(changed("pass", 7)); });
  auto got = r.recv();
  sender.join();
  ASSERT_EQ(got.kind, EventBroadcast::Received::Kind::Event);
  EXPECT_EQ(path_of(got), "7");
  b->send(changed("pass", 8));
  b.reset();
  EXPECT_EQ(r.recv().kind, EventBroadcast::Received::Kind::Event);  // drained first
  EXPECT_EQ(r.recv().kind, EventBroadcast::Received::Kind::Closed);
}

// A waiter without a time limit: events wake it, and a stop flag set before
// or during the wait ends it once the waiters are notified.
TEST(EventBroadcast, AStopFlagEndsAnUnlimitedWait) {
  EventBroadcast b(8);
  auto r = b.subscribe();
  std::atomic<bool> stop{false};
  b.send(changed("pass", 1));
  auto got = r.recv_unless(stop);
  ASSERT_EQ(got.kind, EventBroadcast::Received::Kind::Event);
  EXPECT_EQ(path_of(got), "1");

  std::thread waiter([&] {
    got = r.recv_unless(stop);
  });
  // The flag is set before the notify: a waiter woken first would find it still false and sleep
  // on.
  stop.store(true);
  b.notify_waiters();
  // The join also makes it safe to read got, which the waiter thread writes.
  waiter.join();
  EXPECT_EQ(got.kind, EventBroadcast::Received::Kind::Timeout);
  // Set before the wait: it returns at once, yet an event already there comes first.
  b.send(changed("pass", 2));
  EXPECT_EQ(r.recv_unless(stop).kind, EventBroadcast::Received::Kind::Event);
  EXPECT_EQ(r.recv_unless(stop).kind, EventBroadcast::Received::Kind::Timeout);
}

}  // namespace
}  // namespace zu::sync
