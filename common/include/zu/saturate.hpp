// 64-bit arithmetic on values that come from files, peers or the clock: they
// may hold anything, so the result saturates at the type's limits (or, for the
// checked forms, says it does not fit) instead of overflowing. Signed operands
// compute in std::int64_t, unsigned ones in std::uint64_t; mixing the two does
// not compile. Pure functions.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>

namespace zu {

template <class T>
concept SignedWord = std::signed_integral<T> && sizeof(T) <= sizeof(std::int64_t);
template <class T>
concept UnsignedWord = std::unsigned_integral<T> && !std::same_as<T, bool> && sizeof(T) <= sizeof(std::uint64_t);

namespace saturate_detail {
using I = std::int64_t;
using U = std::uint64_t;
inline constexpr I kMaxI = std::numeric_limits<I>::max();
inline constexpr I kMinI = std::numeric_limits<I>::min();
inline constexpr U kMaxU = std::numeric_limits<U>::max();
inline constexpr auto add = [](auto a, auto b, auto* out) { return __builtin_add_overflow(a, b, out); };
inline constexpr auto sub = [](auto a, auto b, auto* out) { return __builtin_sub_overflow(a, b, out); };
inline constexpr auto mul = [](auto a, auto b, auto* out) { return __builtin_mul_overflow(a, b, out); };

// op(a, b, &out) is true when the exact result does not fit in T.
template <class T, class Op>
constexpr std::optional<T> exact(T a, T b, Op op) noexcept {
  T out = 0;
  if (op(a, b, &out)) return std::nullopt;
  return out;
}
}  // namespace saturate_detail

template <SignedWord A, SignedWord B>
constexpr std::int64_t saturating_add(A a, B b) noexcept {
  using namespace saturate_detail;
  return exact<I>(a, b, add).value_or(b > 0 ? kMaxI : kMinI);
}
template <UnsignedWord A, UnsignedWord B>
constexpr std::uint64_t saturating_add(A a, B b) noexcept {
  using namespace saturate_detail;
  return exact<U>(a, b, add).value_or(kMaxU);
}

template <SignedWord A, SignedWord B>
constexpr std::int64_t saturating_sub(A a, B b) noexcept {
  using namespace saturate_detail;
  return exact<I>(a, b, sub).value_or(b < 0 ? kMaxI : kMinI);
}
template <UnsignedWord A, UnsignedWord B>
constexpr std::uint64_t saturating_sub(A a, B b) noexcept {
  using namespace saturate_detail;
  return exact<U>(a, b, sub).value_or(0);
}

template <SignedWord A, SignedWord B>
constexpr std::int64_t saturating_mul(A a, B b) noexcept {
  using namespace saturate_detail;
  return exact<I>(a, b, mul).value_or((a < 0) != (b < 0) ? kMinI : kMaxI);
}
template <UnsignedWord A, UnsignedWord B>
constexpr std::uint64_t saturating_mul(A a, B b) noexcept {
  using namespace saturate_detail;
  return exact<U>(a, b, mul).value_or(kMaxU);
}

template <SignedWord A>
constexpr std::int64_t saturating_inc(A a) noexcept {
  return saturating_add(a, 1);
}
template <UnsignedWord A>
constexpr std::uint64_t saturating_inc(A a) noexcept {
  return saturating_add(a, 1u);
}

// The exact result, or none when it does not fit in 64 signed bits.
template <SignedWord A, SignedWord B>
constexpr std::optional<std::int64_t> checked_add(A a, B b) noexcept {
  return saturate_detail::exact<std::int64_t>(a, b, saturate_detail::add);
}
template <SignedWord A, SignedWord B>
constexpr std::optional<std::int64_t> checked_mul(A a, B b) noexcept {
  return saturate_detail::exact<std::int64_t>(a, b, saturate_detail::mul);
}

}  // namespace zu
