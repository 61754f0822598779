// IEEE arithmetic and negation of the float32 and float64 rows, in the row's
// own precision (float32 is never widened). Nothing raises: a zero divisor,
// overflow and invalid operations give IEEE values. Every element written goes
// through narrow::canonical, on every path, so a NaN the processor produces
// (negative on x86) never reaches a result.
#include <cmath>
#include <stdexcept>

#include "tolvek/kernels/float_arith_canonical.h"
#include "tolvek/kernels/narrow_kernels.h"
#include "tolvek/kernels/narrow_loops.h"
#include "tolvek/kernels/simd_dispatch.h"

#if NARROW_HAS_AVX2
#include <immintrin.h>
#endif

namespace tolvek::ops {
namespace {

enum class Op { kAdd, kSub, kMul, kDiv, kMod, kNeg };

template <class F, Op kOp>
inline F apply(F x, F y) {
  if constexpr (kOp == Op::kAdd) return x + y;
  else if constexpr (kOp == Op::kSub) return x - y;
  else if constexpr (kOp == Op::kMul) return x * y;
  else if constexpr (kOp == Op::kDiv) return x / y;
  else if constexpr (kOp == Op::kNeg) return -x;  // y unused
  else return std::fmod(x, y);  // fmodf for float: the overload of the width
}

// Element loop over dense operands; `y` is broadcast when kScalar.
template <class F, Op kOp, bool kScalar>
NARROW_HOT __attribute__((always_inline)) inline void dense_body(const F* a, const F* b, F* out, uint64_t n) {
  const F s = kScalar ? b[0] : F(0);
  for (uint64_t i = 0; i < n; ++i) out[i] = narrow::canonical(apply<F, kOp>(a[i], kScalar ? s : b[i]));
}
template <class F, Op kOp, bool kScalar>
NARROW_HOT void dense_portable(const F* a, const F* b, F* out, uint64_t n) {
  dense_body<F, kOp, kScalar>(a, b, out, n);
}
#if NARROW_HAS_AVX2
template <class F, Op kOp, bool kScalar>
NARROW_HOT_AVX2 void dense_avx2(const F* a, const F* b, F* out, uint64_t n) {
  dense_body<F, kOp, kScalar>(a, b, out, n);
}
#endif

template <class F, bool kScalar>
void dense_remainder(const F* a, const F* b, F* out, uint64_t n);

template <class F, Op kOp, bool kScalar>
void dense(const F* a, const F* b, F* out, uint64_t n) {
  if constexpr (kOp == Op::kMod) {
    dense_remainder<F, kScalar>(a, b, out, n);
  } else {
#if NARROW_HAS_AVX2
    if (kernels_use_avx2()) return dense_avx2<F, kOp, kScalar>(a, b, out, n);
#endif
    dense_portable<F, kOp, kScalar>(a, b, out, n);
  }
}

// ---------------------------------------------------------------- remainder
// fmod is exact (the remainder is always representable), but the C library
// reaches it one bit of the quotient at a time. Where |x / y| is below 2^52
// the quotient truncated from the rounded double division is the integer
// quotient Q or, rounded up across the next integer, one beyond it; x - q y
// is then exact in one fused multiply-add: the remainder, or the remainder
// less |y| with the sign of x (an integer combination of x and y smaller
// than |y|, so representable too), from which adding |y| back is exact. Both
// widths work in double. Infinite divisors, infinities, NaN, a zero divisor
// and larger quotients are left to fmod: `slow` is set for them.

inline bool remainder_in_reach(double q, double y) { return std::fabs(q) < 0x1p52 && std::fabs(y) < HUGE_VAL; }

template <class F>
inline F quick_remainder(F fx, F fy, bool* slow) {
  const double x = fx, y = fy;
  const double q = std::trunc(x / y);
  double r = std::fma(-q, y, x);
  if (r != 0 && std::signbit(r) != std::signbit(x)) r += std::copysign(std::fabs(y), x);
  *slow |= !remainder_in_reach(q, y);
  return narrow::canonical(static_cast<F>(r));
}

template <class F, bool kScalar>
bool remainder_portable(const F* a, const F* b, F* out, uint64_t n) {
  bool slow = false;
  for (uint64_t i = 0; i < n; ++i) out[i] = quick_remainder(a[i], kScalar ? b[0] : b[i], &slow);
  return slow;
}

#if NARROW_HAS_AVX2
template <class F>
__attribute__((target("avx2,fma"))) inline __m256d load4_as_double(const F* p) {
  if constexpr (sizeof(F) == 8) return _mm256_loadu_pd(p);
  else return _mm256_cvtps_pd(_mm_loadu_ps(p));
}

template <class F, bool kScalar>
__attribute__((target("avx2,fma"))) bool remainder_avx2(const F* a, const F* b, F* out, uint64_t n) {
  const __m256d sign = _mm256_set1_pd(-0.0), zero = _mm256_setzero_pd();
  const __m256d reach = _mm256_set1_pd(0x1p52), inf = _mm256_set1_pd(HUGE_VAL);
  const __m256d nan = _mm256_set1_pd(narrow::canonical_nan<double>());
  const __m256d s = _mm256_set1_pd(kScalar ? static_cast<double>(b[0]) : 0.0);
  __m256d out_of_reach = zero;
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d x = load4_as_double(a + i);
    const __m256d y = kScalar ? s : load4_as_double(b + i);
    const __m256d q = _mm256_round_pd(_mm256_div_pd(x, y), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    __m256d r = _mm256_fnmadd_pd(q, y, x);
    // Past the integer: r non-zero with the other sign than x (blendv reads
    // the sign bit of its mask).
    const __m256d past = _mm256_and_pd(_mm256_xor_pd(r, x), _mm256_cmp_pd(r, zero, _CMP_NEQ_UQ));
    const __m256d back = _mm256_or_pd(_mm256_andnot_pd(sign, y), _mm256_and_pd(sign, x));
    r = _mm256_blendv_pd(r, _mm256_add_pd(r, back), past);
    const __m256d in_reach = _mm256_and_pd(_mm256_cmp_pd(_mm256_andnot_pd(sign, q), reach, _CMP_LT_OQ),
                                           _mm256_cmp_pd(_mm256_andnot_pd(sign, y), inf, _CMP_LT_OQ));
    out_of_reach = _mm256_or_pd(out_of_reach, _mm256_xor_pd(in_reach, _mm256_cmp_pd(zero, zero, _CMP_EQ_OQ)));
    r = _mm256_add_pd(r, zero);
    r = _mm256_blendv_pd(r, nan, _mm256_cmp_pd(r, r, _CMP_UNORD_Q));
    if constexpr (sizeof(F) == 8) _mm256_storeu_pd(out + i, r);
    else _mm_storeu_ps(out + i, _mm256_cvtpd_ps(r));
  }
  const bool slow = remainder_portable<F, kScalar>(a + i, kScalar ? b : b + i, out + i, n - i);
  return slow || _mm256_movemask_pd(out_of_reach) != 0;
}
#endif

// out[i] = the remainder of a[i] by b[i] (or by b[0] when kScalar), canonical.
// Blocks of rows go the quick way; a block with a row out of reach then
// takes fmod for those rows, so a stray zero divisor costs one block.
template <class F, bool kScalar>
void dense_remainder(const F* a, const F* b, F* out, uint64_t n) {
  constexpr uint64_t kBlock = 1024;
#if NARROW_HAS_AVX2
  const bool vector = kernels_use_avx2_fma();
#endif
  for (uint64_t start = 0; start < n; start += kBlock) {
    const uint64_t count = n - start < kBlock ? n - start : kBlock;
    const F* x = a + start;
    const F* y = kScalar ? b : b + start;
    F* o = out + start;
#if NARROW_HAS_AVX2
    const bool slow =
        vector ? remainder_avx2<F, kScalar>(x, y, o, count) : remainder_portable<F, kScalar>(x, y, o, count);
#else
    const bool slow = remainder_portable<F, kScalar>(x, y, o, count);
#endif
    if (!slow) continue;
    for (uint64_t i = 0; i < count; ++i) {
      const F yi = kScalar ? y[0] : y[i];
      const double q = std::trunc(static_cast<double>(x[i]) / yi);
      if (!remainder_in_reach(q, yi)) o[i] = narrow::canonical(std::fmod(x[i], yi));
    }
  }
}

constexpr uint32_t type_of(float) { return FLOAT32; }
constexpr uint32_t type_of(double) { return FLOAT64; }

template <class F, Op kOp>
VecResult binary(const TolvekVector& a, const TolvekVector& b, const char* mismatch) {
  if (a.length != b.length) throw std::invalid_argument(mismatch);
  const uint32_t n = a.length;
  KernelBuf<F> out = narrow::dense_values<F>(n);
  const F* ad = static_cast<const F*>(a.data);
  const F* bd = static_cast<const F*>(b.data);
  if ((a.flags & SEL_IDENTITY) && (b.flags & SEL_IDENTITY)) {
    dense<F, kOp, false>(ad, bd, out.get(), n);
  } else {
    for (uint32_t i = 0; i < n; ++i)
      out[i] = narrow::canonical(apply<F, kOp>(ad[a.selection[i]], bd[b.selection[i]]));
  }
  uint8_t* validity = fp_combine_validity(a.validity, b.validity, n);
  return dense_result(out.release(), validity, n, type_of(F{}));
}

template <class F, Op kOp>
VecResult with_scalar(const TolvekVector& v, double scalar) {
  // A float32 kernel narrows the scalar first (to nearest: beyond the float32
  // range it becomes an infinity); then -0.0 acts as +0.0 and any NaN as the
  // canonical one.
  const F s = narrow::canonical(static_cast<F>(scalar));
  const uint32_t n = v.length;
  KernelBuf<F> out = narrow::dense_values<F>(n);
  const F* d = static_cast<const F*>(v.data);
  if (v.flags & SEL_IDENTITY) {
    dense<F, kOp, true>(d, &s, out.get(), n);
  } else {
    for (uint32_t i = 0; i < n; ++i) out[i] = narrow::canonical(apply<F, kOp>(d[v.selection[i]], s));
  }
  KernelBuf<uint8_t> validity = narrow::copied_validity(v.validity, n);
  return dense_result(out.release(), validity.release(), n, type_of(F{}));
}

template <class F>
VecResult negate(const TolvekVector& v) {
  const uint32_t n = v.length;
  KernelBuf<F> out = narrow::dense_values<F>(n);
  const F* d = static_cast<const F*>(v.data);
  if (v.flags & SEL_IDENTITY) {
    dense<F, Op::kNeg, false>(d, d, out.get(), n);  // b unused: the operand twice
  } else {
    for (uint32_t i = 0; i < n; ++i) out[i] = narrow::canonical(-d[v.selection[i]]);
  }
  KernelBuf<uint8_t> validity = narrow::copied_validity(v.validity, n);
  return dense_result(out.release(), validity.release(), n, type_of(F{}));
}

}  // namespace

#define TOLVEK_FLOAT_ARITH_DEFS(p, F)                                                                              \
  VecResult p##_add(const TolvekVector& a, const TolvekVector& b) {                                                \
    return binary<F, Op::kAdd>(a, b, "float_add: length mismatch");                                                \
  }                                                                                                                \
  VecResult p##_sub(const TolvekVector& a, const TolvekVector& b) {                                                \
    return binary<F, Op::kSub>(a, b, "float_sub: length mismatch");                                                \
  }                                                                                                                \
  VecResult p##_mul(const TolvekVector& a, const TolvekVector& b) {                                                \
    return binary<F, Op::kMul>(a, b, "float_mul: length mismatch");                                                \
  }                                                                                                                \
  VecResult p##_div(const TolvekVector& a, const TolvekVector& b) {                                                \
    return binary<F, Op::kDiv>(a, b, "float_div: length mismatch");                                                \
  }                                                                                                                \
  VecResult p##_mod(const TolvekVector& a, const TolvekVector& b) {                                                \
    return binary<F, Op::kMod>(a, b, "float_mod: length mismatch");                                                \
  }                                                                                                                \
  VecResult p##_add_scalar(const TolvekVector& v, double s) { return with_scalar<F, Op::kAdd>(v, s); }             \
  VecResult p##_sub_scalar(const TolvekVector& v, double s) { return with_scalar<F, Op::kSub>(v, s); }             \
  VecResult p##_mul_scalar(const TolvekVector& v, double s) { return with_scalar<F, Op::kMul>(v, s); }             \
  VecResult p##_div_scalar(const TolvekVector& v, double s) { return with_scalar<F, Op::kDiv>(v, s); }             \
  VecResult p##_mod_scalar(const TolvekVector& v, double s) { return with_scalar<F, Op::kMod>(v, s); }             \
  VecResult p##_neg(const TolvekVector& v) { return negate<F>(v); }

TOLVEK_FLOAT_ARITH_DEFS(f32, float)
TOLVEK_FLOAT_ARITH_DEFS(f64, double)
#undef TOLVEK_FLOAT_ARITH_DEFS

}  // namespace tolvek::ops
