// The vectorised comparison steps in AVX-512 (F and BW). This file alone is
// compiled with those flags (see CMakeLists.txt) and is entered only after the
// processor check, so it defines nothing with external linkage but its step
// functions, and no inline function that another translation unit could pick
// up.
//
// Unlike the SSE2 and AVX2 steps (compare_simd_body.inc over the compiler's
// generic vectors), every comparison here writes its lanes straight into a
// mask register, one bit per lane, so a 64-row block is a handful of compares
// and the bits need no gathering out of vector lanes.
#include <cstdlib>
#include <cstring>

#include "tolvek/kernels/compare_simd.h"

#if defined(__x86_64__) && defined(__AVX512F__) && defined(__AVX512BW__)
#include <immintrin.h>

namespace tolvek::ops::simd_avx512 {
namespace {

// The integer comparison predicate of a relation (row value on the left).
template <IntRel R>
constexpr int int_predicate() {
  if constexpr (R == IntRel::kEq) return _MM_CMPINT_EQ;
  else if constexpr (R == IntRel::kNe) return _MM_CMPINT_NE;
  else if constexpr (R == IntRel::kGt) return _MM_CMPINT_NLE;
  else if constexpr (R == IntRel::kGe) return _MM_CMPINT_NLT;
  else if constexpr (R == IntRel::kLt) return _MM_CMPINT_LT;
  else return _MM_CMPINT_LE;
}

// One register of lanes of T: load, broadcast, and the comparison of two
// registers into a mask (the lanes of `keep` only, when given), lane 0 in bit 0.
template <class T>
struct Lanes;

#define TOLVEK_INT_LANES(T, suffix, set1)                                                     \
  template <>                                                                                 \
  struct Lanes<T> {                                                                           \
    using Reg = __m512i;                                                                      \
    static Reg load(const T* p) { return _mm512_loadu_si512(p); }                              \
    static Reg splat(T s) { return set1(s); }                                                 \
    template <int P>                                                                          \
    static uint64_t cmp(Reg a, Reg b) { return _mm512_cmp_##suffix##_mask(a, b, P); }          \
    template <int P>                                                                          \
    static uint64_t cmp(uint64_t keep, Reg a, Reg b) {                                        \
      return _mm512_mask_cmp_##suffix##_mask(keep, a, b, P);                                  \
    }                                                                                         \
  };
TOLVEK_INT_LANES(int8_t, epi8, _mm512_set1_epi8)
TOLVEK_INT_LANES(uint8_t, epu8, _mm512_set1_epi8)
TOLVEK_INT_LANES(int16_t, epi16, _mm512_set1_epi16)
TOLVEK_INT_LANES(uint16_t, epu16, _mm512_set1_epi16)
TOLVEK_INT_LANES(int32_t, epi32, _mm512_set1_epi32)
TOLVEK_INT_LANES(uint32_t, epu32, _mm512_set1_epi32)
TOLVEK_INT_LANES(int64_t, epi64, _mm512_set1_epi64)
TOLVEK_INT_LANES(uint64_t, epu64, _mm512_set1_epi64)
#undef TOLVEK_INT_LANES

template <>
struct Lanes<float> {
  using Reg = __m512;
  static Reg load(const float* p) { return _mm512_loadu_ps(p); }
  static Reg splat(float s) { return _mm512_set1_ps(s); }
  template <int P>
  static uint64_t cmp(Reg a, Reg b) { return _mm512_cmp_ps_mask(a, b, P); }
  template <int P>
  static uint64_t cmp(uint64_t keep, Reg a, Reg b) { return _mm512_mask_cmp_ps_mask(keep, a, b, P); }
};
template <>
struct Lanes<double> {
  using Reg = __m512d;
  static Reg load(const double* p) { return _mm512_loadu_pd(p); }
  static Reg splat(double s) { return _mm512_set1_pd(s); }
  template <int P>
  static uint64_t cmp(Reg a, Reg b) { return _mm512_cmp_pd_mask(a, b, P); }
  template <int P>
  static uint64_t cmp(uint64_t keep, Reg a, Reg b) { return _mm512_mask_cmp_pd_mask(keep, a, b, P); }
};

inline uint64_t load_word(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Blocks of 64 rows: `mask_of(row)` gives the mask of the register of lanes
// from `row`; the masks of a block land at constant bit positions of its word.
template <class T, class MaskOf>
inline void run_blocks(size_t blocks, const uint8_t* validity, uint8_t* out, MaskOf mask_of) {
  constexpr size_t kLanes = 64 / sizeof(T);
  for (size_t b = 0; b < blocks; ++b) {
    uint64_t word = 0;
#pragma GCC unroll 8
    for (size_t r = 0; r < 64 / kLanes; ++r) word |= mask_of(b * 64 + r * kLanes) << (r * kLanes);
    if (validity != nullptr) word &= load_word(validity + b * 8);
    std::memcpy(out + b * 8, &word, 8);
  }
}

template <class T, IntRel R>
void int_rel_impl(const T* x, size_t blocks, T s, const uint8_t* validity, uint8_t* out) {
  using L = Lanes<T>;
  const typename L::Reg vs = L::splat(s);
  run_blocks<T>(blocks, validity, out,
                [&](size_t at) { return L::template cmp<int_predicate<R>()>(L::load(x + at), vs); });
}

template <class T>
void int_rel_any(const T* x, size_t blocks, T s, IntRel rel, const uint8_t* validity, uint8_t* out) {
  switch (rel) {
    case IntRel::kEq: return int_rel_impl<T, IntRel::kEq>(x, blocks, s, validity, out);
    case IntRel::kNe: return int_rel_impl<T, IntRel::kNe>(x, blocks, s, validity, out);
    case IntRel::kGt: return int_rel_impl<T, IntRel::kGt>(x, blocks, s, validity, out);
    case IntRel::kGe: return int_rel_impl<T, IntRel::kGe>(x, blocks, s, validity, out);
    case IntRel::kLt: return int_rel_impl<T, IntRel::kLt>(x, blocks, s, validity, out);
    default: return int_rel_impl<T, IntRel::kLe>(x, blocks, s, validity, out);
  }
}

template <class T>
void int_range_any(const T* x, size_t blocks, T lo, T hi, const uint8_t* validity, uint8_t* out) {
  using L = Lanes<T>;
  const typename L::Reg vlo = L::splat(lo);
  const typename L::Reg vhi = L::splat(hi);
  run_blocks<T>(blocks, validity, out, [&](size_t at) {
    const typename L::Reg v = L::load(x + at);
    return L::template cmp<_MM_CMPINT_LE>(L::template cmp<_MM_CMPINT_NLT>(v, vlo), v, vhi);
  });
}

template <class T, IntRel R>
void int_pair_impl(const T* a, const T* b, size_t blocks, const uint8_t* validity, uint8_t* out) {
  using L = Lanes<T>;
  run_blocks<T>(blocks, validity, out,
                [&](size_t at) { return L::template cmp<int_predicate<R>()>(L::load(a + at), L::load(b + at)); });
}

template <class T>
void int_pair_any(const T* a, const T* b, size_t blocks, IntRel rel, const uint8_t* validity, uint8_t* out) {
  switch (rel) {
    case IntRel::kEq: return int_pair_impl<T, IntRel::kEq>(a, b, blocks, validity, out);
    case IntRel::kNe: return int_pair_impl<T, IntRel::kNe>(a, b, blocks, validity, out);
    case IntRel::kGt: return int_pair_impl<T, IntRel::kGt>(a, b, blocks, validity, out);
    case IntRel::kGe: return int_pair_impl<T, IntRel::kGe>(a, b, blocks, validity, out);
    case IntRel::kLt: return int_pair_impl<T, IntRel::kLt>(a, b, blocks, validity, out);
    default: return int_pair_impl<T, IntRel::kLe>(a, b, blocks, validity, out);
  }
}

// a[i] rel b[i] under the NaN-greatest order, in the forms of one ordered
// comparison and one NaN test each (EQ takes both NaN tests); a NaN test is
// the unordered comparison of a value with itself, and a masked comparison
// is the AND of its mask with the comparison:
//   EQ  x == y  or (x NaN and y NaN)        GT  y not NaN and not (x <= y)
//   GE  x NaN   or x >= y                   LT  x not NaN and not (x >= y)
//   LE  y NaN   or x <= y                   NE  not EQ
// The ordered predicates are false and the negated (unordered) ones true
// whenever a NaN takes part, so each form equals the order's rule for every
// pair of bit patterns.
template <class T, IntRel R>
inline uint64_t fp_pair_mask(typename Lanes<T>::Reg x, typename Lanes<T>::Reg y) {
  using L = Lanes<T>;
  constexpr uint64_t kAll = 64 / sizeof(T) == 16 ? 0xFFFF : 0xFF;
  if constexpr (R == IntRel::kEq || R == IntRel::kNe) {
    const uint64_t eq = L::template cmp<_CMP_EQ_OQ>(x, y) |
                        L::template cmp<_CMP_UNORD_Q>(L::template cmp<_CMP_UNORD_Q>(x, x), y, y);
    return R == IntRel::kEq ? eq : eq ^ kAll;
  } else if constexpr (R == IntRel::kGt) {
    return L::template cmp<_CMP_NLE_UQ>(L::template cmp<_CMP_ORD_Q>(y, y), x, y);
  } else if constexpr (R == IntRel::kGe) {
    return L::template cmp<_CMP_UNORD_Q>(x, x) | L::template cmp<_CMP_GE_OQ>(x, y);
  } else if constexpr (R == IntRel::kLt) {
    return L::template cmp<_CMP_NGE_UQ>(L::template cmp<_CMP_ORD_Q>(x, x), x, y);
  } else {
    return L::template cmp<_CMP_UNORD_Q>(y, y) | L::template cmp<_CMP_LE_OQ>(x, y);
  }
}

template <class T, IntRel R>
void fp_pair_impl(const T* a, const T* b, size_t blocks, const uint8_t* validity, uint8_t* out) {
  using L = Lanes<T>;
  run_blocks<T>(blocks, validity, out,
                [&](size_t at) { return fp_pair_mask<T, R>(L::load(a + at), L::load(b + at)); });
}

template <class T>
void fp_pair_any(const T* a, const T* b, size_t blocks, IntRel rel, const uint8_t* validity, uint8_t* out) {
  switch (rel) {
    case IntRel::kEq: return fp_pair_impl<T, IntRel::kEq>(a, b, blocks, validity, out);
    case IntRel::kNe: return fp_pair_impl<T, IntRel::kNe>(a, b, blocks, validity, out);
    case IntRel::kGt: return fp_pair_impl<T, IntRel::kGt>(a, b, blocks, validity, out);
    case IntRel::kGe: return fp_pair_impl<T, IntRel::kGe>(a, b, blocks, validity, out);
    case IntRel::kLt: return fp_pair_impl<T, IntRel::kLt>(a, b, blocks, validity, out);
    default: return fp_pair_impl<T, IntRel::kLe>(a, b, blocks, validity, out);
  }
}

// The comparison predicate of one side against y (kUnord and kOrd compare
// the value with itself). kTrue is never asked for: a pair with a kTrue side
// evaluates the other side alone.
template <FpSide S>
constexpr int fp_predicate() {
  if constexpr (S == FpSide::kEq) return _CMP_EQ_OQ;
  else if constexpr (S == FpSide::kNe) return _CMP_NEQ_UQ;
  else if constexpr (S == FpSide::kNlt) return _CMP_NLT_UQ;
  else if constexpr (S == FpSide::kNle) return _CMP_NLE_UQ;
  else if constexpr (S == FpSide::kLt) return _CMP_LT_OQ;
  else if constexpr (S == FpSide::kLe) return _CMP_LE_OQ;
  else if constexpr (S == FpSide::kUnord) return _CMP_UNORD_Q;
  else return _CMP_ORD_Q;  // kOrd
}
template <FpSide S>
constexpr bool fp_side_on_itself() {
  return S == FpSide::kUnord || S == FpSide::kOrd;
}

template <class T, FpSide A, FpSide B>
void fp_impl(const T* x, size_t blocks, T ya, T yb, const uint8_t* validity, uint8_t* out) {
  using L = Lanes<T>;
  const typename L::Reg va = L::splat(ya);
  const typename L::Reg vb = L::splat(yb);
  run_blocks<T>(blocks, validity, out, [&](size_t at) -> uint64_t {
    const typename L::Reg v = L::load(x + at);
    if constexpr (B == FpSide::kTrue) {
      return L::template cmp<fp_predicate<A>()>(v, fp_side_on_itself<A>() ? v : va);
    } else if constexpr (A == FpSide::kTrue) {
      return L::template cmp<fp_predicate<B>()>(v, fp_side_on_itself<B>() ? v : vb);
    } else {
      const uint64_t a = L::template cmp<fp_predicate<A>()>(v, fp_side_on_itself<A>() ? v : va);
      return L::template cmp<fp_predicate<B>()>(a, v, fp_side_on_itself<B>() ? v : vb);
    }
  });
}

template <class T>
void fp_any(const T* x, size_t blocks, FpSide a, T ya, FpSide b, T yb, const uint8_t* validity,
            uint8_t* out) {
#define TOLVEK_FP_CASE(A, B)                                                          \
  if (a == FpSide::A && b == FpSide::B) {                                             \
    return fp_impl<T, FpSide::A, FpSide::B>(x, blocks, ya, yb, validity, out);       \
  }
  TOLVEK_FP_PAIRS(TOLVEK_FP_CASE)
#undef TOLVEK_FP_CASE
}

}  // namespace

#define TOLVEK_SIMD_HAS_64 1
#include "tolvek/kernels/compare_simd_defs.inc"

// A byte's answer from two in-lane shuffles by its low nibble, which give its
// column's bits (byte_set_columns), the half chosen by the byte's top bit and
// the bit within it by a third shuffle of the high nibble.
void byte_set_blocks(const uint8_t* x, size_t blocks, const uint8_t* table, const uint8_t* validity, uint8_t* out) {
  // Each 16-byte shuffle table repeated in the four lanes.
  alignas(64) uint8_t low_half[64], high_half[64], weights[64];
  byte_set_columns(table, low_half, high_half);
  for (int k = 0; k < 64; ++k) {
    low_half[k] = low_half[k % 16];
    high_half[k] = high_half[k % 16];
    weights[k] = static_cast<uint8_t>(1u << (k % 8));
  }
  const __m512i ta = _mm512_load_si512(low_half);
  const __m512i tb = _mm512_load_si512(high_half);
  const __m512i bit_of = _mm512_load_si512(weights);
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  for (size_t b = 0; b < blocks; ++b) {
    const __m512i v = _mm512_loadu_si512(x + b * 64);
    const __m512i lo = _mm512_and_si512(v, nibble);
    const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble);
    const __m512i column = _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), _mm512_shuffle_epi8(ta, lo),
                                                  _mm512_shuffle_epi8(tb, lo));
    uint64_t word = _mm512_test_epi8_mask(column, _mm512_shuffle_epi8(bit_of, hi));
    if (validity != nullptr) word &= load_word(validity + b * 8);
    std::memcpy(out + b * 8, &word, 8);
  }
}

