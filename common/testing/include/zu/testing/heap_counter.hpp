// Test support: counts the heap bytes live at once through a replacement of
// the global operator new and delete, so a test or a benchmark can bound the
// memory an operation needs without timing anything. Include this header in
// exactly one source file of a binary (it defines the replacements); every
// allocation through new in the binary, the libraries' included, is counted.
// A test can also look into each block just before it is freed (to find
// secrets that were not wiped); that observer must not allocate.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace zu::testing {

namespace heap_detail {

inline std::atomic<std::size_t> live{0};
inline std::atomic<std::size_t> peak{0};
using FreeObserver = void (*)(const unsigned char* block, std::size_t size);
inline std::atomic<FreeObserver> free_observer{nullptr};

inline void* added(void* p) {
  if (p == nullptr) return p;
  const std::size_t now = live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return p;
}

// Not inlined: g++ would otherwise see free() meet a block from operator new
// at each delete and warn of a mismatch (the pair is this file's own).
[[gnu::noinline]] inline void removed(void* p) {
  if (p != nullptr) {
    const std::size_t n = malloc_usable_size(p);
    if (FreeObserver observe = free_observer.load()) observe(static_cast<const unsigned char*>(p), n);
    live.fetch_sub(n);
  }
  std::free(p);
}

inline void* allocate(std::size_t n, std::size_t align) {
  void* p = nullptr;
  if (align <= alignof(std::max_align_t)) {
    p = std::malloc(n == 0 ? 1 : n);
  } else if (::posix_memalign(&p, align, n == 0 ? 1 : n) != 0) {
    p = nullptr;
  }
  return added(p);
}

}  // namespace heap_detail

// The most bytes live at once while f runs, above those live when it started.
template <class F>
std::size_t peak_heap_during(F&& f) {
  const std::size_t before = heap_detail::live.load();
  heap_detail::peak.store(before);
  f();
  const std::size_t peak = heap_detail::peak.load();
  return peak > before ? peak - before : 0;
}

inline std::size_t live_bytes() { return heap_detail::live.load(); }

// The peak of live bytes from construction on, above what was live then.
class PeakMeter {
 public:
  PeakMeter() : base_(heap_detail::live.load()) { heap_detail::peak.store(base_); }
  std::size_t peak_above_start() const { return heap_detail::peak.load() - base_; }

 private:
  std::size_t base_;
};

// Calls the observer for every block freed while it lives.
class ScopedFreeObserver {
 public:
  explicit ScopedFreeObserver(heap_detail::FreeObserver observe) { heap_detail::free_observer.store(observe); }
  ~ScopedFreeObserver() { heap_detail::free_observer.store(nullptr); }
  ScopedFreeObserver(const ScopedFreeObserver&) = delete;
  ScopedFreeObserver& operator=(const ScopedFreeObserver&) = delete;
};

}  // namespace zu::testing

void* operator new(std::size_t n) {
  if (void* p = zu::testing::heap_detail::allocate(n, 0)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return zu::testing::heap_detail::allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return zu::testing::heap_detail::allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = zu::testing::heap_detail::allocate(n, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return ::operator new(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return zu::testing::heap_detail::allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return zu::testing::heap_detail::allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { zu::testing::heap_detail::removed(p); }
void operator delete[](void* p) noexcept { zu::testing::heap_detail::removed(p); }
void operator delete(void* p, std::size_t) noexcept { zu::testing::heap_detail::removed(p); }
void operator delete[](void* p, std::size_t) noexcept { zu::testing::heap_detail::removed(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { zu::testing::heap_detail::removed(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { zu::testing::heap_detail::removed(p); }
void operator delete(void* p, std::align_val_t) noexcept { zu::testing::heap_detail::removed(p); }
void operator delete[](void* p, std::align_val_t) noexcept { zu::testing::heap_detail::removed(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { zu::testing::heap_detail::removed(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { zu::testing::heap_detail::removed(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { zu::testing::heap_detail::removed(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { zu::testing::heap_detail::removed(p); }
