// Exact arithmetic of the int8, int16 and int32 rows. Every result has the next
// wider type, so two columns never overflow and only the int64 scalar can take
// a result out of range. Every row is computed, null rows included, while a
// failure flag accumulates without branching; only when it is set are the rows
// scanned for the first failing row that is valid, which ends the kernel.
//
// Division: every computed row tests its divisor first. A zero divisor stores 0
// and is reported only for a row valid on both sides; -1 negates in the wider
// type (int8 -128 / -1 is 128), so neither traps on x86, null rows included.
#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "tolvek/kernels/arith_failure.h"
#include "tolvek/kernels/narrow_kernels.h"
#include "tolvek/kernels/narrow_loops.h"
#include "tolvek/kernels/simd_dispatch.h"

namespace tolvek::ops {

NarrowMagicDivisor::NarrowMagicDivisor(int64_t d) : divisor(d), multiplier(0), shift(0) {
  // The signed magic number of Hacker's Delight (10-1), in 64 bits: the least
  // p >= 64 for which 2^p / |d| rounded up is close enough to divide every
  // int64 exactly after one high multiplication and a shift by p - 64.
  const uint64_t two63 = uint64_t{1} << 63;
  const uint64_t ad = d < 0 ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  const uint64_t t = two63 + (static_cast<uint64_t>(d) >> 63);
  const uint64_t anc = t - 1 - t % ad;
  int p = 63;
  uint64_t q1 = two63 / anc, r1 = two63 - q1 * anc;
  uint64_t q2 = two63 / ad, r2 = two63 - q2 * ad;
  uint64_t delta = 0;
  do {
    ++p;
    q1 *= 2;
    r1 *= 2;
    if (r1 >= anc) {
      ++q1;
      r1 -= anc;
    }
    q2 *= 2;
    r2 *= 2;
    if (r2 >= ad) {
      ++q2;
      r2 -= ad;
    }
    delta = ad - r2;
  } while (q1 < delta || (q1 == delta && r1 == 0));
  const uint64_t m = q2 + 1;
  multiplier = static_cast<int64_t>(d < 0 ? 0 - m : m);
  shift = p - 64;
}

namespace {

// The wider type of each element type, its type code and its bit width.
template <class T>
struct Wide;
template <>
struct Wide<int8_t> {
  using W = int16_t;
  using U = uint32_t;  // wrapping arithmetic at least as wide as W
  static constexpr uint32_t kType = INT16;
  static constexpr uint64_t kBits = 16;
};
template <>
struct Wide<int16_t> {
  using W = int32_t;
  using U = uint32_t;
  static constexpr uint32_t kType = INT32;
  static constexpr uint64_t kBits = 32;
};
template <>
struct Wide<int32_t> {
  using W = int64_t;
  using U = uint64_t;
  static constexpr uint32_t kType = INT64;
  static constexpr uint64_t kBits = 64;
};

template <class T>
std::string width_word() {
  return "INT" + std::to_string(Wide<T>::kBits);
}

enum class Op { kAdd, kSub, kMul };

constexpr const char* op_word(Op op) {
  return op == Op::kAdd ? "addition" : op == Op::kSub ? "subtraction" : "multiplication";
}

// ---------------------------------------------------------------- two columns

template <class T, Op kOp>
NARROW_HOT __attribute__((always_inline)) inline void dense_binary_body(const T* a, const T* b,
                                                                         typename Wide<T>::W* out, uint64_t n) {
  using W = typename Wide<T>::W;
  for (uint64_t i = 0; i < n; ++i) {
    const W x = a[i], y = b[i];
    out[i] = static_cast<W>(kOp == Op::kAdd ? x + y : kOp == Op::kSub ? x - y : x * y);
  }
}
template <class T, Op kOp>
NARROW_HOT void dense_binary_portable(const T* a, const T* b, typename Wide<T>::W* out, uint64_t n) {
  dense_binary_body<T, kOp>(a, b, out, n);
}
#if NARROW_HAS_AVX2
template <class T, Op kOp>
NARROW_HOT_AVX2 void dense_binary_avx2(const T* a, const T* b, typename Wide<T>::W* out, uint64_t n) {
  dense_binary_body<T, kOp>(a, b, out, n);
}
#endif

template <class T, Op kOp>
VecResult binary(const TolvekVector& a, const TolvekVector& b, const char* mismatch) {
  using W = typename Wide<T>::W;
  if (a.length != b.length) throw std::invalid_argument(mismatch);
  const uint32_t n = a.length;
  KernelBuf<W> out = narrow::dense_values<W>(n);
  const T* ad = static_cast<const T*>(a.data);
  const T* bd = static_cast<const T*>(b.data);
  if ((a.flags & SEL_IDENTITY) && (b.flags & SEL_IDENTITY)) {
#if NARROW_HAS_AVX2
    if (kernels_use_avx2()) dense_binary_avx2<T, kOp>(ad, bd, out.get(), n);
    else
#endif
      dense_binary_portable<T, kOp>(ad, bd, out.get(), n);
  } else {
    for (uint32_t i = 0; i < n; ++i) {
      const W x = ad[a.selection[i]], y = bd[b.selection[i]];
      out[i] = static_cast<W>(kOp == Op::kAdd ? x + y : kOp == Op::kSub ? x - y : x * y);
    }
  }
  uint8_t* validity = fi_combine_validity(a.validity, b.validity, n);
  return dense_result(out.release(), validity, n, Wide<T>::kType);
}

// Division and remainder by another column. The divisor is tested on every
// row before it is used, null rows included.
template <class T, bool kMod>
VecResult divide(const TolvekVector& a, const TolvekVector& b, const char* mismatch) {
  using W = typename Wide<T>::W;
  if (a.length != b.length) throw std::invalid_argument(mismatch);
  const uint32_t n = a.length;
  KernelBuf<W> out = narrow::dense_values<W>(n);
  const T* ad = static_cast<const T*>(a.data);
  const T* bd = static_cast<const T*>(b.data);
  if (n > 0 && b.data_length == 1) {
    const int64_t d = bd[b.selection[0]];
    if (d != -1 && d != 0 && d != 1) {
      // One divisor for every row: no row can fail, and b's nulls do not matter.
      const NarrowMagicDivisor m(d);
      for (uint32_t i = 0; i < n; ++i) {
        const int64_t x = ad[a.selection[i]];
        const int64_t q = m.quotient(x);
        out[i] = static_cast<W>(kMod ? x - q * d : q);
      }
      uint8_t* validity = fi_combine_validity(a.validity, b.validity, n);
      return dense_result(out.release(), validity, n, Wide<T>::kType);
    }
  }
  bool zero = false;
  for (uint32_t i = 0; i < n; ++i) {
    const int64_t x = ad[a.selection[i]];
    const int64_t y = bd[b.selection[i]];
    int64_t r;
    if (y == 0) {
      r = 0;
      zero = true;
    } else if (y == -1) {
      r = kMod ? 0 : -x;  // in int64: the element's minimum has a positive magnitude here
    } else {
      r = kMod ? x % y : x / y;
    }
    out[i] = static_cast<W>(r);
  }
  if (zero) {
    for (uint32_t i = 0; i < n; ++i) {
      if (bd[b.selection[i]] == 0 && narrow::valid_at(a.validity, i) && narrow::valid_at(b.validity, i)) {
        if constexpr (kMod) i64c_throw<I64OvfMod>(out.release(), 0, 0, Wide<T>::kBits);
        else i64c_throw<I64OvfDiv>(out.release(), 0, 0, Wide<T>::kBits);
      }
    }
  }
  uint8_t* validity = fi_combine_validity(a.validity, b.validity, n);
  return dense_result(out.release(), validity, n, Wide<T>::kType);
}

// ---------------------------------------------------------------- with the int64 scalar

// The element values x for which x OP s lies in the wider type, as a closed
// range within T's own range; `none` when no element value qualifies.
template <class T>
struct FitRange {
  T lo = std::numeric_limits<T>::min();
  T hi = std::numeric_limits<T>::max();
  bool none = false;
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

// out[i] = x OP s reduced modulo the wider type's width (the exact result on
// every row in range); returns whether any value lies outside [lo, hi]. The
// smallest and largest values seen decide it (min and max reductions
// vectorise; a flag would not).
template <class T, Op kOp>
NARROW_HOT __attribute__((always_inline)) inline bool scalar_body(const T* d, uint64_t n, int64_t s, T lo, T hi,
                                                                   typename Wide<T>::W* out) {
  using W = typename Wide<T>::W;
  using U = typename Wide<T>::U;
  const U us = static_cast<U>(static_cast<uint64_t>(s));
  T least = std::numeric_limits<T>::max(), most = std::numeric_limits<T>::min();
  for (uint64_t i = 0; i < n; ++i) {
    const T x = d[i];
    const U ux = static_cast<U>(static_cast<W>(x));
    const U r = kOp == Op::kAdd ? ux + us : kOp == Op::kSub ? ux - us : ux * us;
    out[i] = static_cast<W>(r);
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
VecResult with_scalar(const TolvekVector& v, int64_t s) {
  using W = typename Wide<T>::W;
  const uint32_t n = v.length;
  KernelBuf<W> out = narrow::dense_values<W>(n);
  const T* d = static_cast<const T*>(v.data);
  const FitRange<T> fit = fit_range<T, kOp>(s);
  bool failed = false;
  if (v.flags & SEL_IDENTITY) {
#if NARROW_HAS_AVX2
    if (kernels_use_avx2()) failed = scalar_avx2<T, kOp>(d, n, s, fit.lo, fit.hi, out.get());
    else
#endif
      failed = scalar_portable<T, kOp>(d, n, s, fit.lo, fit.hi, out.get());
  } else {
    using U = typename Wide<T>::U;
    const U us = static_cast<U>(static_cast<uint64_t>(s));
    for (uint32_t i = 0; i < n; ++i) {
      const T x = d[v.selection[i]];
      const U ux = static_cast<U>(static_cast<W>(x));
      out[i] = static_cast<W>(kOp == Op::kAdd ? ux + us : kOp == Op::kSub ? ux - us : ux * us);
      failed |= x < fit.lo || x > fit.hi;
    }
  }
  if (failed || (fit.none && n > 0)) {
    for (uint32_t i = 0; i < n; ++i) {
      if (!narrow::valid_at(v.validity, i)) continue;
      const T x = narrow::value_at<T>(v, i);
      if (fit.none || x < fit.lo || x > fit.hi) {
        throw std::overflow_error(arith_overflow_message(width_word<T>(), op_word(kOp)));
      }
    }
  }
  KernelBuf<uint8_t> validity = narrow::copied_validity(v.validity, n);
  return dense_result(out.release(), validity.release(), n, Wide<T>::kType);
}

bool any_valid(const uint8_t* validity, uint32_t n) {
  if (validity == nullptr) return n > 0;
  const uint64_t whole = n / 8;
  for (uint64_t j = 0; j < whole; ++j)
    if (validity[j] != 0) return true;
  return (n & 7) != 0 && (validity[whole] & tail_mask(n)) != 0;
}

template <class T, bool kMod>
VecResult divide_scalar(const TolvekVector& v, int64_t s) {
  using W = typename Wide<T>::W;
  const uint32_t n = v.length;
  KernelBuf<W> out = narrow::dense_values<W>(n);
  const T* d = static_cast<const T*>(v.data);
  if (s == 0) {
    if (n > 0) std::memset(static_cast<void*>(out.get()), 0, sizeof(W) * n);
    if (any_valid(v.validity, n)) {
      if constexpr (kMod) i64c_throw<I64OvfMod>(out.release(), 0, 0, Wide<T>::kBits);
      else i64c_throw<I64OvfDiv>(out.release(), 0, 0, Wide<T>::kBits);
    }
  } else if (s == -1) {
    for (uint32_t i = 0; i < n; ++i) out[i] = kMod ? W{0} : static_cast<W>(-static_cast<int64_t>(d[v.selection[i]]));
  } else if (s == 1) {
    for (uint32_t i = 0; i < n; ++i) out[i] = kMod ? W{0} : static_cast<W>(d[v.selection[i]]);
  } else if (s >= INT32_MIN && s <= INT32_MAX) {
    const NarrowMagicDivisor m(s);
    for (uint32_t i = 0; i < n; ++i) {
      const int64_t x = d[v.selection[i]];
      const int64_t q = m.quotient(x);
      out[i] = static_cast<W>(kMod ? x - q * s : q);
    }
  } else {
    // |s| beyond 2^31: one plain division per row, which cannot trap (s is
    // neither 0 nor -1).
    for (uint32_t i = 0; i < n; ++i) {
      const int64_t x = d[v.selection[i]];
      out[i] = static_cast<W>(kMod ? x % s : x / s);
    }
  }
  KernelBuf<uint8_t> validity = narrow::copied_validity(v.validity, n);
  return dense_result(out.release(), validity.release(), n, Wide<T>::kType);
}

template <class T>
VecResult negate(const TolvekVector& v) {
  using W = typename Wide<T>::W;
  const uint32_t n = v.length;
  KernelBuf<W> out = narrow::dense_values<W>(n);
  const T* d = static_cast<const T*>(v.data);
  for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<W>(-static_cast<W>(d[v.selection[i]]));
  KernelBuf<uint8_t> validity = narrow::copied_validity(v.validity, n);
  return dense_result(out.release(), validity.release(), n, Wide<T>::kType);
}

}  // namespace

#define TOLVEK_NARROW_ARITH_DEFS(p, T)                                                                        \
  VecResult p##_add(const TolvekVector& a, const TolvekVector& b) {                                           \
    return binary<T, Op::kAdd>(a, b, "fixed_int_add: length mismatch");                                       \
  }                                                                                                           \
  VecResult p##_sub(const TolvekVector& a, const TolvekVector& b) {                                           \
    return binary<T, Op::kSub>(a, b, "fixed_int_sub: length mismatch");                                       \
  }                                                                                                           \
  VecResult p##_mul(const TolvekVector& a, const TolvekVector& b) {                                           \
    return binary<T, Op::kMul>(a, b, "fixed_int_mul: length mismatch");                                       \
  }                                                                                                           \
  VecResult p##_div(const TolvekVector& a, const TolvekVector& b) {                                           \
    return divide<T, false>(a, b, "fixed_int_div: length mismatch");                                          \
  }                                                                                                           \
  VecResult p##_mod(const TolvekVector& a, const TolvekVector& b) {                                           \
    return divide<T, true>(a, b, "fixed_int_mod: length mismatch");                                           \
  }                                                                                                           \
  VecResult p##_add_scalar(const TolvekVector& v, int64_t s) { return with_scalar<T, Op::kAdd>(v, s); }       \
  VecResult p##_sub_scalar(const TolvekVector& v, int64_t s) { return with_scalar<T, Op::kSub>(v, s); }       \
  VecResult p##_mul_scalar(const TolvekVector& v, int64_t s) { return with_scalar<T, Op::kMul>(v, s); }       \
  VecResult p##_div_scalar(const TolvekVector& v, int64_t s) { return divide_scalar<T, false>(v, s); }        \
  VecResult p##_mod_scalar(const TolvekVector& v, int64_t s) { return divide_scalar<T, true>(v, s); }         \
  VecResult p##_neg(const TolvekVector& v) { return negate<T>(v); }

TOLVEK_NARROW_ARITH_DEFS(i8, int8_t)
TOLVEK_NARROW_ARITH_DEFS(i16, int16_t)
TOLVEK_NARROW_ARITH_DEFS(i32, int32_t)
#undef TOLVEK_NARROW_ARITH_DEFS

}  // namespace tolvek::ops
