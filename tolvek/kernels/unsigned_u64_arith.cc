// Checked uint64 arithmetic. There is no wider type to widen into, so every
// value is computed modulo 2^64 while a sticky flag notes any value whose exact
// result does not exist; only when the flag is set are the rows scanned for the
// first failing row that is valid on every side. A constant operand (one value,
// no validity) or a scalar is applied to the other side's physical values, so
// a dictionary keeps its shape and costs one operation per distinct value.
// Divisions test the divisor before dividing, on every computed value: x86
// traps on a zero divisor.
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "tolvek/kernels/arith_failure.h"
#include "tolvek/kernels/compare_results.h"
#include "tolvek/kernels/kernel_results.h"
#include "tolvek/kernels/magic_divisor.h"
#include "tolvek/kernels/narrow_loops.h"
#include "tolvek/kernels/simd_dispatch.h"
#include "tolvek/kernels/small_divide.h"
#include "tolvek/kernels/unsigned_kernels.h"

#if NARROW_HAS_AVX2
#include <immintrin.h>
#endif

namespace tolvek::ops {

// ---------------------------------------------------------------- support

template <class Tag>
void u64c_throw(void* values, unsigned long bits) {
  tolvek_free(values);
  const std::string w = "UINT" + std::to_string(bits);
  if constexpr (std::is_same_v<Tag, U64OvfAdd>) {
    throw std::overflow_error(arith_overflow_message(w, "addition", true));
  } else if constexpr (std::is_same_v<Tag, U64OvfSub>) {
    throw std::overflow_error(arith_overflow_message(w, "subtraction", true));
  } else if constexpr (std::is_same_v<Tag, U64OvfMul>) {
    throw std::overflow_error(arith_overflow_message(w, "multiplication", true));
  } else if constexpr (std::is_same_v<Tag, U64OvfDiv>) {
    throw std::domain_error(arith_zero_divisor_message(w, "division"));
  } else {
    static_assert(std::is_same_v<Tag, U64OvfMod>);
    throw std::domain_error(arith_zero_divisor_message(w, "modulo"));
  }
}

template void u64c_throw<U64OvfAdd>(void*, unsigned long);
template void u64c_throw<U64OvfSub>(void*, unsigned long);
template void u64c_throw<U64OvfMul>(void*, unsigned long);
template void u64c_throw<U64OvfDiv>(void*, unsigned long);
template void u64c_throw<U64OvfMod>(void*, unsigned long);

// The int64 family's shaped result already keeps S's selection kind and
// validity and only the flags that survive arithmetic; the values are the
// same eight bytes per physical value.
VecResult u64a_make_shaped_result(uint64_t* values, const TolvekVector& S) {
  VecResult r = make_shaped_result(reinterpret_cast<int64_t*>(values), S);
  r.type = UINT64;
  return r;
}

uint8_t* u64a_combine_validity(const uint8_t* a, const uint8_t* b, uint32_t n) {
  return combine_validity(a, b, n);
}

uint8_t* u64c_and_validity(const uint8_t* a, const uint8_t* b, uint32_t n) {
  // One bitmap (or none): its masked copy, kept even when every row is valid.
  if (a == nullptr || b == nullptr) return cmp_validity_copy(a != nullptr ? a : b, n).release();
  KernelBuf<uint8_t> out = cmp_bitmap(n);
  const uint64_t bytes = bitmap_bytes(n);
  for (uint64_t k = 0; k < bytes; ++k) out[k] = static_cast<uint8_t>(a[k] & b[k]);
  if (bytes > 0) out[bytes - 1] &= tail_mask(n);
  if (bitmap_all_rows_set(out.get(), n)) return nullptr;
  return out.release();
}

namespace {

// ---------------------------------------------------------------- operations

// apply(x, y, fail): the stored value of x OP y; fail is set when the exact
// result does not exist.
struct AddOp {
  using Tag = U64OvfAdd;
  static constexpr const char* kMismatch = "u64_add: length mismatch";
  static uint64_t apply(uint64_t x, uint64_t y, bool& fail) {
    uint64_t r;
    fail = __builtin_add_overflow(x, y, &r);
    return r;
  }
};
struct SubOp {
  using Tag = U64OvfSub;
  static constexpr const char* kMismatch = "u64_sub: length mismatch";
  static uint64_t apply(uint64_t x, uint64_t y, bool& fail) {
    fail = x < y;
    return x - y;
  }
};
struct MulOp {
  using Tag = U64OvfMul;
  static constexpr const char* kMismatch = "u64_mul: length mismatch";
  static uint64_t apply(uint64_t x, uint64_t y, bool& fail) {
    uint64_t r;
    fail = __builtin_mul_overflow(x, y, &r);
    return r;
  }
};
struct DivOp {
  using Tag = U64OvfDiv;
  static constexpr const char* kMismatch = "u64_div: length mismatch";
  static uint64_t apply(uint64_t x, uint64_t y, bool& fail) {
    fail = y == 0;
    return y == 0 ? 0 : x / y;
  }
};
struct ModOp {
  using Tag = U64OvfMod;
  static constexpr const char* kMismatch = "u64_mod: length mismatch";
  static uint64_t apply(uint64_t x, uint64_t y, bool& fail) {
    fail = y == 0;
    return y == 0 ? 0 : x % y;
  }
};

template <class Op>
constexpr bool divides() {
  return std::is_same_v<Op, DivOp> || std::is_same_v<Op, ModOp>;
}

inline bool row_valid(const uint8_t* validity, uint32_t i) {
  return validity == nullptr || ((validity[i >> 3] >> (i & 7)) & 1) != 0;
}

// ---------------------------------------------------------------- dense loops

// Where the operands come from: two arrays, or one array and the constant c
// on the right or on the left.
enum class Operands { kArrays, kConstRight, kConstLeft };

template <Operands kFrom>
inline uint64_t left_at(const uint64_t* a, uint64_t c, uint64_t i) {
  return kFrom == Operands::kConstLeft ? c : a[i];
}
template <Operands kFrom>
inline uint64_t right_at(const uint64_t* a, const uint64_t* b, uint64_t c, uint64_t i) {
  return kFrom == Operands::kArrays ? b[i] : kFrom == Operands::kConstRight ? c : a[i];
}

// Addition and subtraction: the carry (borrow) out of the top bit, from the
// operands and the wrapped result alone, ORed into a flag; no branch, so the
// loop vectorises.
template <class Op, Operands kFrom>
NARROW_HOT __attribute__((always_inline)) inline bool addsub_body(const uint64_t* a, const uint64_t* b, uint64_t c,
                                                                   uint64_t* out, uint64_t n) {
  uint64_t carries = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t x = left_at<kFrom>(a, c, i), y = right_at<kFrom>(a, b, c, i);
    if constexpr (std::is_same_v<Op, AddOp>) {
      const uint64_t r = x + y;
      carries |= (x & y) | ((x | y) & ~r);
      out[i] = r;
    } else {
      const uint64_t r = x - y;
      carries |= (~x & y) | (~(x ^ y) & r);
      out[i] = r;
    }
  }
  return (carries >> 63) != 0;
}
template <class Op, Operands kFrom>
NARROW_HOT bool addsub_portable(const uint64_t* a, const uint64_t* b, uint64_t c, uint64_t* out, uint64_t n) {
  return addsub_body<Op, kFrom>(a, b, c, out, n);
}
#if NARROW_HAS_AVX2
template <class Op, Operands kFrom>
NARROW_HOT_AVX2 bool addsub_avx2(const uint64_t* a, const uint64_t* b, uint64_t c, uint64_t* out, uint64_t n) {
  return addsub_body<Op, kFrom>(a, b, c, out, n);
}
#endif

template <Operands kFrom>
bool mul_portable(const uint64_t* a, const uint64_t* b, uint64_t c, uint64_t* out, uint64_t n) {
  bool any = false;
  for (uint64_t i = 0; i < n; ++i) {
    bool f;
    out[i] = MulOp::apply(left_at<kFrom>(a, c, i), right_at<kFrom>(a, b, c, i), f);
    any |= f;
  }
  return any;
}

#if NARROW_HAS_AVX2
// Four lanes whose operands all fit in 32 bits multiply exactly with one
// 32 x 32 -> 64-bit instruction; a block with a wider operand takes the
// 128-bit test.
__attribute__((target("avx2"))) inline __m256i load4(const uint64_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

template <Operands kFrom>
__attribute__((target("avx2"))) bool mul_avx2(const uint64_t* a, const uint64_t* b, uint64_t c, uint64_t* out,
                                              uint64_t n) {
  const __m256i cv = _mm256_set1_epi64x(static_cast<int64_t>(c));
  bool any = false;
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256i x = kFrom == Operands::kConstLeft ? cv : load4(a + i);
    const __m256i y = kFrom == Operands::kArrays ? load4(b + i) : kFrom == Operands::kConstRight ? cv : load4(a + i);
    const __m256i high = _mm256_srli_epi64(_mm256_or_si256(x, y), 32);
    if (_mm256_testz_si256(high, high)) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_mul_epu32(x, y));
    } else {
      any |= mul_portable<kFrom>(a + i, kFrom == Operands::kArrays ? b + i : b, c, out + i, 4);
    }
  }
  if (i < n) any |= mul_portable<kFrom>(a + i, kFrom == Operands::kArrays ? b + i : b, c, out + i, n - i);
  return any;
}
#endif

