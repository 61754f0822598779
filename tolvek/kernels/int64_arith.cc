// Exact int64 arithmetic and negation. Every value is computed first, null rows
// included (a row's stored value where it fails is fixed per operation), while
// a failure flag accumulates without branching; only when the flag is set are
// the rows scanned for the first failing row valid on every side, which ends
// the kernel. Division and modulo test the divisor before dividing, on every
// row that is computed: x86 traps on a zero divisor and on INT64_MIN / -1.
#include <cstring>
#include <stdexcept>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "tolvek/kernels/arith_failure.h"
#include "tolvek/kernels/int64_kernels.h"
#include "tolvek/kernels/kernel_results.h"
#include "tolvek/kernels/magic_divisor.h"
#include "tolvek/kernels/narrow_loops.h"
#include "tolvek/kernels/simd_dispatch.h"
#include "tolvek/kernels/small_divide.h"

namespace tolvek::ops {
namespace {

// One operation: apply(x, y, fail) returns the value stored for the row and
// sets fail when the exact result does not exist.
struct AddOp {
  using Tag = I64OvfAdd;
  static constexpr const char* kMismatch = "i64_add: length mismatch";
  static int64_t apply(int64_t x, int64_t y, bool& fail) {
    int64_t r;
    fail = __builtin_add_overflow(x, y, &r);
    return r;
  }
};
struct SubOp {
  using Tag = I64OvfSub;
  static constexpr const char* kMismatch = "i64_sub: length mismatch";
  static int64_t apply(int64_t x, int64_t y, bool& fail) {
    int64_t r;
    fail = __builtin_sub_overflow(x, y, &r);
    return r;
  }
};
struct MulOp {
  using Tag = I64OvfMul;
  static constexpr const char* kMismatch = "i64_mul: length mismatch";
  // The 128-bit product fits when its upper half is the sign extension of
  // its lower half; the lower half is what a failing row stores.
  static int64_t apply(int64_t x, int64_t y, bool& fail) {
    const __int128 p = static_cast<__int128>(x) * y;
    const int64_t r = static_cast<int64_t>(p);
    fail = static_cast<int64_t>(p >> 64) != (r >> 63);
    return r;
  }
};
struct DivOp {
  using Tag = I64OvfDiv;
  static constexpr const char* kMismatch = "i64_div: length mismatch";
  static int64_t apply(int64_t x, int64_t y, bool& fail) {
    if (y == 0) {
      fail = true;
      return 0;
    }
    if (y == -1) {  // negation; INT64_MIN / -1 has no int64 answer
      fail = x == INT64_MIN;
      return static_cast<int64_t>(0 - static_cast<uint64_t>(x));
    }
    fail = false;
    return x / y;
  }
};
struct ModOp {
  using Tag = I64OvfMod;
  static constexpr const char* kMismatch = "i64_mod: length mismatch";
  static int64_t apply(int64_t x, int64_t y, bool& fail) {
    fail = y == 0;
    if (y == 0 || y == -1) return 0;  // x % -1 is 0, and INT64_MIN % -1 would trap
    return x % y;
  }
};

template <class Op>
[[noreturn]] void report(void* buffer, int64_t x, int64_t y) {
  i64c_throw<typename Op::Tag>(buffer, x, y, 64);
}

// ---------------------------------------------------------------- dense add / sub

// out[i] = a[i] +/- b[i] (b broadcast when kScalar), wrapped; returns whether
// any lane overflowed: the sign bit of (x ^ r) & (y ^ r) for addition,
// (x ^ y) & (x ^ r) for subtraction.
template <bool kSub, bool kScalar>
bool addsub_portable(const int64_t* a, const int64_t* b, int64_t* out, uint64_t n) {
  uint64_t flag = 0;
  const uint64_t s = kScalar ? static_cast<uint64_t>(b[0]) : 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t x = static_cast<uint64_t>(a[i]);
    const uint64_t y = kScalar ? s : static_cast<uint64_t>(b[i]);
    const uint64_t r = kSub ? x - y : x + y;
    flag |= kSub ? ((x ^ y) & (x ^ r)) : ((x ^ r) & (y ^ r));
    out[i] = static_cast<int64_t>(r);
  }
  return (flag >> 63) != 0;
}

#if defined(__x86_64__)
template <bool kSub, bool kScalar>
__attribute__((target("avx2"))) bool addsub_avx2(const int64_t* a, const int64_t* b, int64_t* out, uint64_t n) {
  __m256i flag = _mm256_setzero_si256();
  const __m256i s = _mm256_set1_epi64x(kScalar ? b[0] : 0);
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i y = kScalar ? s : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i r = kSub ? _mm256_sub_epi64(x, y) : _mm256_add_epi64(x, y);
    const __m256i f = kSub ? _mm256_and_si256(_mm256_xor_si256(x, y), _mm256_xor_si256(x, r))
                           : _mm256_and_si256(_mm256_xor_si256(x, r), _mm256_xor_si256(y, r));
    flag = _mm256_or_si256(flag, f);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), r);
  }
  bool failed = _mm256_movemask_pd(_mm256_castsi256_pd(flag)) != 0;
  if (i < n) failed |= addsub_portable<kSub, kScalar>(a + i, kScalar ? b : b + i, out + i, n - i);
  return failed;
}
#endif

