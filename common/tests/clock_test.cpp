// The never-back wall clock: a maximum over the wall clock's readings, one per
// process and one per test scope that replaces the wall clock.
#include "zu/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zu {
namespace {

TEST(NeverBackClock, FollowsTheWallClockButNeverGoesBack) {
  struct Step {
    std::int64_t wall, want;
  };
  const Step steps[] = {{-5, 0},           // before 1970 reads as 0
                        {5'000, 5'000},    {4'000, 5'000},  // set back: the earlier value stays
                        {5'000, 5'000},    {5'001, 5'001},  {-10, 5'001}, {9'000'000'000'000, 9'000'000'000'000}};
  std::int64_t wall = 0;
  ScopedClock clock([&] { return wall; });
  for (const auto& s : steps) {
    wall = s.wall;
    EXPECT_EQ(now_ms_never_back(), s.want) << s.wall;
    EXPECT_EQ(now_ms(), s.wall);  // the plain wall clock is not raised
  }
}

TEST(NeverBackClock, APinnedScopeKeepsItsOwnMaximum) {
  const std::int64_t real = now_ms_never_back();
  {
    ScopedClock past([] { return std::int64_t{1'000}; });
    EXPECT_EQ(now_ms_never_back(), 1'000);  // pinned below what the process has handed out
  }
  EXPECT_GE(now_ms_never_back(), real);
  const std::int64_t ahead = real + 3'600'000;
  {
    ScopedClock future([ahead] { return ahead; });
    EXPECT_EQ(now_ms_never_back(), ahead);
  }
  EXPECT_LT(now_ms_never_back(), ahead);  // the process's maximum was not raised by the pinned scope
}

TEST(NeverBackClock, AScopeThatKeepsTheWallClockKeepsItsMaximum) {
  std::int64_t wall = 100;
  ScopedClock outer([&] { return wall; });
  EXPECT_EQ(now_ms_never_back(), 100);
  {
    ScopedClock inner({}, [] { return std::int64_t{7}; });
    wall = 50;
    EXPECT_EQ(now_ms_never_back(), 100);
    EXPECT_EQ(monotonic_ms(), 7);
    wall = 150;
    EXPECT_EQ(now_ms_never_back(), 150);
  }
  wall = 120;
  EXPECT_EQ(now_ms_never_back(), 150);
}

TEST(NeverBackClock, ConcurrentReadersNeverSeeTimeGoBack) {
  std::atomic<std::int64_t> wall{9'000'000'000'000};
  ScopedClock clock([&] { return wall.fetch_sub(3); });  // a clock that keeps stepping back
  std::vector<std::thread> threads;
  std::atomic<bool> ok{true};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::int64_t last = 0;
      for (int i = 0; i < 10000; ++i) {
        std::int64_t now = now_ms_never_back();
        if (now < last) ok = false;
        last = now;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace zu
