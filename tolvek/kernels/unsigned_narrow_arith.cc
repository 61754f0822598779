// Exact arithmetic of the uint8, uint16 and uint32 rows. Results widen to the
// next unsigned type, so a column sum or product always fits; what can fail is
// a difference below zero, a zero divisor, or a result with the signed int64
// scalar that leaves the result type (below zero included). Every row is
// computed, null rows too, while a flag notes any failing row; only when it is
// set are the rows scanned for the first failing row valid on every side.
// Divisions test the divisor before dividing on every computed row: x86 traps
// on a zero divisor. Dense columns take the element loops of the signed rows
// (narrow_arith_loops.h), whose results are the same modulo the result width;
// what fails is decided here.
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "tolvek/kernels/arith_failure.h"
#include "tolvek/kernels/kernel_results.h"
#include "tolvek/kernels/narrow_arith_loops.h"
#include "tolvek/kernels/simd_dispatch.h"
#include "tolvek/kernels/small_divide.h"
#include "tolvek/kernels/unsigned_kernels.h"

namespace tolvek::ops {
namespace {

inline bool row_valid(const uint8_t* validity, uint32_t i) {
  return validity == nullptr || ((validity[i >> 3] >> (i & 7)) & 1) != 0;
}

// The result type of each element width: the signed rows' table.
template <class T>
struct Widen {
  using type = typename narrow::Wide<T>::W;
  static constexpr uint32_t kType = narrow::Wide<T>::kType;
};

template <class R>
constexpr unsigned long kBits = sizeof(R) * 8;

template <class R>
std::string width_word() { return "UINT" + std::to_string(kBits<R>); }

// The one-operand validity: null, or the input's first ceil(n / 8) bytes
// unchanged in a buffer of at least one byte, kept even when all valid.
uint8_t* copy_validity(const uint8_t* validity, uint32_t n) {
  if (validity == nullptr) return nullptr;
  const uint64_t bytes = bitmap_bytes(n);
  uint8_t* out = static_cast<uint8_t*>(kernel_alloc(bytes == 0 ? 1 : bytes));
  if (bytes > 0) std::memcpy(out, validity, bytes);
  else out[0] = 0;
  return out;
}

// Whether any of rows 0 .. n - 1 is valid.
bool any_row_valid(const uint8_t* validity, uint32_t n) {
  if (n == 0) return false;
  if (validity == nullptr) return true;
  const uint64_t whole = n / 8;
  for (uint64_t j = 0; j < whole; ++j)
    if (validity[j] != 0) return true;
  return (n & 7) != 0 && (validity[whole] & tail_mask(n)) != 0;
}

enum class Arith { kAdd, kSub, kMul, kDiv, kMod };

constexpr const char* mismatch_message(Arith op) {
  switch (op) {
    case Arith::kAdd: return "fixed_int_add: length mismatch";
    case Arith::kSub: return "fixed_int_sub: length mismatch";
    case Arith::kMul: return "fixed_int_mul: length mismatch";
    case Arith::kDiv: return "fixed_int_div: length mismatch";
    case Arith::kMod: return "fixed_int_mod: length mismatch";
  }
  return "";
}
constexpr const char* op_word(Arith op) {
  switch (op) {
    case Arith::kAdd: return "addition";
    case Arith::kSub: return "subtraction";
    case Arith::kMul: return "multiplication";
    case Arith::kDiv: return "division";
    case Arith::kMod: return "modulo";
  }
  return "";
}

// ---------------------------------------------------------------- two columns

// Row i's physical index, in place or through a selection.
struct IdentityRows {
  uint32_t operator()(uint32_t i) const { return i; }
};
struct SelectedRows {
  const uint32_t* sel;
  uint32_t operator()(uint32_t i) const { return sel[i]; }
};

// Every row's stored value; returns whether any row failed.
template <Arith kOp, class T, class AR, class BR>
bool vector_rows(const T* ad, const T* bd, AR ar, BR br, typename Widen<T>::type* o, uint32_t n) {
  using R = typename Widen<T>::type;
  bool flagged = false;
  for (uint32_t i = 0; i < n; ++i) {
    const R x = ad[ar(i)];
    const R y = bd[br(i)];
    if constexpr (kOp == Arith::kAdd) {
      o[i] = static_cast<R>(x + y);
    } else if constexpr (kOp == Arith::kMul) {
      o[i] = static_cast<R>(x * y);
    } else if constexpr (kOp == Arith::kSub) {
      flagged |= x < y;
      o[i] = static_cast<R>(x - y);
    } else {
      // Divided in the element's own width: a 64-bit division costs more.
      const T xt = ad[ar(i)], yt = bd[br(i)];
      flagged |= yt == 0;
      const T safe = yt == 0 ? T{1} : yt;
      const R q = kOp == Arith::kDiv ? static_cast<R>(xt / safe) : static_cast<R>(xt % safe);
      o[i] = yt == 0 ? R{0} : q;
    }
  }
  return flagged;
}

#if defined(__x86_64__)
// uint32 columns divided four rows at a time through double division
// (small_divide.h), into their uint64 results; a zero divisor stores 0 after
// dividing by 1. Returns whether any divisor is 0.
template <bool kMod>
__attribute__((target("avx2"))) bool divide_u32_avx2(const uint32_t* a, const uint32_t* b, uint64_t* o, uint32_t n) {
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi64x(1);
  __m256i zeros = zero;
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256i x = _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    const __m256i y = _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    const __m256i is_zero = _mm256_cmpeq_epi64(y, zero);
    const __m256i safe = _mm256_blendv_epi8(y, one, is_zero);
    const __m256i q = small_divide::quotient4<false>(x, safe);
    const __m256i r = kMod ? small_divide::remainder4<false>(x, safe, q) : q;
    zeros = _mm256_or_si256(zeros, is_zero);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i), _mm256_andnot_si256(is_zero, r));
  }
  bool any = !_mm256_testz_si256(zeros, zeros);
  for (; i < n; ++i) {
    any |= b[i] == 0;
    o[i] = b[i] == 0 ? 0 : kMod ? a[i] % b[i] : a[i] / b[i];
  }
  return any;
}
#endif

