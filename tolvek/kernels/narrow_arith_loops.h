// The element loops of the 8-, 16- and 32-bit integer arithmetic, signed and
// unsigned alike: each row's result in the next wider type, stored modulo its
// width, and what the kernel needs to know of the rows that do not fit.
// Each loop is written once and compiled twice (portable and AVX2), but for
// the division by one divisor, whose AVX2 lanes are written out; the families
// keep their own rules for what fails and how it is reported.
#pragma once
#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "tolvek/core/types.h"
#include "tolvek/kernels/magic_divisor.h"
#include "tolvek/kernels/narrow_loops.h"
#include "tolvek/kernels/simd_dispatch.h"

#if NARROW_HAS_AVX2
#include <immintrin.h>
#endif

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

// ---------------------------------------------------------------- negation

// out[i] = -a[i] in the wider type, where it always fits (int8 -128 gives 128).
template <class T>
NARROW_HOT __attribute__((always_inline)) inline void negate_body(const T* a, typename Wide<T>::W* out, uint64_t n) {
  using W = typename Wide<T>::W;
  for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<W>(-static_cast<W>(a[i]));
}
template <class T>
NARROW_HOT void negate_portable(const T* a, typename Wide<T>::W* out, uint64_t n) {
  negate_body<T>(a, out, n);
}
#if NARROW_HAS_AVX2
template <class T>
NARROW_HOT_AVX2 void negate_avx2(const T* a, typename Wide<T>::W* out, uint64_t n) {
  negate_body<T>(a, out, n);
}
#endif
template <class T>
void dense_negate(const T* a, typename Wide<T>::W* out, uint64_t n) {
#if NARROW_HAS_AVX2
  if (kernels_use_avx2()) return negate_avx2<T>(a, out, n);
#endif
  negate_portable<T>(a, out, n);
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

// ---------------------------------------------------------------- division of two columns

// out[i] = a[i] / b[i] truncated, or (kMod) the remainder, for elements of 16
// bits or less (and int32), through floating-point division: with |x| below
// 2^24 (float) or 2^53 (double) the rounded quotient x / y never crosses the
// integer next to the exact one, which lies 1 / |y| away, so truncating it
// gives exactly the integer quotient. A zero divisor stores 0 and -1 negates
// in the wider type (the element's minimum has a positive magnitude there);
// both divide by 1 instead, so no lane traps or leaves its range. Returns
// whether any divisor is 0. Written without branches, so it vectorises.
template <class T, bool kMod>
NARROW_HOT __attribute__((always_inline)) inline bool divide_columns_body(const T* a, const T* b,
                                                                           typename Wide<T>::W* out, uint64_t n) {
  static_assert(sizeof(T) <= 2 || std::is_same_v<T, int32_t>);
  using W = typename Wide<T>::W;
  using F = std::conditional_t<sizeof(T) <= 2, float, double>;
  int32_t zero = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const int32_t x = a[i], y = b[i];
    const int32_t is_zero = -static_cast<int32_t>(y == 0);
    const int32_t is_minus_one = -static_cast<int32_t>(y == -1);
    const int32_t special = is_zero | is_minus_one;
    zero |= is_zero;
    const int32_t safe = (y & ~special) | (1 & special);
    const int32_t q = static_cast<int32_t>(static_cast<F>(x) / static_cast<F>(safe));
    const W wspecial = static_cast<W>(special);
    if constexpr (kMod) {
      const uint32_t r = static_cast<uint32_t>(x) - static_cast<uint32_t>(q) * static_cast<uint32_t>(safe);
      out[i] = static_cast<W>(static_cast<W>(static_cast<int32_t>(r)) & ~wspecial);
    } else {
      const W negated = static_cast<W>(W{0} - static_cast<W>(x));
      out[i] = static_cast<W>((static_cast<W>(q) & ~wspecial) | (negated & static_cast<W>(is_minus_one)));
    }
  }
  return zero != 0;
}
template <class T, bool kMod>
NARROW_HOT bool divide_columns_portable(const T* a, const T* b, typename Wide<T>::W* out, uint64_t n) {
  return divide_columns_body<T, kMod>(a, b, out, n);
}
#if NARROW_HAS_AVX2
template <class T, bool kMod>
NARROW_HOT_AVX2 bool divide_columns_avx2(const T* a, const T* b, typename Wide<T>::W* out, uint64_t n) {
  return divide_columns_body<T, kMod>(a, b, out, n);
}
#endif
#if NARROW_HAS_AVX2
// The loop above for 8-bit elements, written out: sixteen rows a step in
// 16-bit lanes, where every quotient, remainder and negated element fits, and
// two float divisions of eight lanes each, as the loop does row by row (the
// compiler's own vectorisation of it spills and shuffles more than it divides).
template <class T, bool kMod>
NARROW_HOT_AVX2 bool divide_columns8_avx2(const T* a, const T* b, typename Wide<T>::W* out, uint64_t n) {
  static_assert(sizeof(T) == 1);
  constexpr bool kSigned = std::is_signed_v<T>;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi16(1);
  __m256i zeros = zero;
  uint64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i a8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i b8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const __m256i x = kSigned ? _mm256_cvtepi8_epi16(a8) : _mm256_cvtepu8_epi16(a8);
    const __m256i y = kSigned ? _mm256_cvtepi8_epi16(b8) : _mm256_cvtepu8_epi16(b8);
    const __m256i is_zero = _mm256_cmpeq_epi16(y, zero);
    const __m256i is_minus_one = kSigned ? _mm256_cmpeq_epi16(y, _mm256_set1_epi16(-1)) : zero;
    const __m256i special = _mm256_or_si256(is_zero, is_minus_one);
    zeros = _mm256_or_si256(zeros, is_zero);
    const __m256i safe = _mm256_blendv_epi8(y, one, special);
    const __m256 x_lo = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(x)));
    const __m256 x_hi = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_extracti128_si256(x, 1)));
    const __m256 y_lo = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(safe)));
    const __m256 y_hi = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_extracti128_si256(safe, 1)));
    const __m256i q_lo = _mm256_cvttps_epi32(_mm256_div_ps(x_lo, y_lo));
    const __m256i q_hi = _mm256_cvttps_epi32(_mm256_div_ps(x_hi, y_hi));
    // The pack works within each 128-bit half; the permute puts rows back in order.
    const __m256i q = _mm256_permute4x64_epi64(_mm256_packs_epi32(q_lo, q_hi), 0xD8);
    __m256i r;
    if constexpr (kMod) {
      r = _mm256_andnot_si256(special, _mm256_sub_epi16(x, _mm256_mullo_epi16(q, safe)));
    } else {
      r = _mm256_or_si256(_mm256_andnot_si256(special, q), _mm256_and_si256(is_minus_one, _mm256_sub_epi16(zero, x)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), r);
  }
  bool any_zero = _mm256_testz_si256(zeros, zeros) == 0;
  if (i < n) any_zero |= divide_columns_body<T, kMod>(a + i, b + i, out + i, n - i);
  return any_zero;
}
#endif