// Division and remainder by a constant divisor that is not 0: no value fails,
// and the magic number replaces a division per value.
template <class Op>
inline uint64_t divided(const UnsignedMagicDivisor& m, uint64_t divisor, uint64_t x) {
  const uint64_t q = m.quotient(x);
  return std::is_same_v<Op, DivOp> ? q : x - q * divisor;
}

template <class Op>
void by_divisor_portable(const uint64_t* in, uint64_t n, uint64_t divisor, uint64_t* out) {
  const UnsignedMagicDivisor m(divisor);
  for (uint64_t i = 0; i < n; ++i) out[i] = divided<Op>(m, divisor, in[i]);
}

#if NARROW_HAS_AVX2
// A divisor of 32 bits: four values that all fit in 32 bits divide in their
// 64-bit lanes by the 32-bit magic number (one 32 x 32 -> 64-bit multiply
// gives the high half); four with a wider value take the 64-bit magic number.
template <class Op>
__attribute__((target("avx2"))) void by_divisor_avx2(const uint64_t* in, uint64_t n, uint64_t divisor,
                                                     uint64_t* out) {
  const UnsignedMagicDivisor wide(divisor);
  const UnsignedMagicDivisor32 m(static_cast<uint32_t>(divisor));
  const __m256i mul = _mm256_set1_epi64x(m.multiplier), dv = _mm256_set1_epi64x(static_cast<int64_t>(divisor));
  const __m128i shift1 = _mm_cvtsi32_si128(m.shift1), shift2 = _mm_cvtsi32_si128(m.shift2);
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256i x = load4(in + i);
    const __m256i high = _mm256_srli_epi64(x, 32);
    if (!_mm256_testz_si256(high, high)) {
      for (int k = 0; k < 4; ++k) out[i + k] = divided<Op>(wide, divisor, in[i + k]);
      continue;
    }
    const __m256i t = _mm256_srli_epi64(_mm256_mul_epu32(x, mul), 32);
    const __m256i q = _mm256_srl_epi64(_mm256_add_epi64(t, _mm256_srl_epi64(_mm256_sub_epi64(x, t), shift1)), shift2);
    const __m256i r = std::is_same_v<Op, DivOp> ? q : _mm256_sub_epi64(x, _mm256_mul_epu32(q, dv));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), r);
  }
  by_divisor_portable<Op>(in + i, n - i, divisor, out + i);
}
#endif