template <Arith kOp, class T>
VecResult vector_op(const TolvekVector& a, const TolvekVector& b) {
  using R = typename Widen<T>::type;
  if (a.length != b.length) throw std::invalid_argument(mismatch_message(kOp));
  const uint32_t n = a.length;
  KernelBuf<R> out = kernel_buf<R>(n == 0 ? 1 : n);
  const T* ad = static_cast<const T*>(a.data);
  const T* bd = static_cast<const T*>(b.data);
  const uint32_t* as = a.selection;
  const uint32_t* bs = b.selection;
  R* o = out.get();
  bool flagged = false;
  // Both sides dense: read the values in place; the signed rows' loops serve.
  if ((a.flags & SEL_IDENTITY) && (b.flags & SEL_IDENTITY)) {
    if constexpr (kOp == Arith::kAdd) flagged = narrow::dense_binary<T, narrow::Op::kAdd>(ad, bd, o, n);
    else if constexpr (kOp == Arith::kSub) flagged = narrow::dense_binary<T, narrow::Op::kSub>(ad, bd, o, n);
    else if constexpr (kOp == Arith::kMul) flagged = narrow::dense_binary<T, narrow::Op::kMul>(ad, bd, o, n);
    else if constexpr (sizeof(T) <= 2) flagged = narrow::dense_divide_columns<T, kOp == Arith::kMod>(ad, bd, o, n);
#if defined(__x86_64__)
    else if (kernels_use_avx2()) flagged = divide_u32_avx2<kOp == Arith::kMod>(ad, bd, o, n);
#endif
    else flagged = vector_rows<kOp, T>(ad, bd, IdentityRows{}, IdentityRows{}, o, n);
  } else {
    flagged = vector_rows<kOp, T>(ad, bd, SelectedRows{as}, SelectedRows{bs}, o, n);
  }
  if (flagged) {
    for (uint32_t i = 0; i < n; ++i) {
      if (!row_valid(a.validity, i) || !row_valid(b.validity, i)) continue;
      const T x = ad[as[i]];
      const T y = bd[bs[i]];
      if constexpr (kOp == Arith::kSub) {
        if (x < y) u64c_throw<U64OvfSub>(out.release(), kBits<R>);
      } else if constexpr (kOp == Arith::kDiv) {
        if (y == 0) u64c_throw<U64OvfDiv>(out.release(), kBits<R>);
      } else if constexpr (kOp == Arith::kMod) {
        if (y == 0) u64c_throw<U64OvfMod>(out.release(), kBits<R>);
      }
    }
  }
  uint8_t* validity = fi_combine_validity(a.validity, b.validity, n);
  return dense_result(out.release(), validity, n, Widen<T>::kType);
}

// ---------------------------------------------------------------- column and scalar

// Every row of v divided by a magnitude of 32 bits or less (its quotient
// negated modulo the result width when kNegate), or the remainder; returns
// whether a negated quotient is not 0. In place and vectorised when v is
// dense.
template <class T, bool kMod, bool kNegate>
bool by_magnitude(const TolvekVector& v, uint32_t magnitude, typename Widen<T>::type* o) {
  using R = typename Widen<T>::type;
  const T* d = static_cast<const T*>(v.data);
  if (v.flags & SEL_IDENTITY) return narrow::dense_udivide<T, kMod, kNegate>(d, v.length, magnitude, o);
  const UnsignedMagicDivisor32 m(magnitude);
  bool negative = false;
  for (uint32_t i = 0; i < v.length; ++i) {
    const uint32_t r = narrow::udivided<kMod>(m, magnitude, d[v.selection[i]]);
    o[i] = narrow::udivided_result<R, kMod, kNegate>(r);
    negative |= !kMod && kNegate && r != 0;
  }
  return negative;
}

constexpr narrow::Op elem_op(Arith op) {
  return op == Arith::kAdd ? narrow::Op::kAdd : op == Arith::kSub ? narrow::Op::kSub : narrow::Op::kMul;
}

