// Division of two columns of 64-bit integers whose values fit in 32 bits, four
// lanes at a time through double division. x86 has no vector integer
// division and its scalar one costs tens of cycles; with both operands below
// 2^32 in magnitude the rounded double quotient never crosses the integer next
// to the exact one (1 / |y| away), so truncating it gives exactly the integer
// quotient. Callers test each group of four and divide the others one by one.
#pragma once
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tolvek::ops::small_divide {

#if defined(__x86_64__)

// Whether all four lanes of x and of y fit the 32-bit range: int32 for
// signed lanes, uint32 for unsigned ones.
template <bool kSigned>
__attribute__((target("avx2"))) inline bool fits4(__m256i x, __m256i y) {
  if constexpr (kSigned) {
    const __m256i bias = _mm256_set1_epi64x(int64_t{1} << 31);
    const __m256i high = _mm256_srli_epi64(_mm256_or_si256(_mm256_add_epi64(x, bias), _mm256_add_epi64(y, bias)), 32);
    return _mm256_testz_si256(high, high) != 0;
  } else {
    const __m256i high = _mm256_srli_epi64(_mm256_or_si256(x, y), 32);
    return _mm256_testz_si256(high, high) != 0;
  }
}

// Lanes holding values of the 32-bit range as doubles: the value's bits are
// placed under the exponent of 2^52 (offset by 2^31 when signed) and the
// offset is taken away, exactly.
template <bool kSigned>
__attribute__((target("avx2"))) inline __m256d to_double4(__m256i v) {
  const __m256i exponent = _mm256_set1_epi64x(0x4330000000000000LL);
  if constexpr (kSigned) {
    const __m256i biased = _mm256_add_epi64(v, _mm256_set1_epi64x(int64_t{1} << 31));
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(biased, exponent)), _mm256_set1_pd(0x1p52 + 0x1p31));
  } else {
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(v, exponent)), _mm256_set1_pd(0x1p52));
  }
}

// The truncated quotients x / y as int64 lanes; y must not be 0 in any lane.
// The integral doubles (below 2^51 in magnitude) come back through the
// mantissa of 1.5 * 2^52.
template <bool kSigned>
__attribute__((target("avx2"))) inline __m256i quotient4(__m256i x, __m256i y) {
  const __m256d q = _mm256_round_pd(_mm256_div_pd(to_double4<kSigned>(x), to_double4<kSigned>(y)),
                                    _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256d magic = _mm256_set1_pd(0x1.8p52);
  return _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(q, magic)), _mm256_castpd_si256(magic));
}

// x - q * y for lanes of the 32-bit range (q the truncated quotient).
template <bool kSigned>
__attribute__((target("avx2"))) inline __m256i remainder4(__m256i x, __m256i y, __m256i q) {
  return _mm256_sub_epi64(x, kSigned ? _mm256_mul_epi32(q, y) : _mm256_mul_epu32(q, y));
}

#endif

}  // namespace tolvek::ops::small_divide
