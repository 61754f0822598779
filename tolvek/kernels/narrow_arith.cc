// Exact arithmetic of the int8, int16 and int32 rows. Every result has the next
// wider type, so two columns never overflow and only the int64 scalar can take
// a result out of range. Every row is computed, null rows included, while a
// failure flag accumulates without branching; only when it is set are the rows
// scanned for the first failing row that is valid, which ends the kernel.
//
// Division: every computed row tests its divisor first. A zero divisor stores 0
// and is reported only for a row valid on both sides; -1 negates in the wider
// type (int8 -128 / -1 is 128), so neither traps on x86, null rows included.
// The element loops live in narrow_arith_loops.h, shared with the unsigned rows.
#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "tolvek/kernels/arith_failure.h"
#include "tolvek/kernels/narrow_arith_loops.h"
#include "tolvek/kernels/narrow_kernels.h"
#include "tolvek/kernels/narrow_loops.h"

namespace tolvek::ops {

namespace {

using narrow::FitRange;
using narrow::Op;
using narrow::Wide;

template <class T>
std::string width_word() {
  return "INT" + std::to_string(Wide<T>::kBits);
}

constexpr const char* op_word(Op op) {
  return op == Op::kAdd ? "addition" : op == Op::kSub ? "subtraction" : "multiplication";
}

// ---------------------------------------------------------------- two columns

template <class T, Op kOp>
VecResult binary(const TolvekVector& a, const TolvekVector& b, const char* mismatch) {
  using W = typename Wide<T>::W;
  if (a.length != b.length) throw std::invalid_argument(mismatch);
  const uint32_t n = a.length;
  KernelBuf<W> out = narrow::dense_values<W>(n);
  const T* ad = static_cast<const T*>(a.data);
  const T* bd = static_cast<const T*>(b.data);
  if ((a.flags & SEL_IDENTITY) && (b.flags & SEL_IDENTITY)) {
    narrow::dense_binary<T, kOp>(ad, bd, out.get(), n);
  } else {
    for (uint32_t i = 0; i < n; ++i) {
      const W x = ad[a.selection[i]], y = bd[b.selection[i]];
      out[i] = static_cast<W>(kOp == Op::kAdd ? x + y : kOp == Op::kSub ? x - y : x * y);
    }
  }
  uint8_t* validity = fi_combine_validity(a.validity, b.validity, n);
  return dense_result(out.release(), validity, n, Wide<T>::kType);
}

// Every row of v divided by one 32-bit divisor other than -1, 0 and 1 (or its
// remainder), by the magic number: in place and vectorised when v is dense.
template <class T, bool kMod>
void by_divisor(const TolvekVector& v, int32_t divisor, typename Wide<T>::W* out) {
  using W = typename Wide<T>::W;
  const T* d = static_cast<const T*>(v.data);
  if (v.flags & SEL_IDENTITY) return narrow::dense_divide<T, kMod>(d, v.length, divisor, out);
  const MagicDivisor32 m(divisor);
  for (uint32_t i = 0; i < v.length; ++i) out[i] = static_cast<W>(narrow::divided<kMod>(m, divisor, d[v.selection[i]]));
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
      by_divisor<T, kMod>(a, static_cast<int32_t>(d), out.get());
      uint8_t* validity = fi_combine_validity(a.validity, b.validity, n);
      return dense_result(out.release(), validity, n, Wide<T>::kType);
    }
  }
  bool zero = false;
  if ((a.flags & SEL_IDENTITY) && (b.flags & SEL_IDENTITY)) {
    zero = narrow::dense_divide_columns<T, kMod>(ad, bd, out.get(), n);
  } else {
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

template <class T, Op kOp>
VecResult with_scalar(const TolvekVector& v, int64_t s) {
  using W = typename Wide<T>::W;
  const uint32_t n = v.length;
  KernelBuf<W> out = narrow::dense_values<W>(n);
  const T* d = static_cast<const T*>(v.data);
  const FitRange<T> fit = narrow::fit_range<T, kOp>(s);
  bool failed = false;
  if (v.flags & SEL_IDENTITY) {
    failed = narrow::dense_with_scalar<T, kOp>(d, n, s, fit, out.get());
  } else {
    using U = typename Wide<T>::U;
    const U us = static_cast<U>(static_cast<uint64_t>(s));
    for (uint32_t i = 0; i < n; ++i) {
      const T x = d[v.selection[i]];
      out[i] = narrow::with_scalar_value<T, kOp>(x, us);
      failed |= x < fit.lo || x > fit.hi;
    }
  }
  if (failed || (fit.none && n > 0)) {
    for (uint32_t i = 0; i < n; ++i) {
      if (!narrow::valid_at(v.validity, i)) continue;
      if (!fit.fits(narrow::value_at<T>(v, i))) {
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
    by_divisor<T, kMod>(v, static_cast<int32_t>(s), out.get());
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
  if (v.flags & SEL_IDENTITY) {
    narrow::dense_negate<T>(d, out.get(), n);
  } else {
    for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<W>(-static_cast<W>(d[v.selection[i]]));
  }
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
