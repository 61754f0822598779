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

namespace tolvek::ops {
namespace {

enum class Op { kAdd, kSub, kMul, kDiv, kMod };

template <class F, Op kOp>
inline F apply(F x, F y) {
  if constexpr (kOp == Op::kAdd) return x + y;
  else if constexpr (kOp == Op::kSub) return x - y;
  else if constexpr (kOp == Op::kMul) return x * y;
  else if constexpr (kOp == Op::kDiv) return x / y;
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

template <class F, Op kOp, bool kScalar>
void dense(const F* a, const F* b, F* out, uint64_t n) {
#if NARROW_HAS_AVX2
  if (kernels_use_avx2()) return dense_avx2<F, kOp, kScalar>(a, b, out, n);
#endif
  dense_portable<F, kOp, kScalar>(a, b, out, n);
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
  for (uint32_t i = 0; i < n; ++i) out[i] = narrow::canonical(-d[v.selection[i]]);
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