template <class T, bool kMod>
bool dense_divide_columns(const T* a, const T* b, typename Wide<T>::W* out, uint64_t n) {
#if NARROW_HAS_AVX2
  if (kernels_use_avx2()) {
    if constexpr (sizeof(T) == 1) return divide_columns8_avx2<T, kMod>(a, b, out, n);
    return divide_columns_avx2<T, kMod>(a, b, out, n);
  }
#endif
  return divide_columns_portable<T, kMod>(a, b, out, n);
}

// ---------------------------------------------------------------- division by one divisor

// x / divisor truncated, or (kMod) the remainder x - q * divisor, by the
// magic number; divisor is a 32-bit value other than -1, 0 and 1, so no
// quotient or remainder leaves 32 bits.
template <bool kMod>
inline int32_t divided(const MagicDivisor32& m, int32_t divisor, int32_t x) {
  const int32_t q = m.quotient(x);
  if constexpr (!kMod) return q;
  return static_cast<int32_t>(static_cast<uint32_t>(x) - static_cast<uint32_t>(q) * static_cast<uint32_t>(divisor));
}

// x / magnitude, or (kMod) the remainder, which is never negative.
template <bool kMod>
inline uint32_t udivided(const UnsignedMagicDivisor32& m, uint32_t magnitude, uint32_t x) {
  const uint32_t q = m.quotient(x);
  return kMod ? x - q * magnitude : q;
}

// The unsigned row's result for a quotient or remainder r: the quotient is
// negated (modulo the result width) when kNegate, the divisor being negative.
template <class W, bool kMod, bool kNegate>
inline W udivided_result(uint32_t r) {
  return !kMod && kNegate ? static_cast<W>(W{0} - static_cast<W>(r)) : static_cast<W>(r);
}

