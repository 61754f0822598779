// The element loops of the 8-, 16- and 32-bit integer arithmetic, signed and
// unsigned alike: each row's result in the next wider type, stored modulo its
// width, and what the kernel needs to know of the rows that do not fit.
// Each loop is written once and compiled twice (portable and AVX2); the
// families keep their own rules for what fails and how it is reported.
#pragma once
#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "tolvek/core/types.h"
#include "tolvek/kernels/magic_divisor.h"
#include "tolvek/kernels/narrow_loops.h"
#include "tolvek/kernels/simd_dispatch.h"

namespace tolvek::ops::narrow {

// The wider type of each element type, its type code and its bit width. U is
// a wrapping type at least as wide as W; S a signed type that holds the exact
// difference of two elements.
template <class T>
struct Wide;
template <>
struct Wide<int8_t> {
  using W = int16_t;
  using U = uint32_t;
  using S = int32_t;
  static constexpr uint32_t kType = INT16;
  static constexpr uint64_t kBits = 16;
};
template <>
struct Wide<int16_t> {
  using W = int32_t;
  using U = uint32_t;
  using S = int32_t;
  static constexpr uint32_t kType = INT32;
  static constexpr uint64_t kBits = 32;
};
template <>
struct Wide<int32_t> {
  using W = int64_t;
  using U = uint64_t;
  using S = int64_t;
  static constexpr uint32_t kType = INT64;
  static constexpr uint64_t kBits = 64;
};
template <>
struct Wide<uint8_t> {
  using W = uint16_t;
  using U = uint32_t;
  using S = int32_t;
  static constexpr uint32_t kType = UINT16;
  static constexpr uint64_t kBits = 16;
};
template <>
struct Wide<uint16_t> {
  using W = uint32_t;
  using U = uint32_t;
  using S = int32_t;
  static constexpr uint32_t kType = UINT32;
  static constexpr uint64_t kBits = 32;
};
template <>
struct Wide<uint32_t> {
  using W = uint64_t;
  using U = uint64_t;
  using S = int64_t;
  static constexpr uint32_t kType = UINT64;
  static constexpr uint64_t kBits = 64;
};

enum class Op { kAdd, kSub, kMul };

// ---------------------------------------------------------------- two columns

// out[i] = a[i] OP b[i] in the wider type. Two columns never leave a signed
// wider type; an unsigned difference can fall below zero, which the return
// value reports (the smallest exact difference is tracked: a min reduction
// vectorises where a flag would not). Always false for other operations.
template <class T, Op kOp>
NARROW_HOT __attribute__((always_inline)) inline bool binary_body(const T* a, const T* b, typename Wide<T>::W* out,
                                                                   uint64_t n) {
  using W = typename Wide<T>::W;
  using S = typename Wide<T>::S;
  if constexpr (kOp == Op::kSub && std::is_unsigned_v<T>) {
    S least = 0;
    for (uint64_t i = 0; i < n; ++i) {
      const S d = static_cast<S>(static_cast<S>(a[i]) - static_cast<S>(b[i]));
      out[i] = static_cast<W>(d);
      least = d < least ? d : least;
    }
    return least < 0;
  } else {
    for (uint64_t i = 0; i < n; ++i) {
      const W x = a[i], y = b[i];
      out[i] = static_cast<W>(kOp == Op::kAdd ? x + y : kOp == Op::kSub ? x - y : x * y);
    }
    return false;
  }
}
template <class T, Op kOp>
NARROW_HOT bool binary_portable(const T* a, const T* b, typename Wide<T>::W* out, uint64_t n) {
  return binary_body<T, kOp>(a, b, out, n);
}
#if NARROW_HAS_AVX2
template <class T, Op kOp>
NARROW_HOT_AVX2 bool binary_avx2(const T* a, const T* b, typename Wide<T>::W* out, uint64_t n) {
  return binary_body<T, kOp>(a, b, out, n);
}
#endif
template <class T, Op kOp>
bool dense_binary(const T* a, const T* b, typename Wide<T>::W* out, uint64_t n) {
#if NARROW_HAS_AVX2
  if (kernels_use_avx2()) return binary_avx2<T, kOp>(a, b, out, n);
#endif
  return binary_portable<T, kOp>(a, b, out, n);
}

// ---------------------------------------------------------------- with the int64 scalar

// The element values x for which x OP s lies in the wider type, as a closed
// range within T's own range; `none` when no element value qualifies.
template <class T>
struct FitRange {
  T lo = std::numeric_limits<T>::min();
  T hi = std::numeric_limits<T>::max();
  bool none = false;
  bool fits(T x) const { return !none && x >= lo && x <= hi; }
};

inline __int128 floor_div(__int128 x, __int128 y) {
  __int128 q = x / y;
  if ((x % y != 0) && ((x < 0) != (y < 0))) --q;
  return q;
}
inline __int128 ceil_div(__int128 x, __int128 y) {
  __int128 q = x / y;
  if ((x % y != 0) && ((x < 0) == (y < 0))) ++q;
  return q;
}

template <class T, Op kOp>
FitRange<T> fit_range(int64_t s) {
  using W = typename Wide<T>::W;
  const __int128 wmin = std::numeric_limits<W>::min(), wmax = std::numeric_limits<W>::max();
  __int128 lo = 0, hi = 0;
  if constexpr (kOp == Op::kAdd) {
    lo = wmin - s;
    hi = wmax - s;
  } else if constexpr (kOp == Op::kSub) {
    lo = wmin + s;
    hi = wmax + s;
  } else {
    if (s == 0) return FitRange<T>{};
    if (s > 0) {
      lo = ceil_div(wmin, s);
      hi = floor_div(wmax, s);
    } else {
      lo = ceil_div(wmax, s);
      hi = floor_div(wmin, s);
    }
  }
  const __int128 tmin = std::numeric_limits<T>::min(), tmax = std::numeric_limits<T>::max();
  FitRange<T> r;
  lo = std::max(lo, tmin);
  hi = std::min(hi, tmax);
  if (lo > hi) {
    r.none = true;
    return r;
  }
  r.lo = static_cast<T>(lo);
  r.hi = static_cast<T>(hi);
  return r;
}

// x OP s reduced modulo the wider type's width: the exact result on every row
// in range.
template <class T, Op kOp>
inline typename Wide<T>::W with_scalar_value(T x, typename Wide<T>::U us) {
  using W = typename Wide<T>::W;
  using U = typename Wide<T>::U;
  const U ux = static_cast<U>(static_cast<W>(x));
  return static_cast<W>(kOp == Op::kAdd ? ux + us : kOp == Op::kSub ? ux - us : ux * us);
}

// out[i] = d[i] OP s (with_scalar_value); returns whether any value lies
// outside [lo, hi]. The smallest and largest values seen decide it.
template <class T, Op kOp>
NARROW_HOT __attribute__((always_inline)) inline bool scalar_body(const T* d, uint64_t n, int64_t s, T lo, T hi,
                                                                   typename Wide<T>::W* out) {
  using U = typename Wide<T>::U;
  const U us = static_cast<U>(static_cast<uint64_t>(s));
  T least = std::numeric_limits<T>::max(), most = std::numeric_limits<T>::min();
  for (uint64_t i = 0; i < n; ++i) {
    const T x = d[i];
    out[i] = with_scalar_value<T, kOp>(x, us);
    least = x < least ? x : least;
    most = x > most ? x : most;
  }
  return n > 0 && (least < lo || most > hi);
}
template <class T, Op kOp>
NARROW_HOT bool scalar_portable(const T* d, uint64_t n, int64_t s, T lo, T hi, typename Wide<T>::W* out) {
  return scalar_body<T, kOp>(d, n, s, lo, hi, out);
}
#if NARROW_HAS_AVX2
template <class T, Op kOp>
NARROW_HOT_AVX2 bool scalar_avx2(const T* d, uint64_t n, int64_t s, T lo, T hi, typename Wide<T>::W* out) {
  return scalar_body<T, kOp>(d, n, s, lo, hi, out);
}
#endif
template <class T, Op kOp>
bool dense_with_scalar(const T* d, uint64_t n, int64_t s, const FitRange<T>& fit, typename Wide<T>::W* out) {
#if NARROW_HAS_AVX2
  if (kernels_use_avx2()) return scalar_avx2<T, kOp>(d, n, s, fit.lo, fit.hi, out);
#endif
  return scalar_portable<T, kOp>(d, n, s, fit.lo, fit.hi, out);
}

// ---------------------------------------------------------------- division by one divisor

// Signed rows: out[i] = d[i] / divisor truncated, or (kMod) the remainder
// d[i] - q * divisor, by the magic number; divisor is a 32-bit value other
// than -1, 0 and 1, so no quotient or remainder leaves 32 bits.
template <class T, bool kMod>
NARROW_HOT __attribute__((always_inline)) inline void divide_body(const T* d, uint64_t n, MagicDivisor32 m,
                                                                   int32_t divisor, typename Wide<T>::W* out) {
  using W = typename Wide<T>::W;
  for (uint64_t i = 0; i < n; ++i) {
    const int32_t x = d[i];
    const int32_t q = m.quotient(x);
    const int32_t r = static_cast<int32_t>(static_cast<uint32_t>(x) - static_cast<uint32_t>(q) * static_cast<uint32_t>(divisor));
    out[i] = static_cast<W>(kMod ? r : q);
  }
}

// Unsigned rows: the quotient of d[i] by the magnitude of a divisor of 32
// bits or less, negated (modulo the result width) when kNegate; or (kMod) the
// remainder, which is never negative. Returns whether any negated quotient is
// not 0: the result below zero that the caller reports.
template <class T, bool kMod, bool kNegate>
NARROW_HOT __attribute__((always_inline)) inline bool udivide_body(const T* d, uint64_t n, UnsignedMagicDivisor32 m,
                                                                    uint32_t magnitude, typename Wide<T>::W* out) {
  using W = typename Wide<T>::W;
  uint32_t most = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t x = d[i];
    const uint32_t q = m.quotient(x);
    if constexpr (kMod) {
      out[i] = static_cast<W>(x - q * magnitude);
    } else {
      out[i] = kNegate ? static_cast<W>(W{0} - static_cast<W>(q)) : static_cast<W>(q);
      most = q > most ? q : most;
    }
  }
  return kNegate && most != 0;
}

