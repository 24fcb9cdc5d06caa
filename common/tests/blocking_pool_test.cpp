// The blocking pool and task groups on real threads. Nothing here sleeps: a
// test that needs a task to be running waits for it to say so, and a task that
// must stay running waits at a gate the test opens.
#include "zu/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zu/testing/executor.hpp"

namespace zu {
namespace {

using zu::testing::FailureLog;
using zu::testing::Gate;
using zu::testing::result_on;
using zu::testing::Tally;

// Returns once one of the pool's threads is held by a task that waits for the gate.
void hold_a_thread(BlockingPool& pool, const Gate& gate) {
  Tally held;
  pool.post([&held, &gate]() -> Status {
    held.add();
    gate.wait();
    return {};
  });
  ASSERT_TRUE(held.wait_for(1));
}

TEST(BlockingPool, EveryTaskPostedFromManyThreadsRunsOnAPoolThread) {
  BlockingPool pool(3);
  EXPECT_EQ(pool.size(), 3u);
  EXPECT_FALSE(pool.on_pool_thread());
  constexpr int kPosters = 4, kEach = 250;
  std::atomic<int> ran{0}, off_pool{0};
  Tally done;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        ASSERT_TRUE(pool.post([&]() -> Status {
          if (!pool.on_pool_thread()) ++off_pool;
          ++ran;
          done.add();
          return {};
        }));
    });
  for (auto& t : posters) t.join();
  ASSERT_TRUE(done.wait_for(kPosters * kEach));
  EXPECT_EQ(ran, kPosters * kEach);
  EXPECT_EQ(off_pool, 0);
  EXPECT_EQ(pool.failures(), 0u);
}

TEST(BlockingPool, RunsAsManyTasksAtOnceAsItHasThreads) {
  // Each task waits for all of them to have started: only a pool that really
  // runs four at once gets past this.
  BlockingPool pool(4);
  Tally started;
  std::set<std::thread::id> ids;
  std::mutex ids_mu;
  std::atomic<int> all_seen{0};
  for (int i = 0; i < 4; ++i)
    pool.post([&]() -> Status {
      {
        std::lock_guard lock(ids_mu);
        ids.insert(std::this_thread::get_id());
      }
      started.add();
      if (started.wait_for(4)) ++all_seen;
      return {};
    });
  ASSERT_TRUE(started.wait_for(4));
  pool.join();  // lets the running tasks end
  EXPECT_EQ(all_seen, 4);
  EXPECT_EQ(ids.size(), 4u);
}

TEST(BlockingPool, FailuresAreReportedAndTheThreadGoesOn) {
  FailureLog reported;
  BlockingPool pool(1, reported.sink());
  Tally done;
  pool.post([]() -> Status { return fail(Error("disk full").context("writing chunk")); });
  pool.post([]() -> Status { throw std::runtime_error("bad state"); });
  pool.post([]() -> Status { throw 7; });
  pool.post([&]() -> Status {
    done.add();
    return {};
  });
  ASSERT_TRUE(done.wait_for(1));
  pool.join();
  EXPECT_EQ(reported.texts(),
            (std::vector<std::string>{"writing chunk: disk full", "task threw: bad state", "task threw"}));
  EXPECT_EQ(pool.failures(), 3u);
}

TEST(BlockingPool, WithoutASinkAFailureGoesToStandardError) {
  ::testing::internal::CaptureStderr();
  {
    BlockingPool pool(1);
    pool.post([]() -> Status { return fail("lost nothing"); });
    Tally done;
    pool.post([&]() -> Status {
      done.add();
      return {};
    });
    ASSERT_TRUE(done.wait_for(1));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "blocking task failed: lost nothing\n");
}

