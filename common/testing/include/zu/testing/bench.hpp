// Sizes for benchmarks. A benchmark states its full size; when ZU_BENCH_TINY is
// set (as ctest does, to run every benchmark once under the sanitizers) the size
// shrinks to a small one that still goes through every code path.
#pragma once

#include <algorithm>
#include <cstdlib>

namespace zu::bench {

inline bool tiny() {
  const char* v = std::getenv("ZU_BENCH_TINY");
  return v != nullptr && *v != '\0' && *v != '0';
}

// `full` normally; with ZU_BENCH_TINY, `small` (never more than `full`).
inline long size(long full, long small = 16) { return tiny() ? std::min(full, small) : full; }

}  // namespace zu::bench