template <class Op>
void by_divisor(const uint64_t* in, uint64_t n, uint64_t divisor, uint64_t* out) {
#if NARROW_HAS_AVX2
  if (divisor <= UINT32_MAX && kernels_use_avx2()) return by_divisor_avx2<Op>(in, n, divisor, out);
#endif
  by_divisor_portable<Op>(in, n, divisor, out);
}

#if NARROW_HAS_AVX2
// Two columns: four rows whose values all fit in 32 bits divide through double
// division (small_divide.h), a zero divisor storing 0 after dividing by 1;
// other groups of four divide one by one.
template <class Op>
__attribute__((target("avx2"))) bool divide_avx2(const uint64_t* a, const uint64_t* b, uint64_t* out, uint64_t n) {
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi64x(1);
  __m256i zeros = zero;
  bool any = false;
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256i x = load4(a + i), y = load4(b + i);
    if (!small_divide::fits4<false>(x, y)) {
      for (int k = 0; k < 4; ++k) {
        bool f;
        out[i + k] = Op::apply(a[i + k], b[i + k], f);
        any |= f;
      }
      continue;
    }
    const __m256i is_zero = _mm256_cmpeq_epi64(y, zero);
    const __m256i safe = _mm256_blendv_epi8(y, one, is_zero);
    const __m256i q = small_divide::quotient4<false>(x, safe);
    const __m256i r = std::is_same_v<Op, DivOp> ? q : small_divide::remainder4<false>(x, safe, q);
    zeros = _mm256_or_si256(zeros, is_zero);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_andnot_si256(is_zero, r));
  }
  for (; i < n; ++i) {
    bool f;
    out[i] = Op::apply(a[i], b[i], f);
    any |= f;
  }
  return any || !_mm256_testz_si256(zeros, zeros);
}
#endif