TEST(BlockingPool, StopDropsQueuedTasksAndLetsTheRunningOneFinish) {
  BlockingPool pool(1);
  Gate gate;
  Tally started;
  std::atomic<bool> first_done{false};
  std::atomic<int> queued_ran{0};
  pool.post([&]() -> Status {
    started.add();
    gate.wait();
    first_done = true;
    return {};
  });
  ASSERT_TRUE(started.wait_for(1));
  auto token = std::make_shared<int>(0);
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(pool.post([&, token]() -> Status {
      ++queued_ran;
      return {};
    }));
  EXPECT_EQ(token.use_count(), 11);
  pool.stop();
  // Dropped at once, not when the pool goes: what they held is free.
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(pool.post([&]() -> Status {
    ++queued_ran;
    return {};
  }));
  gate.open();
  pool.join();
  pool.join();  // a second join finds nothing to wait for
  EXPECT_TRUE(first_done);
  EXPECT_EQ(queued_ran, 0);
}

TEST(BlockingPool, ATaskThatNeverRunsSaysSo) {
  BlockingPool pool(1);
  std::atomic<int> ran{0}, dropped{0};
  auto counted = [&] {
    return task_or_else(
        [&]() -> Status {
          ++ran;
          return {};
        },
        [&] { ++dropped; });
  };
  // One that runs is not dropped.
  Tally done;
  pool.post(task_or_else(
      [&]() -> Status {
        done.add();
        return {};
      },
      [&] { ++dropped; }));
  ASSERT_TRUE(done.wait_for(1));
  // One dropped from the queue by stop(), one refused after it.
  Gate gate;
  hold_a_thread(pool, gate);
  ASSERT_TRUE(pool.post(counted()));
  EXPECT_EQ(dropped, 0);
  pool.stop();
  EXPECT_EQ(dropped, 1);
  EXPECT_FALSE(pool.post(counted()));
  EXPECT_EQ(dropped, 2);
  gate.open();
  pool.join();
  EXPECT_EQ(ran, 0);
}

TEST(TaskGroup, WaitsForExactlyItsOwnTasks) {
  BlockingPool pool(4);
  Gate gate;
  Tally others_started;
  std::atomic<int> others_done{0};
  TaskGroup others(&pool);
  for (int i = 0; i < 2; ++i)
    others.post([&]() -> Status {
      others_started.add();
      gate.wait();
      ++others_done;
      return {};
    });
  ASSERT_TRUE(others_started.wait_for(2));

  // Our group's wait returns while the other group's tasks are still held.
  TaskGroup mine(&pool);
  std::atomic<int> mine_done{0};
  for (int i = 0; i < 50; ++i)
    mine.post([&]() -> Status {
      ++mine_done;
      return {};
    });
  ASSERT_TRUE(mine.wait());
  EXPECT_EQ(mine_done, 50);
  EXPECT_EQ(others_done, 0);

  // And the other group's wait does not return before its tasks end.
  Tally started_waiting;
  std::atomic<bool> wait_returned{false};
  std::thread waiter([&] {
    started_waiting.add();
    EXPECT_TRUE(others.wait());
    wait_returned = true;
  });
  ASSERT_TRUE(started_waiting.wait_for(1));
  EXPECT_FALSE(wait_returned);  // its tasks are held at the gate
  gate.open();
  waiter.join();
  EXPECT_TRUE(wait_returned);
  EXPECT_EQ(others_done, 2);
}

TEST(TaskGroup, WaitAlsoCoversTasksItsTasksPost) {
  BlockingPool pool(2);
  TaskGroup group(&pool);
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i)
    group.post([&]() -> Status {
      ++ran;
      group.post([&]() -> Status {
        ++ran;
        return {};
      });
      return {};
    });
  ASSERT_TRUE(group.wait());
  EXPECT_EQ(ran, 20);
}

// Three levels of groups, each task of a level waiting for a group of its own.
int nested(BlockingPool& pool, int depth) {
  if (depth == 0) return 1;
  TaskGroup group(&pool);
  std::atomic<int> leaves{0};
  for (int i = 0; i < 3; ++i)
    group.post([&pool, &leaves, depth]() -> Status {
      leaves += nested(pool, depth - 1);
      return {};
    });
  EXPECT_TRUE(group.wait());
  return leaves;
}

TEST(TaskGroup, NestedGroupsOnAPoolOfOneThreadFinish) {
  BlockingPool pool(1);
  // Waited for from outside the pool, and from its only thread: there no
  // thread is left for the inner tasks but the waiter itself.
  EXPECT_EQ(nested(pool, 3), 27);
  EXPECT_EQ(result_on(pool, [&] { return nested(pool, 3); }, "nested groups on the pool's only thread"), 27);
}