// Signed rows: out[i] = divided(d[i]).
template <class T, bool kMod>
NARROW_HOT __attribute__((always_inline)) inline void divide_body(const T* d, uint64_t n, MagicDivisor32 m,
                                                                   int32_t divisor, typename Wide<T>::W* out) {
  using W = typename Wide<T>::W;
  for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<W>(divided<kMod>(m, divisor, d[i]));
}

// Unsigned rows: out[i] = udivided_result(udivided(d[i])). Returns whether any
// negated quotient is not 0: the result below zero that the caller reports.
template <class T, bool kMod, bool kNegate>
NARROW_HOT __attribute__((always_inline)) inline bool udivide_body(const T* d, uint64_t n, UnsignedMagicDivisor32 m,
                                                                    uint32_t magnitude, typename Wide<T>::W* out) {
  using W = typename Wide<T>::W;
  uint32_t most = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t r = udivided<kMod>(m, magnitude, d[i]);
    out[i] = udivided_result<W, kMod, kNegate>(r);
    most = r > most ? r : most;
  }
  return !kMod && kNegate && most != 0;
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
// Eight lanes at a time in 32 bits. The compiler vectorises the loops above
// poorly (the high half of a 32-bit product needs the even and odd lanes
// multiplied apart), so these are written out.

// Eight elements widened to 32-bit lanes.
template <class T>
__attribute__((target("avx2"))) inline __m256i load8(const T* p) {
  if constexpr (sizeof(T) == 1) {
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return std::is_signed_v<T> ? _mm256_cvtepi8_epi32(b) : _mm256_cvtepu8_epi32(b);
  } else if constexpr (sizeof(T) == 2) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return std::is_signed_v<T> ? _mm256_cvtepi16_epi32(w) : _mm256_cvtepu16_epi32(w);
  } else {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
}

// Eight 32-bit lanes stored as the wider type: each lane holds the value
// (16-bit results: in range for their type; 64-bit: sign- or zero-extended).
template <class W>
__attribute__((target("avx2"))) inline void store8(W* p, __m256i v) {
  if constexpr (sizeof(W) == 2) {
    const __m256i packed = std::is_signed_v<W> ? _mm256_packs_epi32(v, v) : _mm256_packus_epi32(v, v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08)));
  } else if constexpr (sizeof(W) == 4) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
  } else {
    const __m128i lo = _mm256_castsi256_si128(v), hi = _mm256_extracti128_si256(v, 1);
    const __m256i a = std::is_signed_v<W> ? _mm256_cvtepi32_epi64(lo) : _mm256_cvtepu32_epi64(lo);
    const __m256i b = std::is_signed_v<W> ? _mm256_cvtepi32_epi64(hi) : _mm256_cvtepu32_epi64(hi);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 4), b);
  }
}

// The high 32 bits of each lane's product with m (m_odd: m shifted down a
// lane, for the odd lanes).
template <bool kSigned>
__attribute__((target("avx2"))) inline __m256i mulhi8(__m256i x, __m256i m, __m256i m_odd) {
  const __m256i even = kSigned ? _mm256_mul_epi32(x, m) : _mm256_mul_epu32(x, m);
  const __m256i x_odd = _mm256_srli_epi64(x, 32);
  const __m256i odd = kSigned ? _mm256_mul_epi32(x_odd, m_odd) : _mm256_mul_epu32(x_odd, m_odd);
  return _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
}

template <class T, bool kMod>
NARROW_HOT_AVX2 void divide_avx2(const T* d, uint64_t n, MagicDivisor32 m, int32_t divisor, typename Wide<T>::W* out) {
  const __m256i mul = _mm256_set1_epi32(m.multiplier);
  const __m256i mul_odd = _mm256_srli_epi64(mul, 32);
  const __m256i add_mask = _mm256_set1_epi32(m.add_mask), negate_mask = _mm256_set1_epi32(m.negate_mask);
  const __m128i shift = _mm_cvtsi32_si128(m.shift);
  const __m256i dv = _mm256_set1_epi32(divisor);
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i x = load8(d + i);
    const __m256i term =
        _mm256_and_si256(_mm256_sub_epi32(_mm256_xor_si256(x, negate_mask), negate_mask), add_mask);
    const __m256i h = _mm256_sra_epi32(_mm256_add_epi32(mulhi8<true>(x, mul, mul_odd), term), shift);
    const __m256i q = _mm256_add_epi32(h, _mm256_srli_epi32(h, 31));
    store8(out + i, kMod ? _mm256_sub_epi32(x, _mm256_mullo_epi32(q, dv)) : q);
  }
  divide_body<T, kMod>(d + i, n - i, m, divisor, out + i);
}

