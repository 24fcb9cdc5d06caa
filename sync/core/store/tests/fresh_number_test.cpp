/*
 * Starts eight threads that each draw 2000 numbers from fresh_number into a vector of their own,
 * joins them, then pours every vector into one set: a size of 16000 means no number came out
 * twice, within a thread or between threads.
 */
#include "zu/sync/store/fresh_number.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace zu::sync {
namespace {

TEST(FreshNumber, NoNumberTwiceAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&got, t] {
      for (int i = 0; i < kEach; ++i) got[static_cast<std::size_t>(t)].push_back(fresh_number());
    });
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace zu::sync
