// Test support: the deadline a test gives anything that normally takes
// milliseconds, and a polling wait for states that no event announces. No
// test framework here, so benchmarks may use it too. Safe from any thread.
#pragma once

#include <chrono>
#include <thread>

namespace zu::testing {

// Bounds a wait for something that normally takes milliseconds.
inline constexpr std::chrono::milliseconds kEventDeadline{60'000};

// Polls `condition`, which other threads or processes bring about, every
// `poll` until it holds (true) or `limit` has passed (false). For states that
// no event announces; where one does, wait for the event instead.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = kEventDeadline,
                std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace zu::testing
