// An optional value kept on the heap, in memory that is wiped when it is
// released: the interface of std::optional for a record's large bodies, so
// that a record without one carries one pointer instead of the body's whole
// size. Copying copies the value. A plain value type: no shared state.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "zu/secret.hpp"

namespace zu::pass {

// Owns at most one T through a single pointer, where null means empty. Construction, and
// assignment into an empty box, go through make(), which allocates and constructs; reset() undoes
// both and is shared by the destructor, move assignment and emplace(). Assigning a value to a full
// box reuses the block through T's own assignment, so the address of the value stays the same.
template <class T>
class Boxed {
 public:
  using value_type = T;

  Boxed() noexcept = default;
  Boxed(std::nullopt_t) noexcept {}
  Boxed(const T& value) : p_(make(value)) {}
  Boxed(T&& value) : p_(make(std::move(value))) {}
  Boxed(const Boxed& other) : p_(other ? make(*other) : nullptr) {}
  // The source ends up empty, unlike a moved-from std::optional, which still holds a moved-from
  // value.
  Boxed(Boxed&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ~Boxed() { reset(); }

  Boxed& operator=(const Boxed& other) {
    if (this == &other) return *this;
    if (!other) {
      reset();
    } else if (p_) {
      *p_ = *other;
    } else {
      p_ = make(*other);
    }
    return *this;
  }
  // Takes over the other box's block without moving a T, so pointers into that value stay valid
  // and now belong to this box.
  Boxed& operator=(Boxed&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  Boxed& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  Boxed& operator=(const T& value) {
    if (p_) {
      *p_ = value;
    } else {
      p_ = make(value);
    }
    return *this;
  }
  Boxed& operator=(T&& value) {
    if (p_) {
      *p_ = std::move(value);
    } else {
      p_ = make(std::move(value));
    }
    return *this;
  }

  Boxed& operator=(const std::optional<T>& value) {
    if (value)
      *this = *value;
    else
      reset();
    return *this;
  }
  Boxed& operator=(std::optional<T>&& value) {
    if (value)
      *this = std::move(*value);
    else
      reset();
    return *this;
  }

  // The old value is destroyed before the new one is built, so the arguments must not refer into
  // it; if construction throws, the box stays empty.
  template <class... Args>
  T& emplace(Args&&... args) {
    reset();
    p_ = make(std::forward<Args>(args)...);
    return *p_;
  }
  void reset() noexcept {
    if (!p_) return;
    Alloc a;
    std::allocator_traits<Alloc>::destroy(a, p_);
    std::allocator_traits<Alloc>::deallocate(a, p_, 1);
    p_ = nullptr;
  }

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Unchecked, like operator->: the box must hold a value. value() throws instead.
  T& operator*() noexcept { return *p_; }
  const T& operator*() const noexcept { return *p_; }
  T* operator->() noexcept { return p_; }
  const T* operator->() const noexcept { return p_; }
  T& value() {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  const T& value() const {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (a.has_value() != b.has_value()) return false;
    // Both sides are full or both empty here, so an empty a means equal.
    return !a || *a == *b;
  }
  friend bool operator==(const Boxed& a, std::nullopt_t) noexcept { return !a; }

 private:
  using Alloc = SecretAllocator<T>;

  template <class... Args>
  static T* make(Args&&... args) {
    Alloc a;
    T* p = std::allocator_traits<Alloc>::allocate(a, 1);
    // A throwing constructor would otherwise leak the block, since no box owns it yet.
    try {
      std::allocator_traits<Alloc>::construct(a, p, std::forward<Args>(args)...);
    } catch (...) {
      std::allocator_traits<Alloc>::deallocate(a, p, 1);
      throw;
    }
    return p;
  }

  T* p_ = nullptr;
};

}  // namespace zu::pass