template <bool kSub, bool kScalar>
bool addsub(const int64_t* a, const int64_t* b, int64_t* out, uint64_t n) {
#if defined(__x86_64__)
  if (kernels_use_avx2()) return addsub_avx2<kSub, kScalar>(a, b, out, n);
#endif
  return addsub_portable<kSub, kScalar>(a, b, out, n);
}

// ---------------------------------------------------------------- dense mul

template <bool kScalar>
bool mul_portable(const int64_t* a, const int64_t* b, int64_t* out, uint64_t n) {
  bool any = false;
  for (uint64_t i = 0; i < n; ++i) {
    bool f;
    out[i] = MulOp::apply(a[i], kScalar ? b[0] : b[i], f);
    any |= f;
  }
  return any;
}

#if defined(__x86_64__)
// All ones in the lanes that fit in int32: (v + 2^31) >> 32 is 0 exactly then.
__attribute__((target("avx2"))) inline __m256i fits_int32(__m256i v) {
  const __m256i t = _mm256_add_epi64(v, _mm256_set1_epi64x(0x80000000LL));
  return _mm256_cmpeq_epi64(_mm256_srli_epi64(t, 32), _mm256_setzero_si256());
}

// Lanes whose operands both fit in int32 multiply exactly with one 32 x 32 ->
// 64-bit instruction; a block with a wider operand takes the 128-bit test.
template <bool kScalar>
__attribute__((target("avx2"))) bool mul_avx2(const int64_t* a, const int64_t* b, int64_t* out, uint64_t n) {
  const __m256i s = _mm256_set1_epi64x(kScalar ? b[0] : 0);
  const __m256i s_fits = fits_int32(s);
  bool any = false;
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i y = kScalar ? s : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i fit = _mm256_and_si256(fits_int32(x), kScalar ? s_fits : fits_int32(y));
    if (_mm256_movemask_pd(_mm256_castsi256_pd(fit)) == 0xF) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_mul_epi32(x, y));
    } else {
      any |= mul_portable<kScalar>(a + i, kScalar ? b : b + i, out + i, 4);
    }
  }
  if (i < n) any |= mul_portable<kScalar>(a + i, kScalar ? b : b + i, out + i, n - i);
  return any;
}
#endif

template <bool kScalar>
bool mul_dense(const int64_t* a, const int64_t* b, int64_t* out, uint64_t n) {
#if defined(__x86_64__)
  if (kernels_use_avx2()) return mul_avx2<kScalar>(a, b, out, n);
#endif
  return mul_portable<kScalar>(a, b, out, n);
}

// ---------------------------------------------------------------- division of two columns