// out[i] = a[i] OP b[i], or against the constant c; returns whether any value
// failed. b is read only for kArrays, c only for the others.
template <class Op, Operands kFrom>
bool dense(const uint64_t* a, const uint64_t* b, uint64_t c, uint64_t* out, uint64_t n) {
  if constexpr (std::is_same_v<Op, AddOp> || std::is_same_v<Op, SubOp>) {
#if NARROW_HAS_AVX2
    if (kernels_use_avx2()) return addsub_avx2<Op, kFrom>(a, b, c, out, n);
#endif
    return addsub_portable<Op, kFrom>(a, b, c, out, n);
  } else if constexpr (std::is_same_v<Op, MulOp>) {
#if NARROW_HAS_AVX2
    if (kernels_use_avx2()) return mul_avx2<kFrom>(a, b, c, out, n);
#endif
    return mul_portable<kFrom>(a, b, c, out, n);
  } else {
    if (kFrom == Operands::kConstRight && c != 0) {
      by_divisor<Op>(a, n, c, out);
      return false;
    }
#if NARROW_HAS_AVX2
    if (kFrom == Operands::kArrays && kernels_use_avx2()) return divide_avx2<Op>(a, b, out, n);
#endif
    bool any = false;
    for (uint64_t i = 0; i < n; ++i) {
      bool f;
      out[i] = Op::apply(left_at<kFrom>(a, c, i), right_at<kFrom>(a, b, c, i), f);
      any |= f;
    }
    return any;
  }
}

// out[j] = in[j] OP c (or c OP in[j] when kConstLeft); returns whether any
// value failed.
template <class Op, bool kConstLeft>
bool values_with_constant(const uint64_t* in, uint64_t count, uint64_t c, uint64_t* out) {
  return dense<Op, kConstLeft ? Operands::kConstLeft : Operands::kConstRight>(in, nullptr, c, out, count);
}

