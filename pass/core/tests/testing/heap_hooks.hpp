// Replaces the global allocation functions of the program that includes this
// header (from exactly one source file): every block is counted, so a test or
// benchmark can read the live heap bytes and their peak, and can look into
// each block just before it is freed (to find secrets that were not wiped).
// Counting uses atomics; the free observer must not allocate.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace zu::testing_heap {

using FreeObserver = void (*)(const unsigned char* block, std::size_t size);

inline std::atomic<std::size_t> g_live{0};
inline std::atomic<std::size_t> g_peak{0};
inline std::atomic<FreeObserver> g_free_observer{nullptr};

inline void note_alloc(void* p) {
  if (p == nullptr) return;
  const std::size_t n = malloc_usable_size(p);
  const std::size_t now = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

inline void note_free(void* p) {
  if (p == nullptr) return;
  const std::size_t n = malloc_usable_size(p);
  if (FreeObserver observe = g_free_observer.load()) observe(static_cast<const unsigned char*>(p), n);
  g_live.fetch_sub(n);
}

inline std::size_t live_bytes() { return g_live.load(); }

// The peak of live bytes from construction on, above what was live then.
class PeakMeter {
 public:
  PeakMeter() : base_(g_live.load()) { g_peak.store(base_); }
  std::size_t peak_above_start() const { return g_peak.load() - base_; }

 private:
  std::size_t base_;
};

// Calls the observer for every block freed while it lives.
class ScopedFreeObserver {
 public:
  explicit ScopedFreeObserver(FreeObserver observe) { g_free_observer.store(observe); }
  ~ScopedFreeObserver() { g_free_observer.store(nullptr); }
  ScopedFreeObserver(const ScopedFreeObserver&) = delete;
  ScopedFreeObserver& operator=(const ScopedFreeObserver&) = delete;
};

}  // namespace zu::testing_heap

// Replacing the global allocation functions with malloc/free is allowed; g++
// cannot see that its own operator delete pairs with this operator new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  zu::testing_heap::note_alloc(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  zu::testing_heap::note_alloc(p);
  return p;
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept {
  zu::testing_heap::note_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