template <class Op>
bool divide_portable(const int64_t* a, const int64_t* b, int64_t* out, uint64_t n) {
  bool any = false;
  for (uint64_t i = 0; i < n; ++i) {
    bool f;
    out[i] = Op::apply(a[i], b[i], f);
    any |= f;
  }
  return any;
}

#if defined(__x86_64__)
// Four rows whose values all fit in 32 bits divide through double division
// (small_divide.h); a zero divisor stores 0 and -1 negates (or gives 0), both
// dividing by 1 instead. Other groups of four divide one by one.
template <class Op>
__attribute__((target("avx2"))) bool divide_avx2(const int64_t* a, const int64_t* b, int64_t* out, uint64_t n) {
  constexpr bool kMod = std::is_same_v<Op, ModOp>;
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi64x(1), minus_one = _mm256_set1_epi64x(-1);
  __m256i zeros = zero;
  bool any = false;
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    if (!small_divide::fits4<true>(x, y)) {
      any |= divide_portable<Op>(a + i, b + i, out + i, 4);
      continue;
    }
    const __m256i is_zero = _mm256_cmpeq_epi64(y, zero), is_minus = _mm256_cmpeq_epi64(y, minus_one);
    const __m256i special = _mm256_or_si256(is_zero, is_minus);
    const __m256i safe = _mm256_blendv_epi8(y, one, special);
    const __m256i q = small_divide::quotient4<true>(x, safe);
    __m256i r;
    if constexpr (kMod) {
      r = _mm256_andnot_si256(special, small_divide::remainder4<true>(x, safe, q));
    } else {
      r = _mm256_andnot_si256(is_zero, _mm256_blendv_epi8(q, _mm256_sub_epi64(zero, x), is_minus));
    }
    zeros = _mm256_or_si256(zeros, is_zero);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), r);
  }
  any |= divide_portable<Op>(a + i, b + i, out + i, n - i);
  return any || !_mm256_testz_si256(zeros, zeros);
}
#endif

template <class Op>
bool divide_dense(const int64_t* a, const int64_t* b, int64_t* out, uint64_t n) {
#if defined(__x86_64__)
  if (kernels_use_avx2()) return divide_avx2<Op>(a, b, out, n);
#endif
  return divide_portable<Op>(a, b, out, n);
}

// ---------------------------------------------------------------- division by one divisor

// Every value divided by s (or its remainder), s not -1, 0 or 1: no value
// fails, and the magic number replaces a division per value.
template <bool kMod, int kCorrection>
void by_magic(const int64_t* in, uint64_t n, const MagicDivisor m, int64_t* out) {
  const uint64_t s = static_cast<uint64_t>(m.divisor);
  for (uint64_t i = 0; i < n; ++i) {
    const int64_t q = m.quotient_with<kCorrection>(in[i]);
    out[i] = kMod ? static_cast<int64_t>(static_cast<uint64_t>(in[i]) - static_cast<uint64_t>(q) * s) : q;
  }
}
template <bool kMod>
void by_divisor(const int64_t* in, uint64_t n, int64_t s, int64_t* out) {
  const MagicDivisor m(s);
  switch (m.correction()) {
    case 1: return by_magic<kMod, 1>(in, n, m, out);
    case -1: return by_magic<kMod, -1>(in, n, m, out);
    default: return by_magic<kMod, 0>(in, n, m, out);
  }
}

// Every value of `in` against the scalar y (scalar on the right), or the
// scalar x against every value (scalar on the left); returns whether any failed.
template <class Op, bool kScalarLeft>
bool values_with_scalar(const int64_t* in, uint64_t n, int64_t s, int64_t* out) {
  if constexpr (std::is_same_v<Op, AddOp> || (std::is_same_v<Op, SubOp> && !kScalarLeft)) {
    return addsub<std::is_same_v<Op, SubOp>, true>(in, &s, out, n);
  }
  if constexpr (std::is_same_v<Op, MulOp>) return mul_dense<true>(in, &s, out, n);
  if constexpr ((std::is_same_v<Op, DivOp> || std::is_same_v<Op, ModOp>) && !kScalarLeft) {
    if (s != 0 && s != 1 && s != -1) {
      by_divisor<std::is_same_v<Op, ModOp>>(in, n, s, out);
      return false;
    }
  }
  bool any = false;
  for (uint64_t i = 0; i < n; ++i) {
    bool f;
    out[i] = kScalarLeft ? Op::apply(s, in[i], f) : Op::apply(in[i], s, f);
    any |= f;
  }
  return any;
}