template <class Op>
VecResult binary(const TolvekVector& a, const TolvekVector& b) {
  if (a.length != b.length) throw std::invalid_argument(Op::kMismatch);
  const uint32_t n = a.length;
  // A side is a constant only without a bitmap: a constant with nulls varies
  // per row in its validity.
  const bool b_const = b.data_length == 1 && b.validity == nullptr;
  const bool a_const = !b_const && a.data_length == 1 && a.validity == nullptr;
  const uint64_t* ad = static_cast<const uint64_t*>(a.data);
  const uint64_t* bd = static_cast<const uint64_t*>(b.data);
  const bool zero_divisor = divides<Op>() && b_const && bd[0] == 0;
  if ((b_const || a_const) && !zero_divisor) {
    const TolvekVector& side = b_const ? a : b;
    const uint64_t c = b_const ? bd[0] : ad[0];
    const uint64_t count = side.data_length;
    KernelBuf<uint64_t> values = kernel_buf<uint64_t>(count == 0 ? 1 : count);
    if (count == 0) values[0] = 0;
    const uint64_t* in = static_cast<const uint64_t*>(side.data);
    const bool failed = b_const ? values_with_constant<Op, false>(in, count, c, values.get())
                                : values_with_constant<Op, true>(in, count, c, values.get());
    if (!failed) return u64a_make_shaped_result(values.release(), side);
    // Some physical value failed: the row walk below finds out whether a
    // valid row uses it.
  }

  KernelBuf<uint64_t> out = kernel_buf<uint64_t>(n == 0 ? 1 : n);
  if (n == 0) out[0] = 0;
  const uint32_t* as = a.selection;
  const uint32_t* bs = b.selection;
  bool failed = false;
  if ((a.flags & SEL_IDENTITY) && (b.flags & SEL_IDENTITY)) {
    failed = dense<Op, Operands::kArrays>(ad, bd, 0, out.get(), n);
  } else {
    for (uint32_t i = 0; i < n; ++i) {
      bool f;
      out[i] = Op::apply(ad[as[i]], bd[bs[i]], f);
      failed |= f;
    }
  }
  if (failed) {
    for (uint32_t i = 0; i < n; ++i) {
      if (!row_valid(a.validity, i) || !row_valid(b.validity, i)) continue;
      bool f;
      (void)Op::apply(ad[as[i]], bd[bs[i]], f);
      if (f) u64c_throw<typename Op::Tag>(out.release(), 64);
    }
  }
  uint8_t* validity = u64a_combine_validity(a.validity, b.validity, n);
  return dense_result(out.release(), validity, n, UINT64);
}

template <class Op>
VecResult with_scalar(const TolvekVector& v, int64_t scalar) {
  const uint64_t s = static_cast<uint64_t>(scalar);
  const uint64_t count = v.data_length;
  KernelBuf<uint64_t> values = kernel_buf<uint64_t>(count == 0 ? 1 : count);
  if (count == 0) values[0] = 0;
  const uint64_t* d = static_cast<const uint64_t*>(v.data);
  if constexpr (divides<Op>()) {
    if (s == 0) {
      std::memset(values.get(), 0, (count == 0 ? 1 : count) * sizeof(uint64_t));
      bool any_valid = false;
      if (count > 0) {
        for (uint32_t i = 0; i < v.length && !any_valid; ++i) any_valid = row_valid(v.validity, i);
      }
      if (any_valid) u64c_throw<typename Op::Tag>(values.release(), 64);
      return u64a_make_shaped_result(values.release(), v);
    }
  }
  const bool failed = values_with_constant<Op, false>(d, count, s, values.get());
  if (failed) {
    for (uint32_t i = 0; i < v.length; ++i) {
      if (!row_valid(v.validity, i)) continue;
      bool f;
      (void)Op::apply(d[v.selection[i]], s, f);
      if (f) u64c_throw<typename Op::Tag>(values.release(), 64);
    }
  }
  return u64a_make_shaped_result(values.release(), v);
}

}  // namespace

VecResult u64_add(const TolvekVector& a, const TolvekVector& b) { return binary<AddOp>(a, b); }
VecResult u64_sub(const TolvekVector& a, const TolvekVector& b) { return binary<SubOp>(a, b); }
VecResult u64_mul(const TolvekVector& a, const TolvekVector& b) { return binary<MulOp>(a, b); }
VecResult u64_div(const TolvekVector& a, const TolvekVector& b) { return binary<DivOp>(a, b); }
VecResult u64_mod(const TolvekVector& a, const TolvekVector& b) { return binary<ModOp>(a, b); }

VecResult u64_add_scalar(const TolvekVector& v, int64_t s) { return with_scalar<AddOp>(v, s); }
VecResult u64_sub_scalar(const TolvekVector& v, int64_t s) { return with_scalar<SubOp>(v, s); }
VecResult u64_mul_scalar(const TolvekVector& v, int64_t s) { return with_scalar<MulOp>(v, s); }
VecResult u64_div_scalar(const TolvekVector& v, int64_t s) { return with_scalar<DivOp>(v, s); }
VecResult u64_mod_scalar(const TolvekVector& v, int64_t s) { return with_scalar<ModOp>(v, s); }

}  // namespace tolvek::ops