template <class T, bool kMod, bool kNegate>
NARROW_HOT_AVX2 bool udivide_avx2(const T* d, uint64_t n, UnsignedMagicDivisor32 m, uint32_t magnitude,
                                  typename Wide<T>::W* out) {
  using W = typename Wide<T>::W;
  const __m256i mul = _mm256_set1_epi32(static_cast<int32_t>(m.multiplier));
  const __m256i mul_odd = _mm256_srli_epi64(mul, 32);
  const __m128i shift1 = _mm_cvtsi32_si128(m.shift1), shift2 = _mm_cvtsi32_si128(m.shift2);
  const __m256i dv = _mm256_set1_epi32(static_cast<int32_t>(magnitude));
  __m256i any = _mm256_setzero_si256();
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i x = load8(d + i);
    const __m256i t = mulhi8<false>(x, mul, mul_odd);
    const __m256i q = _mm256_srl_epi32(_mm256_add_epi32(t, _mm256_srl_epi32(_mm256_sub_epi32(x, t), shift1)), shift2);
    if constexpr (kMod) {
      store8(out + i, _mm256_sub_epi32(x, _mm256_mullo_epi32(q, dv)));
    } else if constexpr (!kNegate) {
      store8(out + i, q);
    } else {
      any = _mm256_or_si256(any, q);
      if constexpr (sizeof(W) == 8) {
        // 0 - q in 64 bits: q may reach 2^32 - 1.
        const __m256i zero = _mm256_setzero_si256();
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            _mm256_sub_epi64(zero, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(q))));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 4),
                            _mm256_sub_epi64(zero, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(q, 1))));
      } else if constexpr (sizeof(W) == 4) {
        store8(out + i, _mm256_sub_epi32(_mm256_setzero_si256(), q));
      } else {
        store8(out + i, _mm256_and_si256(_mm256_sub_epi32(_mm256_setzero_si256(), q), _mm256_set1_epi32(0xFFFF)));
      }
    }
  }
  const bool negative = udivide_body<T, kMod, kNegate>(d + i, n - i, m, magnitude, out + i);
  return negative || (kNegate && !kMod && !_mm256_testz_si256(any, any));
}

// The 8- and 16-bit rows by a divisor of 16 bits: sixteen values in 16-bit
// lanes, whose multiply-high instructions need no even and odd split.
template <class T>
__attribute__((target("avx2"))) inline __m256i load16(const T* p) {
  if constexpr (sizeof(T) == 1) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return std::is_signed_v<T> ? _mm256_cvtepi8_epi16(b) : _mm256_cvtepu8_epi16(b);
  } else {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
}

// Sixteen 16-bit lanes stored as the wider type (16 bits: as they are; 32
// bits: sign- or zero-extended).
template <class W>
__attribute__((target("avx2"))) inline void store16(W* p, __m256i v) {
  if constexpr (sizeof(W) == 2) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
  } else {
    const __m128i lo = _mm256_castsi256_si128(v), hi = _mm256_extracti128_si256(v, 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p),
                        std::is_signed_v<W> ? _mm256_cvtepi16_epi32(lo) : _mm256_cvtepu16_epi32(lo));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 8),
                        std::is_signed_v<W> ? _mm256_cvtepi16_epi32(hi) : _mm256_cvtepu16_epi32(hi));
  }
}

