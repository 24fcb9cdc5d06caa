// Clocks in milliseconds, behind one seam that tests replace: the wall clock,
// the wall clock that never goes back within a run, and the monotonic clock.
// Safe from any thread; replace them only while no other thread reads them.
#pragma once

#include <cstdint>
#include <functional>

namespace zu {

// Milliseconds since the Unix epoch.
std::int64_t now_ms();
// now_ms() raised to the largest value this function has returned (0 for a
// clock before 1970): a time stamp never lower than an earlier one, even when
// the wall clock is set back. The maximum is one atomic for the process.
std::int64_t now_ms_never_back();
// Milliseconds of a clock that only moves forward (CLOCK_MONOTONIC).
std::int64_t monotonic_ms();

// While alive, now_ms() and monotonic_ms() answer from the given functions
// (an empty function keeps that clock as it was). A scope that replaces the
// wall clock keeps a maximum of its own for now_ms_never_back(), so a pinned
// wall clock pins that reading too, and the process's maximum is untouched.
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
