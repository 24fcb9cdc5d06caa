/*
 * Answers the time in milliseconds from the system clocks, or from functions that a ScopedClock
 * has put in their place. Each reader loads the current override pointer and falls back to the
 * kernel clock when the override lacks the function it needs. Scopes nest through the pointer each
 * one saved, so they must end in the reverse order of their creation.
 */
#include "zu/clock.hpp"

#include <time.h>

#include <atomic>

namespace zu {

namespace {

std::int64_t read_clock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  // Whole milliseconds, with the rest cut off: 5 s and 7900000 ns give 5007.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Clocks {
  std::function<std::int64_t()> wall;
  std::function<std::int64_t()> monotonic;
  std::atomic<std::int64_t>* highest = nullptr;  // now_ms_never_back()'s maximum for this wall clock
};

std::atomic<const Clocks*> g_override{nullptr};
std::atomic<std::int64_t> g_highest{0};

}  // namespace

std::int64_t now_ms() {
  if (const Clocks* c = g_override.load(std::memory_order_acquire); c && c->wall) return c->wall();
  return read_clock(CLOCK_REALTIME);
}

std::int64_t now_ms_never_back() {
  const Clocks* c = g_override.load(std::memory_order_acquire);
  std::atomic<std::int64_t>& highest = c && c->highest ? *c->highest : g_highest;
  std::int64_t reading = now_ms();
  if (reading < 0) reading = 0;
  std::int64_t seen = highest.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop also ends when another thread has stored a later
  // time. With 100 stored, a reading of 90 returns 100.
  while (seen < reading && !highest.compare_exchange_weak(seen, reading, std::memory_order_relaxed)) {
  }
  return seen < reading ? reading : seen;
}

std::int64_t monotonic_ms() {
  if (const Clocks* c = g_override.load(std::memory_order_acquire); c && c->monotonic)
    return c->monotonic();
  return read_clock(CLOCK_MONOTONIC);
}

struct ScopedClock::Saved {
  Clocks mine;
  const Clocks* previous;
  std::atomic<std::int64_t> highest{0};
};

ScopedClock::ScopedClock(std::function<std::int64_t()> wall,
                         std::function<std::int64_t()> monotonic)
    : saved_(new Saved{{}, g_override.load()}) {
  const Clocks* previous = saved_->previous;
  if (wall) {
    saved_->mine.wall = std::move(wall);
    saved_->mine.highest = &saved_->highest;
  } else if (previous) {
    // Without a wall clock of its own, a scope shares the outer one's function together with its
    // maximum.
    saved_->mine.wall = previous->wall;
    saved_->mine.highest = previous->highest;
  }
  saved_->mine.monotonic = monotonic ? std::move(monotonic) : (previous ? previous->monotonic : nullptr);
  g_override.store(&saved_->mine, std::memory_order_release);
}

ScopedClock::~ScopedClock() {
  g_override.store(saved_->previous, std::memory_order_release);
  delete saved_;
}

}  // namespace zu
