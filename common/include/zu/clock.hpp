// Clocks in milliseconds, behind a seam that tests replace. The default wall
// clock is the system's real time; the monotonic clock never goes back.
// Safe from any thread; replace them only while no other thread reads them.
#pragma once

#include <cstdint>
#include <functional>

namespace zu {

// Milliseconds since the Unix epoch.
std::int64_t now_ms();
// Milliseconds of a clock that only moves forward (CLOCK_MONOTONIC).
std::int64_t monotonic_ms();

// While alive, now_ms() and monotonic_ms() answer from the given functions
// (an empty function keeps that clock as it was).
class ScopedClock {
 public:
  explicit ScopedClock(std::function<std::int64_t()> wall,
                       std::function<std::int64_t()> monotonic = {});
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  struct Saved;
  Saved* saved_;
};

}  // namespace zu