// Eight rows at a time: the first and the last eight bytes of each value of a
// side gathered into a register each and byte-reversed into numbers; the
// first halves decide, the last halves on a tie.
struct UuidHalves {
  __m512i first, last;
};

inline UuidHalves uuid_halves(const uint8_t* p, __m512i reverse) {
  const __m512i firsts = _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
  const __m512i lasts = _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1);
  const __m512i x0 = _mm512_loadu_si512(p), x1 = _mm512_loadu_si512(p + 64);
  return UuidHalves{_mm512_shuffle_epi8(_mm512_permutex2var_epi64(x0, firsts, x1), reverse),
                    _mm512_shuffle_epi8(_mm512_permutex2var_epi64(x0, lasts, x1), reverse)};
}

template <IntRel R>
void uuid_pair_impl(const uint8_t* a, const uint8_t* b, size_t blocks, const uint8_t* validity, uint8_t* out) {
  alignas(64) uint8_t reverse_bytes[64];
  for (int k = 0; k < 64; ++k) reverse_bytes[k] = static_cast<uint8_t>((k & 8) + 7 - (k & 7));
  const __m512i reverse = _mm512_load_si512(reverse_bytes);
  // EQ, GT and LT are computed; NE, LE and GE are their complements.
  constexpr bool kNegate = R == IntRel::kNe || R == IntRel::kLe || R == IntRel::kGe;
  constexpr int kPredicate = (R == IntRel::kEq || R == IntRel::kNe) ? _MM_CMPINT_EQ
                             : (R == IntRel::kGt || R == IntRel::kLe) ? _MM_CMPINT_NLE
                                                                      : _MM_CMPINT_LT;
  for (size_t blk = 0; blk < blocks; ++blk) {
    uint64_t word = 0;
    for (size_t r = 0; r < 8; ++r) {
      const size_t row = blk * 64 + r * 8;
      const UuidHalves x = uuid_halves(a + row * 16, reverse), y = uuid_halves(b + row * 16, reverse);
      const __mmask8 first_eq = _mm512_cmp_epu64_mask(x.first, y.first, _MM_CMPINT_EQ);
      const __mmask8 last_holds = _mm512_mask_cmp_epu64_mask(first_eq, x.last, y.last, kPredicate);
      uint32_t holds = kPredicate == _MM_CMPINT_EQ
                           ? last_holds
                           : static_cast<uint32_t>(_mm512_cmp_epu64_mask(x.first, y.first, kPredicate) | last_holds);
      if (kNegate) holds = ~holds & 0xFFu;
      word |= static_cast<uint64_t>(holds) << (r * 8);
    }
    if (validity != nullptr) word &= load_word(validity + blk * 8);
    std::memcpy(out + blk * 8, &word, 8);
  }
}

