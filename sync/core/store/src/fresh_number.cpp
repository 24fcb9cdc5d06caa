#include "zu/sync/store/fresh_number.hpp"

#include <pthread.h>

#include <atomic>

#include "zu/random.hpp"

namespace zu::sync {
namespace {

std::atomic<std::uint64_t> g_start{0};
std::atomic<bool> g_drawn{false};
std::atomic<std::uint64_t> g_count{0};

// A child must not hand out the numbers its parent is about to use: a rename
// onto a name already taken would replace that file.
void forget_start() noexcept {
  g_drawn.store(false);
  g_count.store(0);
}

[[maybe_unused]] const bool g_fork_hook = [] {
  ::pthread_atfork(nullptr, nullptr, forget_start);
  return true;
}();

}  // namespace

std::uint64_t fresh_number() {
  if (!g_drawn.load(std::memory_order_acquire)) {
    // Two threads drawing at once both store a start; either will do, as the
    // count they share keeps their numbers apart from then on.
    g_start.store(random_u64(), std::memory_order_relaxed);
    g_drawn.store(true, std::memory_order_release);
  }
  return g_start.load(std::memory_order_relaxed) + g_count.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace zu::sync