template <class T, bool kMod>
NARROW_HOT void divide_portable(const T* d, uint64_t n, MagicDivisor32 m, int32_t divisor, typename Wide<T>::W* out) {
  divide_body<T, kMod>(d, n, m, divisor, out);
}
template <class T, bool kMod, bool kNegate>
NARROW_HOT bool udivide_portable(const T* d, uint64_t n, UnsignedMagicDivisor32 m, uint32_t magnitude,
                                 typename Wide<T>::W* out) {
  return udivide_body<T, kMod, kNegate>(d, n, m, magnitude, out);
}
#if NARROW_HAS_AVX2
template <class T, bool kMod>
NARROW_HOT_AVX2 void divide_avx2(const T* d, uint64_t n, MagicDivisor32 m, int32_t divisor, typename Wide<T>::W* out) {
  divide_body<T, kMod>(d, n, m, divisor, out);
}
template <class T, bool kMod, bool kNegate>
NARROW_HOT_AVX2 bool udivide_avx2(const T* d, uint64_t n, UnsignedMagicDivisor32 m, uint32_t magnitude,
                                  typename Wide<T>::W* out) {
  return udivide_body<T, kMod, kNegate>(d, n, m, magnitude, out);
}
#endif

template <class T, bool kMod>
void dense_divide(const T* d, uint64_t n, int32_t divisor, typename Wide<T>::W* out) {
  const MagicDivisor32 m(divisor);
#if NARROW_HAS_AVX2
  if (kernels_use_avx2()) return divide_avx2<T, kMod>(d, n, m, divisor, out);
#endif
  divide_portable<T, kMod>(d, n, m, divisor, out);
}
template <class T, bool kMod, bool kNegate>
bool dense_udivide(const T* d, uint64_t n, uint32_t magnitude, typename Wide<T>::W* out) {
  const UnsignedMagicDivisor32 m(magnitude);
#if NARROW_HAS_AVX2
  if (kernels_use_avx2()) return udivide_avx2<T, kMod, kNegate>(d, n, m, magnitude, out);
#endif
  return udivide_portable<T, kMod, kNegate>(d, n, m, magnitude, out);
}

}  // namespace tolvek::ops::narrow