inline bool row_valid(const uint8_t* validity, uint32_t i) {
  return validity == nullptr || ((validity[i >> 3] >> (i & 7)) & 1) != 0;
}
inline int64_t row_at(const TolvekVector& v, uint32_t i) {
  const int64_t* d = static_cast<const int64_t*>(v.data);
  return (v.flags & SEL_IDENTITY) ? d[i] : d[v.selection[i]];
}

template <class Op>
VecResult binary(const TolvekVector& a, const TolvekVector& b) {
  if (a.length != b.length) throw std::invalid_argument(Op::kMismatch);
  const uint32_t n = a.length;
  // A side is a constant here only without a bitmap: a constant with nulls
  // varies per row in its validity.
  const bool b_const = b.data_length == 1 && b.validity == nullptr;
  const bool a_const = a.data_length == 1 && a.validity == nullptr;
  if (b_const || a_const) {
    const TolvekVector& side = b_const ? a : b;
    const int64_t c = static_cast<const int64_t*>(b_const ? b.data : a.data)[0];
    const uint64_t count = side.data_length;
    KernelBuf<int64_t> values = kernel_buf<int64_t>(count == 0 ? 1 : count);
    if (count == 0) values[0] = 0;
    const int64_t* in = static_cast<const int64_t*>(side.data);
    const bool failed = b_const ? values_with_scalar<Op, false>(in, count, c, values.get())
                                : values_with_scalar<Op, true>(in, count, c, values.get());
    if (!failed) return make_shaped_result(values.release(), side);
    // Some physical value failed: the row walk below finds out whether a
    // valid row uses it.
  }

  KernelBuf<int64_t> out = kernel_buf<int64_t>(n == 0 ? 1 : n);
  if (n == 0) out[0] = 0;
  bool failed = false;
  constexpr bool kAddSub = std::is_same_v<Op, AddOp> || std::is_same_v<Op, SubOp>;
  const bool both_identity = (a.flags & SEL_IDENTITY) && (b.flags & SEL_IDENTITY);
  const int64_t* ad = static_cast<const int64_t*>(a.data);
  const int64_t* bd = static_cast<const int64_t*>(b.data);
  if (kAddSub && both_identity) {
    failed = addsub<std::is_same_v<Op, SubOp>, false>(ad, bd, out.get(), n);
  } else if (std::is_same_v<Op, MulOp> && both_identity) {
    failed = mul_dense<false>(ad, bd, out.get(), n);
  } else if ((std::is_same_v<Op, DivOp> || std::is_same_v<Op, ModOp>) && both_identity) {
    failed = divide_dense<Op>(ad, bd, out.get(), n);
  } else {
    const uint32_t* as = a.selection;
    const uint32_t* bs = b.selection;
    const bool ai = (a.flags & SEL_IDENTITY) != 0, bi = (b.flags & SEL_IDENTITY) != 0;
    for (uint32_t i = 0; i < n; ++i) {
      bool f;
      out[i] = Op::apply(ad[ai ? i : as[i]], bd[bi ? i : bs[i]], f);
      failed |= f;
    }
  }
  if (failed) {
    for (uint32_t i = 0; i < n; ++i) {
      if (!row_valid(a.validity, i) || !row_valid(b.validity, i)) continue;
      const int64_t x = row_at(a, i), y = row_at(b, i);
      bool f;
      (void)Op::apply(x, y, f);
      if (f) report<Op>(out.release(), x, y);
    }
  }
  uint8_t* validity = combine_validity(a.validity, b.validity, n);
  return dense_result(out.release(), validity, n, INT64);
}

