// Arithmetic on counters and times that come from files: they may hold any
// 64-bit value, so increments saturate instead of overflowing.
#pragma once

#include <cstdint>
#include <limits>

namespace zu::pass {

constexpr std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

constexpr std::int64_t saturating_inc(std::int64_t a) noexcept { return saturating_add(a, 1); }

}  // namespace zu::pass
