#include "zu/clock.hpp"

#include <time.h>

#include <atomic>

namespace zu {

namespace {

std::int64_t read_clock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Clocks {
  std::function<std::int64_t()> wall;
  std::function<std::int64_t()> monotonic;
};

std::atomic<const Clocks*> g_override{nullptr};

}  // namespace

std::int64_t now_ms() {
  if (const Clocks* c = g_override.load(std::memory_order_acquire); c && c->wall) return c->wall();
  return read_clock(CLOCK_REALTIME);
}

std::int64_t monotonic_ms() {
  if (const Clocks* c = g_override.load(std::memory_order_acquire); c && c->monotonic)
    return c->monotonic();
  return read_clock(CLOCK_MONOTONIC);
}

struct ScopedClock::Saved {
  Clocks mine;
  const Clocks* previous;
};

ScopedClock::ScopedClock(std::function<std::int64_t()> wall,
                         std::function<std::int64_t()> monotonic)
    : saved_(new Saved{{}, g_override.load()}) {
  saved_->mine.wall = wall ? std::move(wall)
                           : (saved_->previous ? saved_->previous->wall : nullptr);
  saved_->mine.monotonic = monotonic ? std::move(monotonic)
                                     : (saved_->previous ? saved_->previous->monotonic : nullptr);
  g_override.store(&saved_->mine, std::memory_order_release);
}

ScopedClock::~ScopedClock() {
  g_override.store(saved_->previous, std::memory_order_release);
  delete saved_;
}

}  // namespace zu
