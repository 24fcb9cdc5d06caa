// Process-wide test seams: a slot that the code under test reads once per
// use, and a scope that puts a stand-in into it for the scope's lifetime.
// Scopes nest, the inner one replacing the outer until it ends. Reading is one
// atomic load; open or close a scope only while no other thread uses the seam.
#pragma once

#include <atomic>
#include <utility>

namespace zu {

template <class T>
class ScopedSeam;

template <class T>
class Seam {
 public:
  // The stand-in in place, or null.
  const T* get() const noexcept { return current_.load(std::memory_order_acquire); }

 private:
  friend class ScopedSeam<T>;
  std::atomic<const T*> current_{nullptr};
};

template <class T>
class ScopedSeam {
 public:
  ScopedSeam(Seam<T>& seam, T value)
      : seam_(seam), mine_(std::move(value)), previous_(seam.current_.load(std::memory_order_acquire)) {
    seam_.current_.store(&mine_, std::memory_order_release);
  }
  ~ScopedSeam() { seam_.current_.store(previous_, std::memory_order_release); }
  ScopedSeam(const ScopedSeam&) = delete;
  ScopedSeam& operator=(const ScopedSeam&) = delete;

 private:
  Seam<T>& seam_;
  T mine_;
  const T* previous_;
};

}  // namespace zu