template <class T, bool kMod>
NARROW_HOT_AVX2 void divide16_avx2(const T* d, uint64_t n, MagicDivisor16 m16, MagicDivisor32 m, int32_t divisor,
                                   typename Wide<T>::W* out) {
  const __m256i mul = _mm256_set1_epi16(m16.multiplier);
  const __m256i add_mask = _mm256_set1_epi16(m16.add_mask), negate_mask = _mm256_set1_epi16(m16.negate_mask);
  const __m128i shift = _mm_cvtsi32_si128(m16.shift);
  const __m256i dv = _mm256_set1_epi16(static_cast<int16_t>(divisor));
  uint64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i x = load16(d + i);
    const __m256i term =
        _mm256_and_si256(_mm256_sub_epi16(_mm256_xor_si256(x, negate_mask), negate_mask), add_mask);
    const __m256i h = _mm256_sra_epi16(_mm256_add_epi16(_mm256_mulhi_epi16(x, mul), term), shift);
    const __m256i q = _mm256_add_epi16(h, _mm256_srli_epi16(h, 15));
    store16(out + i, kMod ? _mm256_sub_epi16(x, _mm256_mullo_epi16(q, dv)) : q);
  }
  divide_body<T, kMod>(d + i, n - i, m, divisor, out + i);
}

template <class T, bool kMod, bool kNegate>
NARROW_HOT_AVX2 bool udivide16_avx2(const T* d, uint64_t n, UnsignedMagicDivisor16 m16, UnsignedMagicDivisor32 m,
                                    uint32_t magnitude, typename Wide<T>::W* out) {
  using W = typename Wide<T>::W;
  const __m256i mul = _mm256_set1_epi16(static_cast<int16_t>(m16.multiplier));
  const __m128i shift1 = _mm_cvtsi32_si128(m16.shift1), shift2 = _mm_cvtsi32_si128(m16.shift2);
  const __m256i dv = _mm256_set1_epi16(static_cast<int16_t>(magnitude));
  __m256i any = _mm256_setzero_si256();
  uint64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i x = load16(d + i);
    const __m256i t = _mm256_mulhi_epu16(x, mul);
    const __m256i q = _mm256_srl_epi16(_mm256_add_epi16(t, _mm256_srl_epi16(_mm256_sub_epi16(x, t), shift1)), shift2);
    if constexpr (kMod) {
      store16(out + i, _mm256_sub_epi16(x, _mm256_mullo_epi16(q, dv)));
    } else if constexpr (!kNegate) {
      store16(out + i, q);
    } else if constexpr (sizeof(W) == 2) {
      any = _mm256_or_si256(any, q);
      store16(out + i, _mm256_sub_epi16(_mm256_setzero_si256(), q));
    } else {
      // 0 - q in 32 bits.
      any = _mm256_or_si256(any, q);
      const __m256i zero = _mm256_setzero_si256();
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                          _mm256_sub_epi32(zero, _mm256_cvtepu16_epi32(_mm256_castsi256_si128(q))));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 8),
                          _mm256_sub_epi32(zero, _mm256_cvtepu16_epi32(_mm256_extracti128_si256(q, 1))));
    }
  }
  const bool negative = udivide_body<T, kMod, kNegate>(d + i, n - i, m, magnitude, out + i);
  return negative || (kNegate && !kMod && !_mm256_testz_si256(any, any));
}
#endif

template <class T, bool kMod>
void dense_divide(const T* d, uint64_t n, int32_t divisor, typename Wide<T>::W* out) {
  const MagicDivisor32 m(divisor);
#if NARROW_HAS_AVX2
  if (kernels_use_avx2()) {
    if constexpr (sizeof(T) <= 2) {
      if (divisor >= -32767 && divisor <= 32767) {
        return divide16_avx2<T, kMod>(d, n, MagicDivisor16(static_cast<int16_t>(divisor)), m, divisor, out);
      }
    }
    return divide_avx2<T, kMod>(d, n, m, divisor, out);
  }
#endif
  divide_portable<T, kMod>(d, n, m, divisor, out);
}
template <class T, bool kMod, bool kNegate>
bool dense_udivide(const T* d, uint64_t n, uint32_t magnitude, typename Wide<T>::W* out) {
  const UnsignedMagicDivisor32 m(magnitude);
#if NARROW_HAS_AVX2
  if (kernels_use_avx2()) {
    if constexpr (sizeof(T) <= 2) {
      if (magnitude <= UINT16_MAX) {
        const UnsignedMagicDivisor16 m16(static_cast<uint16_t>(magnitude));
        return udivide16_avx2<T, kMod, kNegate>(d, n, m16, m, magnitude, out);
      }
    }
    return udivide_avx2<T, kMod, kNegate>(d, n, m, magnitude, out);
  }
#endif
  return udivide_portable<T, kMod, kNegate>(d, n, m, magnitude, out);
}

}  // namespace tolvek::ops::narrow
