// Memory for secrets: keys, passwords, decrypted items. Every buffer these types
// release is overwritten first, over its whole capacity, so a secret does not
// outlive its owner in freed heap. Header-only and free of <expected> so that
// code built with clang (the fuzzers) can use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zu {

// Overwrites n bytes in a way the compiler may not drop.
void secure_wipe(void* data, std::size_t n) noexcept;

template <class T>
struct SecretAllocator {
  using value_type = T;

  SecretAllocator() noexcept = default;
  template <class U>
  SecretAllocator(const SecretAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }

  template <class U>
  bool operator==(const SecretAllocator<U>&) const noexcept {
    return true;
  }
};

using SecretBytes = std::vector<std::uint8_t, SecretAllocator<std::uint8_t>>;

// The string type with the wiping allocator. Its short-string buffer lies inside
// the object, so it is only safe where the object itself sits in wiped memory
// (inside a SecretValue, say); on its own use SecretString.
using SecretStdString = std::basic_string<char, std::char_traits<char>, SecretAllocator<char>>;

// A string that also wipes its inline buffer: on destruction, and in the source
// of a move, which would otherwise keep a short secret's bytes.
class SecretString : public SecretStdString {
 public:
  using SecretStdString::SecretStdString;
  using SecretStdString::operator=;

  SecretString() noexcept = default;
  SecretString(const SecretString&) = default;
  SecretString(SecretString&& other) noexcept : SecretStdString(std::move(other.base())) {
    other.wipe();
  }
  SecretString(SecretStdString&& other) noexcept : SecretStdString(std::move(other)) {
    wipe_inline(other);
  }
  explicit SecretString(std::string_view text) : SecretStdString(text.data(), text.size()) {}

  SecretString& operator=(const SecretString& other) {
    if (this != &other) assign(other.data(), other.size());
    return *this;
  }
  SecretString& operator=(SecretStdString&& other) noexcept {
    wipe();
    SecretStdString::operator=(std::move(other));
    wipe_inline(other);
    return *this;
  }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe();
      SecretStdString::operator=(std::move(other.base()));
      other.wipe();
    }
    return *this;
  }

  ~SecretString() { wipe(); }

  // Overwrites the whole buffer and leaves the string empty.
  void wipe() noexcept { wipe_inline(*this); }

  std::string_view view() const noexcept { return {data(), size()}; }

 private:
  SecretStdString& base() noexcept { return *this; }
  // Returns the emptied string to its inline buffer (the heap buffer goes back
  // to the allocator, which wipes it), then wipes the inline buffer: after
  // growing onto the heap, the bytes the capacity field does not cover still
  // hold part of the old short text.
  static void wipe_inline(SecretStdString& s) noexcept {
    s.clear();
    s.shrink_to_fit();
    secure_wipe(s.data(), s.capacity() + 1);
  }
};

inline bool operator==(const SecretString& a, std::string_view b) noexcept { return a.view() == b; }
inline bool operator==(const SecretString& a, const char* b) noexcept { return a.view() == std::string_view(b); }
inline bool operator==(const SecretString& a, const SecretString& b) noexcept { return a.view() == b.view(); }

inline std::string_view as_view(const SecretBytes& b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace zu