void uuid_pair_blocks(const uint8_t* a, const uint8_t* b, size_t blocks, IntRel rel, const uint8_t* validity,
                      uint8_t* out) {
  switch (rel) {
    case IntRel::kEq: return uuid_pair_impl<IntRel::kEq>(a, b, blocks, validity, out);
    case IntRel::kNe: return uuid_pair_impl<IntRel::kNe>(a, b, blocks, validity, out);
    case IntRel::kGt: return uuid_pair_impl<IntRel::kGt>(a, b, blocks, validity, out);
    case IntRel::kGe: return uuid_pair_impl<IntRel::kGe>(a, b, blocks, validity, out);
    case IntRel::kLt: return uuid_pair_impl<IntRel::kLt>(a, b, blocks, validity, out);
    default: return uuid_pair_impl<IntRel::kLe>(a, b, blocks, validity, out);
  }
}

bool compiled() { return true; }

}  // namespace tolvek::ops::simd_avx512

#else
namespace tolvek::ops::simd_avx512 {
#define TOLVEK_SIMD_UNAVAILABLE 1
#define TOLVEK_SIMD_HAS_64 1
#include "tolvek/kernels/compare_simd_defs.inc"
void byte_set_blocks(const uint8_t*, size_t, const uint8_t*, const uint8_t*, uint8_t*) { std::abort(); }
void uuid_pair_blocks(const uint8_t*, const uint8_t*, size_t, IntRel, const uint8_t*, uint8_t*) { std::abort(); }
bool compiled() { return false; }
}  // namespace tolvek::ops::simd_avx512
#endif