TEST(TaskGroup, GivesTheFirstFailureInPostingOrder) {
  struct Case {
    const char* what;
    std::vector<std::function<Status()>> tasks;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"all fine", {[] { return Status{}; }, [] { return Status{}; }}, std::nullopt},
      {"errors",
       {[] { return Status{}; }, [] { return Status(fail("second")); }, [] { return Status(fail("third")); }},
       "second"},
      {"an exception first", {[]() -> Status { throw std::runtime_error("boom"); }, [] { return Status(fail("x")); }},
       "task threw: boom"},
      {"anything thrown", {[] { return Status{}; }, []() -> Status { throw 1; }}, "task threw"},
  };
  BlockingPool pool(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (BlockingPool* p : {&pool, static_cast<BlockingPool*>(nullptr)}) {
      TaskGroup group(p);
      std::atomic<std::size_t> ran{0};
      for (const auto& t : c.tasks)
        group.post([&ran, t]() -> Status {
          ++ran;
          return t();
        });
      Status st = group.wait();
      EXPECT_EQ(ran, c.tasks.size());  // a failure stops no other task
      if (c.failure) {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), *c.failure);
      } else {
        EXPECT_TRUE(st);
      }
      EXPECT_TRUE(group.wait());  // reported once
    }
  }
  EXPECT_EQ(pool.failures(), 0u);  // a group's failures are its own
}

TEST(TaskGroup, WithoutARunningPoolTasksRunOnTheWaiter) {
  BlockingPool stopped(2);
  stopped.join();
  for (BlockingPool* pool : {static_cast<BlockingPool*>(nullptr), &stopped}) {
    TaskGroup group(pool);
    std::vector<std::thread::id> ran_on;
    for (int i = 0; i < 3; ++i)
      group.post([&]() -> Status {
        ran_on.push_back(std::this_thread::get_id());
        return {};
      });
    EXPECT_TRUE(ran_on.empty());
    EXPECT_TRUE(group.run_one());
    EXPECT_EQ(ran_on.size(), 1u);
    ASSERT_TRUE(group.wait());
    EXPECT_EQ(ran_on, std::vector<std::thread::id>(3, std::this_thread::get_id()));
    EXPECT_FALSE(group.run_one());
  }
}

TEST(TaskGroup, CancelAndDestructionDropWhatHasNotStarted) {
  BlockingPool pool(1);
  // The pool's only thread is held, so none of the group's tasks can start.
  Gate gate;
  hold_a_thread(pool, gate);
  std::atomic<int> ran{0};
  auto token = std::make_shared<int>(0);
  auto group = std::make_unique<TaskGroup>(&pool);
  auto post_five = [&] {
    for (int i = 0; i < 5; ++i)
      group->post([&, token]() -> Status {
        ++ran;
        return {};
      });
  };
  post_five();
  group->cancel();
  EXPECT_EQ(token.use_count(), 1);
  post_five();
  EXPECT_EQ(token.use_count(), 6);
  group.reset();
  EXPECT_EQ(token.use_count(), 1);
  gate.open();
  // The pool's thread finds nothing left of the group, and is free again.
  TaskGroup next(&pool);
  next.post([] { return Status{}; });
  EXPECT_TRUE(next.wait());
  EXPECT_EQ(ran, 0);
}

TEST(TaskGroup, DestructionWaitsForARunningTask) {
  BlockingPool pool(2);
  Gate gate;
  Tally started;
  std::atomic<bool> finished{false};
  auto group = std::make_unique<TaskGroup>(&pool);
  group->post([&]() -> Status {
    started.add();
    gate.wait();
    finished = true;
    return {};
  });
  ASSERT_TRUE(started.wait_for(1));
  std::atomic<bool> finished_when_destroyed{false};
  std::thread destroyer([&] {
    group.reset();
    finished_when_destroyed = finished.load();
  });
  gate.open();
  destroyer.join();
  EXPECT_TRUE(finished_when_destroyed);
}

}  // namespace
}  // namespace zu