template <class Op>
VecResult with_scalar(const TolvekVector& v, int64_t s) {
  const uint64_t count = v.data_length;
  KernelBuf<int64_t> values = kernel_buf<int64_t>(count == 0 ? 1 : count);
  if (count == 0) values[0] = 0;
  const bool failed = values_with_scalar<Op, false>(static_cast<const int64_t*>(v.data), count, s, values.get());
  if (failed) {
    const int64_t* d = static_cast<const int64_t*>(v.data);
    for (uint32_t i = 0; i < v.length; ++i) {
      if (!row_valid(v.validity, i)) continue;
      const int64_t x = d[v.selection[i]];
      bool f;
      (void)Op::apply(x, s, f);
      if (f) report<Op>(values.release(), x, s);
    }
  }
  return make_shaped_result(values.release(), v);
}

}  // namespace

VecResult i64_add(const TolvekVector& a, const TolvekVector& b) { return binary<AddOp>(a, b); }
VecResult i64_sub(const TolvekVector& a, const TolvekVector& b) { return binary<SubOp>(a, b); }
VecResult i64_mul(const TolvekVector& a, const TolvekVector& b) { return binary<MulOp>(a, b); }
VecResult i64_div(const TolvekVector& a, const TolvekVector& b) { return binary<DivOp>(a, b); }
VecResult i64_mod(const TolvekVector& a, const TolvekVector& b) { return binary<ModOp>(a, b); }

VecResult i64_add_scalar(const TolvekVector& v, int64_t s) { return with_scalar<AddOp>(v, s); }
VecResult i64_sub_scalar(const TolvekVector& v, int64_t s) { return with_scalar<SubOp>(v, s); }
VecResult i64_mul_scalar(const TolvekVector& v, int64_t s) { return with_scalar<MulOp>(v, s); }
VecResult i64_div_scalar(const TolvekVector& v, int64_t s) { return with_scalar<DivOp>(v, s); }
VecResult i64_mod_scalar(const TolvekVector& v, int64_t s) { return with_scalar<ModOp>(v, s); }

namespace {

// -x is 0 - x, wrapped; only INT64_MIN has no negation, and it is the one
// value whose negation is negative too, so the sign bit of x & -x flags it
// without a branch and the loop vectorises.
NARROW_HOT __attribute__((always_inline)) inline bool negate_body(const int64_t* d, int64_t* out, uint64_t n) {
  uint64_t flag = 0;
  for (uint64_t k = 0; k < n; ++k) {
    const uint64_t x = static_cast<uint64_t>(d[k]);
    const uint64_t r = 0 - x;  // INT64_MIN stays INT64_MIN
    out[k] = static_cast<int64_t>(r);
    flag |= x & r;
  }
  return (flag >> 63) != 0;
}
NARROW_HOT bool negate_portable(const int64_t* d, int64_t* out, uint64_t n) { return negate_body(d, out, n); }
#if NARROW_HAS_AVX2
NARROW_HOT_AVX2 bool negate_avx2(const int64_t* d, int64_t* out, uint64_t n) { return negate_body(d, out, n); }
#endif

}  // namespace

VecResult i64_neg(const TolvekVector& v) {
  const uint64_t count = v.data_length;
  KernelBuf<int64_t> values = kernel_buf<int64_t>(count == 0 ? 1 : count);
  if (count == 0) values[0] = 0;
  const int64_t* d = static_cast<const int64_t*>(v.data);
#if NARROW_HAS_AVX2
  const bool failed =
      kernels_use_avx2() ? negate_avx2(d, values.get(), count) : negate_portable(d, values.get(), count);
#else
  const bool failed = negate_portable(d, values.get(), count);
#endif
  if (failed) {
    for (uint32_t i = 0; i < v.length; ++i) {
      if (row_valid(v.validity, i) && d[v.selection[i]] == INT64_MIN) {
        i64c_throw<I64OvfNeg>(values.release(), 0, INT64_MIN, 64);
      }
    }
  }
  return make_shaped_result(values.release(), v);
}

}  // namespace tolvek::ops
