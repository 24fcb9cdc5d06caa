/*
 * Pins down how the key-derivation cost is chosen: memory read from meminfo text sets the memory
 * cost, and a timed run sets the number of passes. The first two tests feed fixed inputs to those
 * steps; the last runs the real calibration and checks only bounds, since its timing depends on
 * the machine.
 */
#include "zu/pass/commands/calibration.hpp"

#include <gtest/gtest.h>

namespace zu::pass {
namespace {

// Sizes round down: 4194303 kB / 1024 gives 4095, just under the step to the larger memory cost.
// Unreadable, negative or overflowing totals give 8192.
TEST(Calibration, MemoryFromMeminfo) {
  struct Case {
    const char* text;
    std::uint64_t mib;
  } cases[] = {
      {"MemTotal:        4194304 kB\nMemFree: 1 kB\n", 4096},
      {"MemTotal:        4194303 kB\n", 4095},
      {"MemFree: 5 kB\r\nMemTotal:\t+16777216 kB\r\n", 16384},
      {"MemTotal:\n", 8192},
      {"MemTotal: -5 kB\n", 8192},
      {"MemTotal: + kB\n", 8192},
      {"MemTotal: 99999999999999999999999 kB\n", 8192},
      {"MemTotalX: 1024 kB\nMemTotal: 2048 kB\n", 2},
      {"", 8192},
  };
  for (const auto& c : cases) EXPECT_EQ(memory_mib_from_meminfo(c.text), c.mib) << c.text;
  EXPECT_EQ(memory_cost_kib(4096), 65536u);
  EXPECT_EQ(memory_cost_kib(4095), 32768u);
  EXPECT_EQ(memory_cost_kib(kAssumedMemoryMib), 65536u);
}

// The rows fit 750 / ms rounded down and held between 2 and 10: 76 gives 9, 100 gives 7, 1000
// would give 0 and becomes 2. A run of 0 ms must not divide.
TEST(Calibration, PassesFromTheTimedRun) {
  struct Case {
    std::uint64_t ms;
    std::uint32_t passes;
  } cases[] = {{0, 10}, {1, 10}, {60, 10}, {74, 10}, {75, 10}, {76, 9}, {100, 7},
               {300, 2}, {750, 2}, {751, 2}, {1000, 2}};
  for (const auto& c : cases) EXPECT_EQ(passes_for(c.ms), c.passes) << c.ms;
}

TEST(Calibration, ParametersAreInBoundsWithFreshSalts) {
  KdfParams a = calibrate_kdf(), b = calibrate_kdf();
  EXPECT_EQ(a.alg, "argon2id");
  EXPECT_EQ(a.v, 19);
  EXPECT_EQ(a.p, 1u);
  EXPECT_TRUE(a.m == 32768 || a.m == 65536);
  EXPECT_GE(a.t, 2u);
  EXPECT_LE(a.t, 10u);
  EXPECT_NE(a.salt, b.salt);
  EXPECT_TRUE(check_kdf_params(a));
}

}  // namespace
}  // namespace zu::pass
