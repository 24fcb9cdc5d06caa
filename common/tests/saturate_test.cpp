// Saturating and checked 64-bit arithmetic at and around the limits.
#include "zu/saturate.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kUMax = std::numeric_limits<std::uint64_t>::max();
// Factors for the edge of the signed range: 2^32 * 2^31 is 2^63, one more than kMax, while its
// negative is exactly kMin.
constexpr std::int64_t k2p31 = std::int64_t{1} << 31;
constexpr std::int64_t k2p32 = std::int64_t{1} << 32;

enum class Op { Add, Sub, Mul, Inc };

const char* name(Op op) {
  switch (op) {
    case Op::Add: return "add";
    case Op::Sub: return "sub";
    case Op::Mul: return "mul";
    case Op::Inc: return "inc";
  }
  // Reached only for a value outside the enumerators. Without a default case, compilers can warn
  // when a new Op is not handled above.
  return "?";
}

template <class T>
struct Case {
  // Inc has one operand, so its rows carry a 0 in b that apply never reads.
  Op op;
  T a, b, want;
};

// T selects the signed or unsigned form of the functions, so one table layout serves both tests.
template <class T>
T apply(Op op, T a, T b) {
  switch (op) {
    case Op::Add: return zu::saturating_add(a, b);
    case Op::Sub: return zu::saturating_sub(a, b);
    case Op::Mul: return zu::saturating_mul(a, b);
    case Op::Inc: return zu::saturating_inc(a);
  }
  return 0;
}

// Taking the array by reference lets N be deduced, so rows can be added without keeping a count. A
// failure prints the call, such as "sub(5, 7)".
template <class T, std::size_t N>
void expect_all(const Case<T> (&cases)[N]) {
  for (const Case<T>& c : cases)
    EXPECT_EQ(apply(c.op, c.a, c.b), c.want) << name(c.op) << "(" << c.a << ", " << c.b << ")";
}

TEST(Saturate, SignedAtTheLimits) {
  // Pairs sit on both sides of each limit. -1 - kMin is exactly kMax, while 0 - kMin is one more
  // and is clamped. 2^32 * (2^31 - 1) still fits, and 2^32 * 2^31 does not. An overflowing product
  // clamps by its sign: kMax * -2 gives kMin, kMin * kMin gives kMax.
  const Case<std::int64_t> cases[] = {
      {Op::Add, 1, 2, 3},
      {Op::Add, kMax, 0, kMax},
      {Op::Add, kMax - 1, 1, kMax},
      {Op::Add, kMax, 1, kMax},
      {Op::Add, kMax, kMax, kMax},
      {Op::Add, kMin, -1, kMin},
      {Op::Add, kMin + 1, -1, kMin},
      {Op::Add, kMin, kMin, kMin},
      {Op::Add, kMin, kMax, -1},
      {Op::Sub, 5, 7, -2},
      {Op::Sub, kMin, 1, kMin},
      {Op::Sub, kMin + 1, 1, kMin},
      {Op::Sub, kMin, kMax, kMin},
      {Op::Sub, kMax, -1, kMax},
      {Op::Sub, 0, kMin, kMax},
      {Op::Sub, -1, kMin, kMax},
      {Op::Sub, kMin, kMin, 0},
      {Op::Sub, kMax, kMax, 0},
      {Op::Mul, -3, 4, -12},
      {Op::Mul, kMax, 1, kMax},
      {Op::Mul, kMin, 1, kMin},
      {Op::Mul, kMin, -1, kMax},
      {Op::Mul, kMax, -1, -kMax},
      {Op::Mul, kMax, 2, kMax},
      {Op::Mul, kMax, -2, kMin},
      {Op::Mul, -2, kMax, kMin},
      {Op::Mul, kMin, 2, kMin},
      {Op::Mul, kMin, kMin, kMax},
      {Op::Mul, kMin, 0, 0},
      {Op::Mul, k2p32, k2p31 - 1, (k2p31 - 1) << 32},
      {Op::Mul, k2p32, k2p31, kMax},
      {Op::Mul, -k2p32, k2p31, kMin},
      {Op::Inc, 41, 0, 42},
      {Op::Inc, -1, 0, 0},
      {Op::Inc, kMax - 1, 0, kMax},
      {Op::Inc, kMax, 0, kMax},
      {Op::Inc, kMin, 0, kMin + 1},
  };
  expect_all(cases);
}