template <Arith kOp, class T>
VecResult scalar_op(const TolvekVector& v, int64_t s) {
  using R = typename Widen<T>::type;
  const uint32_t n = v.length;
  KernelBuf<R> out = kernel_buf<R>(n == 0 ? 1 : n);
  const T* d = static_cast<const T*>(v.data);
  const uint32_t* sel = v.selection;
  R* o = out.get();

  if constexpr (kOp == Arith::kDiv || kOp == Arith::kMod) {
    if (n > 0) {
      if (s == 0) {
        std::memset(o, 0, static_cast<uint64_t>(n) * sizeof(R));
        if (any_row_valid(v.validity, n)) {
          u64c_throw<std::conditional_t<kOp == Arith::kDiv, U64OvfDiv, U64OvfMod>>(out.release(), kBits<R>);
        }
      } else {
        // x / s truncated is x / |s| with the sign of s, and the remainder
        // x mod |s|: the dividend is never negative. Only a quotient below
        // zero fails. A magnitude beyond 32 bits exceeds every dividend.
        const uint64_t magnitude = s < 0 ? 0 - static_cast<uint64_t>(s) : static_cast<uint64_t>(s);
        bool flagged = false;
        if (magnitude > UINT32_MAX) {
          for (uint32_t i = 0; i < n; ++i) o[i] = kOp == Arith::kDiv ? R{0} : static_cast<R>(d[sel[i]]);
        } else if (s < 0) {
          flagged = by_magnitude<T, kOp == Arith::kMod, true>(v, static_cast<uint32_t>(magnitude), o);
        } else {
          by_magnitude<T, kOp == Arith::kMod, false>(v, static_cast<uint32_t>(magnitude), o);
        }
        if (flagged) {
          for (uint32_t i = 0; i < n; ++i) {
            if (row_valid(v.validity, i) && d[sel[i]] >= magnitude) {
              out.reset();
              throw std::overflow_error(arith_overflow_message(width_word<R>(), op_word(kOp), true));
            }
          }
        }
      }
    }
  } else {
    // The exact result lies in [0, max] exactly for the values of one range.
    constexpr narrow::Op kElem = elem_op(kOp);
    const narrow::FitRange<T> fit = narrow::fit_range<T, kElem>(s);
    bool flagged = fit.none && n > 0;
    if (v.flags & SEL_IDENTITY) {
      flagged |= narrow::dense_with_scalar<T, kElem>(d, n, s, fit, o);
    } else {
      const auto us = static_cast<typename narrow::Wide<T>::U>(static_cast<uint64_t>(s));
      for (uint32_t i = 0; i < n; ++i) {
        const T x = d[sel[i]];
        o[i] = narrow::with_scalar_value<T, kElem>(x, us);
        flagged |= !fit.fits(x);
      }
    }
    if (flagged) {
      for (uint32_t i = 0; i < n; ++i) {
        if (row_valid(v.validity, i) && !fit.fits(d[sel[i]])) {
          out.reset();
          throw std::overflow_error(arith_overflow_message(width_word<R>(), op_word(kOp), true));
        }
      }
    }
  }
  uint8_t* validity = copy_validity(v.validity, n);
  return dense_result(out.release(), validity, n, Widen<T>::kType);
}

}  // namespace

#define TOLVEK_UNSIGNED_ARITH(prefix, T)                                                                          \
  VecResult prefix##_add(const TolvekVector& a, const TolvekVector& b) { return vector_op<Arith::kAdd, T>(a, b); } \
  VecResult prefix##_sub(const TolvekVector& a, const TolvekVector& b) { return vector_op<Arith::kSub, T>(a, b); } \
  VecResult prefix##_mul(const TolvekVector& a, const TolvekVector& b) { return vector_op<Arith::kMul, T>(a, b); } \
  VecResult prefix##_div(const TolvekVector& a, const TolvekVector& b) { return vector_op<Arith::kDiv, T>(a, b); } \
  VecResult prefix##_mod(const TolvekVector& a, const TolvekVector& b) { return vector_op<Arith::kMod, T>(a, b); } \
  VecResult prefix##_add_scalar(const TolvekVector& v, int64_t s) { return scalar_op<Arith::kAdd, T>(v, s); }      \
  VecResult prefix##_sub_scalar(const TolvekVector& v, int64_t s) { return scalar_op<Arith::kSub, T>(v, s); }      \
  VecResult prefix##_mul_scalar(const TolvekVector& v, int64_t s) { return scalar_op<Arith::kMul, T>(v, s); }      \
  VecResult prefix##_div_scalar(const TolvekVector& v, int64_t s) { return scalar_op<Arith::kDiv, T>(v, s); }      \
  VecResult prefix##_mod_scalar(const TolvekVector& v, int64_t s) { return scalar_op<Arith::kMod, T>(v, s); }

TOLVEK_UNSIGNED_ARITH(u8, uint8_t)
TOLVEK_UNSIGNED_ARITH(u16, uint16_t)
TOLVEK_UNSIGNED_ARITH(u32, uint32_t)

#undef TOLVEK_UNSIGNED_ARITH

}  // namespace tolvek::ops
