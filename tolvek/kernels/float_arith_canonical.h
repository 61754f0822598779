// The canonical form of a floating-point result: every NaN becomes the one
// positive quiet NaN of its width and -0.0 becomes +0.0. x86 produces a NaN of
// its own (negative, 0xFFC00000 / 0xFFF8000000000000) for invalid operations,
// so every value an arithmetic kernel writes passes through here.
#pragma once
#include <cstdint>
#include <cstring>
#include <limits>

namespace tolvek::ops::narrow {

inline constexpr uint32_t kCanonicalNaN32 = 0x7FC00000u;
inline constexpr uint64_t kCanonicalNaN64 = 0x7FF8000000000000ull;

template <class F>
inline F canonical_nan() {
  static_assert(std::numeric_limits<F>::is_iec559);
  if constexpr (sizeof(F) == 4) return __builtin_bit_cast(F, kCanonicalNaN32);
  else return __builtin_bit_cast(F, kCanonicalNaN64);
}

// x + 0 turns -0.0 into +0.0 and leaves every other number alone; a NaN is
// then replaced outright. The addition runs unconditionally and only constants
// are selected, so the compiler can vectorise a loop of these.
template <class F>
inline F canonical(F x) {
  const F y = x + F(0);
  return y != y ? canonical_nan<F>() : y;
}

}  // namespace tolvek::ops::narrow