TEST(Saturate, UnsignedAtTheLimits) {
  // Subtraction stops at zero, so 5 - 7 gives 0. The largest exact product here is 2^32 * (2^32 -
  // 1) = 2^64 - 2^32, written as kUMax - (2^32 - 1) because 2^64 itself has no 64-bit form; 2^32 *
  // 2^32 clamps.
  const Case<std::uint64_t> cases[] = {
      {Op::Add, 1, 2, 3},
      {Op::Add, kUMax - 1, 1, kUMax},
      {Op::Add, kUMax, 1, kUMax},
      {Op::Add, kUMax, kUMax, kUMax},
      {Op::Add, 0, 0, 0},
      {Op::Sub, 7, 5, 2},
      {Op::Sub, 5, 7, 0},
      {Op::Sub, 0, 1, 0},
      {Op::Sub, 0, kUMax, 0},
      {Op::Sub, kUMax, kUMax, 0},
      {Op::Sub, kUMax, 0, kUMax},
      {Op::Mul, 6, 7, 42},
      {Op::Mul, kUMax, 1, kUMax},
      {Op::Mul, kUMax, 0, 0},
      {Op::Mul, kUMax, 2, kUMax},
      {Op::Mul, std::uint64_t{1} << 32, (std::uint64_t{1} << 32) - 1, kUMax - ((std::uint64_t{1} << 32) - 1)},
      {Op::Mul, std::uint64_t{1} << 32, std::uint64_t{1} << 32, kUMax},
      {Op::Inc, 41, 0, 42},
      {Op::Inc, kUMax - 1, 0, kUMax},
      {Op::Inc, kUMax, 0, kUMax},
  };
  expect_all(cases);
}

TEST(Saturate, NarrowerOperandsComputeInSixtyFourBits) {
  // Products of 32-bit values that a 32-bit computation would wrap.
  EXPECT_EQ(zu::saturating_mul(std::int32_t{-65536}, std::int32_t{65536}), -(std::int64_t{1} << 32));
  // 65536 * 65536 is 2^32, which would wrap to 0 in 32 bits.
  EXPECT_EQ(zu::saturating_mul(std::uint32_t{65536}, std::uint32_t{65536}), std::uint64_t{1} << 32);
  EXPECT_EQ(zu::saturating_add(std::int64_t{kMax}, 1), kMax);
  static_assert(zu::saturating_inc(kMax) == kMax);  // usable in constant expressions
}

TEST(Checked, SaysWhenItDoesNotFit) {
  struct Checked {
    Op op;
    std::int64_t a, b;
    // Empty when the exact result does not fit: unlike the saturating functions, these report
    // overflow instead of clamping.
    std::optional<std::int64_t> want;
  };
  // The factor 1000 probes the limits by division. kMax / 1000 * 1000 ends 807 below kMax, so one
  // more thousand overflows. Division truncates toward zero, so kMin / 1000 * 1000 is still in
  // range and one step further down is not.
  const Checked cases[] = {
      {Op::Add, 1, 2, 3},
      {Op::Add, kMax, 0, kMax},
      {Op::Add, kMax, 1, std::nullopt},
      {Op::Add, kMin, -1, std::nullopt},
      {Op::Add, kMin, kMax, -1},
      {Op::Mul, 99'999'999'999, 1000, 99'999'999'999'000},
      {Op::Mul, kMax / 1000, 1000, kMax / 1000 * 1000},
      {Op::Mul, kMax / 1000 + 1, 1000, std::nullopt},
      {Op::Mul, kMin / 1000, 1000, kMin / 1000 * 1000},
      {Op::Mul, kMin / 1000 - 1, 1000, std::nullopt},
      {Op::Mul, kMin, -1, std::nullopt},
      {Op::Mul, kMin, 1, kMin},
  };
  for (const Checked& c : cases) {
    // Any op other than Add goes to checked_mul, so rows here may use only Add and Mul.
    const auto got = c.op == Op::Add ? zu::checked_add(c.a, c.b) : zu::checked_mul(c.a, c.b);
    EXPECT_EQ(got, c.want) << name(c.op) << "(" << c.a << ", " << c.b << ")";
  }
}

}  // namespace
