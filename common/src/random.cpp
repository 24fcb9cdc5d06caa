/*
 * Supplies random bytes and integers, from the kernel's getrandom or from a source that a
 * ScopedRandom has installed. The helpers all draw through random_fill, so an override reaches
 * random_u64 and random_below as well. ScopedRandom objects must end in reverse order of
 * construction, since each puts back the pointer it found.
 */
#include "zu/random.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>

#include "zu/error.hpp"

namespace zu {

namespace {

using Source = std::function<void(std::span<std::uint8_t>)>;
std::atomic<const Source*> g_override{nullptr};

void system_fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("getrandom failed");
    }
    // getrandom may return fewer bytes than asked, so the loop goes on from where it stopped.
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void random_fill(std::span<std::uint8_t> out) {
  if (const Source* s = g_override.load(std::memory_order_acquire)) {
    (*s)(out);
    return;
  }
  system_fill(out);
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  random_fill(out);
  return out;
}

SecretBytes random_secret(std::size_t n) {
  SecretBytes out(n);
  random_fill(out);
  return out;
}

std::uint64_t random_u64() {
  std::uint8_t b[8];
  random_fill(b);
  std::uint64_t v = 0;
  for (std::uint8_t x : b) v = (v << 8) | x;
  secure_wipe(b, sizeof b);
  return v;
}

std::uint64_t random_below(std::uint64_t bound) {
  if (bound == 0) fatal("random_below: empty range");
  // Reject the top partial block so every residue is equally likely.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound + 1) % bound;
  // For a bound of 10, 2^64 mod 10 is 6: the six highest values are drawn again, and the rest
  // divide evenly.
  for (;;) {
    std::uint64_t v = random_u64();
    if (v <= limit) return v % bound;
  }
}

struct ScopedRandom::Saved {
  Source mine;
  const Source* previous;
};

ScopedRandom::ScopedRandom(Source source) : saved_(new Saved{std::move(source), g_override.load()}) {
  g_override.store(&saved_->mine, std::memory_order_release);
}

ScopedRandom::~ScopedRandom() {
  // Restored before the delete, so a later fill cannot load a pointer to the freed source.
  g_override.store(saved_->previous, std::memory_order_release);
  delete saved_;
}

}  // namespace zu
