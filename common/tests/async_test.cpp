// The one-shot slot and the hand-driven clock, on a context run by hand.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "zu/async.hpp"

namespace zu {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

TEST(OneShot, OneValueThenNothing) {
  asio::io_context ctx;
  OneShot<int> slot(ctx.get_executor());
  // Sent before anyone receives: the slot has to keep the 4, and the second send is refused
  // without replacing it.
  EXPECT_TRUE(slot.send(4));
  EXPECT_FALSE(slot.send(5));
  slot.close();  // a value already sent stays readable
  std::optional<int> got;
  asio::co_spawn(ctx, [&]() -> Awaitable<void> { got = co_await slot.receive(); }, asio::detached);
  ctx.run();
  EXPECT_EQ(got, 4);
}

TEST(OneShot, ClosedWithoutAValue) {
  asio::io_context ctx;
  OneShot<int> slot(ctx.get_executor());
  // Starts with a value, so the nullopt expected at the end can only have come from receive.
  std::optional<int> got = 1;
  bool done = false;
  asio::co_spawn(ctx, [&]() -> Awaitable<void> {
    got = co_await slot.receive();
    done = true;
  }, asio::detached);
  // poll runs what is ready and returns without waiting, which leaves the coroutine suspended in
  // receive.
  ctx.poll();
  EXPECT_FALSE(done);
  // From another thread, as a socket's driver would.
  std::thread([&] { slot.close(); }).join();
  // Once a context has run out of work it counts as stopped, and run would return at once without
  // this.
  ctx.restart();
  ctx.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(slot.send(3));
}

TEST(ManualAsyncClock, SleepersWakeWhenTheirInstantIsReached) {
  asio::io_context ctx;
  ManualAsyncClock clock(100);
  std::vector<std::int64_t> woke;
  // Deliberately out of order: the next wake must be the earliest instant, 150, not the first one
  // registered.
  for (std::int64_t at : {350, 150, 250}) {
    asio::co_spawn(ctx, [&, at]() -> Awaitable<void> {
      co_await clock.sleep_until(at);
      woke.push_back(clock.now_ms());
    }, asio::detached);
  }
  // A sleep into the past returns at once.
  asio::co_spawn(ctx, [&]() -> Awaitable<void> {
    co_await clock.sleep_for(-5ms);
    woke.push_back(-1);
  }, asio::detached);
  ctx.poll();
  EXPECT_EQ(woke, std::vector<std::int64_t>{-1});
  EXPECT_EQ(clock.sleepers(), 3u);
  EXPECT_EQ(clock.next_wake(), 150);
  // One jump passes both 150 and 250, so both sleepers wake and read 260, not their own instants.
  // 350 keeps waiting.
  clock.advance_to(260);
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(woke, (std::vector<std::int64_t>{-1, 260, 260}));
  // 260 + 90 is exactly 350: reaching the instant is enough, it need not be passed.
  clock.advance(90ms);
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(woke.back(), 350);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualAsyncClock, ACancelledSleepLeavesNoSleeper) {
  asio::io_context ctx;
  ManualAsyncClock clock;
  OneShot<int> slot(ctx.get_executor());
  // 9 is no index of a two-way race, so the 0 below must come from the result.
  std::size_t winner = 9;
  asio::co_spawn(ctx, [&]() -> Awaitable<void> {
    // Whichever side finishes first cancels the other. The clock is never advanced here, so the
    // sleep can end only by cancellation and must then take itself off the list.
    auto r = co_await (slot.receive() || clock.sleep_until(1'000));
    winner = r.index();
  }, asio::detached);
  ctx.poll();
  EXPECT_EQ(clock.sleepers(), 1u);
  slot.send(1);
  ctx.restart();
  ctx.run();
  EXPECT_EQ(winner, 0u);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(SteadyAsyncClock, SleepsAtLeastTheTime) {
  asio::io_context ctx;
  AsyncClock& clock = steady_async_clock();
  const std::int64_t start = clock.now_ms();
  std::int64_t end = 0;
  asio::co_spawn(ctx, [&]() -> Awaitable<void> {
    co_await clock.sleep_for(5ms);
    end = clock.now_ms();
  }, asio::detached);
  ctx.run();
  EXPECT_GE(end - start, 5);
}

}  // namespace
}  // namespace zu
