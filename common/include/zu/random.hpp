// The random source: the kernel's CSPRNG (getrandom), behind a seam that tests
// replace with a fixed stream. Safe from any thread; replace it only while no
// other thread draws from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "zu/secret.hpp"

namespace zu {

// Fills the buffer; stops the program if the system has no randomness to give.
void random_fill(std::span<std::uint8_t> out);
std::vector<std::uint8_t> random_bytes(std::size_t n);
SecretBytes random_secret(std::size_t n);
std::uint64_t random_u64();
// Uniform in [0, bound), without modulo bias. bound must be > 0.
std::uint64_t random_below(std::uint64_t bound);

class ScopedRandom {
 public:
  explicit ScopedRandom(std::function<void(std::span<std::uint8_t>)> source);
  ~ScopedRandom();
  ScopedRandom(const ScopedRandom&) = delete;
  ScopedRandom& operator=(const ScopedRandom&) = delete;

 private:
  struct Saved;
  Saved* saved_;
};

}  // namespace zu
