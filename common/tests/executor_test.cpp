// The Asio context and its threads: how many run it, what stop and join do to
// handlers still queued, and that a handler's exception is heard.
#include "zu/executor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zu/testing/executor.hpp"

namespace zu {
namespace {

using zu::testing::FailureLog;
using zu::testing::Tally;

TEST(IoContext, StartedThreadsRunHandlersAtOnce) {
  IoContext io(3);
  EXPECT_EQ(io.threads(), 3u);
  io.start();
  io.start();  // running already: no more threads
  Tally started;
  std::atomic<int> all_seen{0}, on_context{0};
  std::mutex mu;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 3; ++i)
    boost::asio::post(io.context(), [&] {
      if (io.on_context_thread()) ++on_context;
      {
        std::lock_guard lock(mu);
        ids.insert(std::this_thread::get_id());
      }
      started.add();
      if (started.wait_for(3)) ++all_seen;
    });
  ASSERT_TRUE(started.wait_for(3));
  io.join();
  EXPECT_EQ(all_seen, 3);
  EXPECT_EQ(on_context, 3);
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_FALSE(io.on_context_thread());
}

TEST(IoContext, IdleThreadsWaitForWorkAndTimersFire) {
  IoContext io(1);
  io.start();
  // Nothing queued at the start: the thread must still be there for this.
  boost::asio::steady_timer timer(io.context());
  timer.expires_after(std::chrono::milliseconds(1));
  Tally fired;
  timer.async_wait([&](const boost::system::error_code& ec) {
    EXPECT_FALSE(ec);
    fired.add();
  });
  EXPECT_TRUE(fired.wait_for(1));
}

TEST(IoContext, WorkQueuedAfterAStopWaitsForTheNextStart) {
  IoContext io(2);
  io.start();
  Tally ran;
  boost::asio::post(io.context(), [&] { ran.add(); });
  ASSERT_TRUE(ran.wait_for(1));
  io.stop();
  io.join();
  boost::asio::post(io.context(), [&] { ran.add(); });
  // No thread runs the context now: the handler stays queued.
  EXPECT_EQ(ran.count(), 1);
  io.start();
  EXPECT_TRUE(ran.wait_for(2));
}

TEST(IoContext, AContextNotStartedRunsOnlyByHand) {
  IoContext io(2);
  int ran = 0;
  boost::asio::post(io.context(), [&] { ++ran; });
  EXPECT_EQ(ran, 0);
  // With no work guard, run() returns once nothing is left.
  io.context().run();
  EXPECT_EQ(ran, 1);
}

TEST(IoContext, AHandlerExceptionIsReportedAndTheThreadRunsOn) {
  FailureLog reported;
  IoContext io(1, reported.sink());
  io.start();
  Tally after;
  boost::asio::post(io.context(), [] { throw std::runtime_error("boom"); });
  boost::asio::post(io.context(), [] { throw 3; });
  boost::asio::post(io.context(), [&] { after.add(); });
  ASSERT_TRUE(after.wait_for(1));
  io.join();
  EXPECT_EQ(reported.texts(), (std::vector<std::string>{"handler threw: boom", "handler threw"}));
}

}  // namespace
}  // namespace zu
