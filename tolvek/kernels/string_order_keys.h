// The first step of the string order over eight rows at once: their order
// keys are taken in vector lanes and compared with the other side's, so a
// byte of eight answers comes from the keys alone wherever they differ, and
// only rows whose keys tie are compared in full. AVX2, entered after the
// run-time check; the portable paths compare row by row, with the same bits.
#pragma once
#include <immintrin.h>

#include <cstdint>

#include "tolvek/kernels/string_support.h"

namespace tolvek::ops::strings {

// The slots of rows r and r + 1 in one register.
template <bool kDirect>
__attribute__((target("avx2"))) inline __m256i slot_pair(const RowSlots<kDirect>& rows, uint32_t r) {
  if constexpr (kDirect) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows.slots + r));
  } else {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows.slots + rows.sel[r]));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows.slots + rows.sel[r + 1]));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
  }
}

// Lane r holds the order key of row base + r with its top bit flipped, so that
// signed lane compares order the keys as unsigned numbers.
template <bool kDirect>
__attribute__((target("avx2"))) inline __m256i order_keys8(const RowSlots<kDirect>& rows, uint32_t base) {
  const __m256i s01 = slot_pair(rows, base), s23 = slot_pair(rows, base + 2);
  const __m256i s45 = slot_pair(rows, base + 4), s67 = slot_pair(rows, base + 6);
  // Lanes 0 and 1 of each slot: lengths, then lane 1, of rows 0 2 4 6 | 1 3 5 7.
  const __m256i a = _mm256_unpacklo_epi32(s01, s23);
  const __m256i b = _mm256_unpacklo_epi32(s45, s67);
  const __m256i length = _mm256_unpacklo_epi64(a, b);
  const __m256i lane1 = _mm256_unpackhi_epi64(a, b);
  const __m256i flip = _mm256_set1_epi32(INT32_MIN);
  const __m256i is_long = _mm256_cmpgt_epi32(_mm256_xor_si256(length, flip),
                                             _mm256_set1_epi32(static_cast<int32_t>(kStringInlineMax ^ 0x80000000u)));
  const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,  //
                                        3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  // A long slot's key is lane 1 as it stands, a short one's its bytes big-endian.
  const __m256i key = _mm256_blendv_epi8(_mm256_shuffle_epi8(lane1, swap), lane1, is_long);
  const __m256i in_row_order = _mm256_permutevar8x32_epi32(key, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  return _mm256_xor_si256(in_row_order, flip);
}

__attribute__((target("avx2"))) inline uint32_t lane_bits(__m256i m) {
  return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(m)));
}

// Bits of the rows whose keys tie answered in full, one by one; the ties are
// counted into `tied`.
template <class Answer>
inline uint8_t settle_ties(uint32_t bits, uint32_t ties, uint32_t base, Answer& answer_of, uint32_t& tied) {
  tied += static_cast<uint32_t>(__builtin_popcount(ties));
  for (; ties != 0; ties &= ties - 1) {
    const uint32_t b = static_cast<uint32_t>(__builtin_ctz(ties));
    bits |= static_cast<uint32_t>(answer_of(base + b)) << b;
  }
  return static_cast<uint8_t>(bits);
}

// Full byte k of op O (an order op) between rows of `left` and a side whose
// keys are in `right_keys` (flipped as order_keys8 gives them).
template <Op O, class Answer>
__attribute__((target("avx2"))) inline uint8_t order_byte(__m256i left, __m256i right, uint32_t base,
                                                          Answer& answer_of, uint32_t& tied) {
  const uint32_t below = lane_bits(_mm256_cmpgt_epi32(right, left));
  const uint32_t above = lane_bits(_mm256_cmpgt_epi32(left, right));
  const uint32_t bits = (O == Op::kLt || O == Op::kLe) ? below : above;
  return settle_ties(bits, ~(below | above) & 0xFFu, base, answer_of, tied);
}

// Full byte k of op O, rows against one string whose order key is `key`.
template <Op O, bool kDirect, class Answer>
__attribute__((target("avx2"))) uint8_t order_byte_scalar(const RowSlots<kDirect>& rows, uint32_t k, uint32_t key,
                                                          Answer& answer_of, uint32_t& tied) {
  const __m256i bound = _mm256_set1_epi32(static_cast<int32_t>(key ^ 0x80000000u));
  return order_byte<O>(order_keys8(rows, k * 8), bound, k * 8, answer_of, tied);
}

// Full byte k of op O, rows of one side against the same rows of the other.
template <Op O, bool kDirect, class Answer>
__attribute__((target("avx2"))) uint8_t order_byte_vector(const RowSlots<kDirect>& a, const RowSlots<kDirect>& b,
                                                          uint32_t k, Answer& answer_of, uint32_t& tied) {
  return order_byte<O>(order_keys8(a, k * 8), order_keys8(b, k * 8), k * 8, answer_of, tied);
}

// Full byte k of the range test: a row whose key lies strictly between the
// bounds' keys is in range, one outside them is not, whatever the bounds'
// inclusiveness; rows whose key ties a bound's are tested in full.
template <bool kDirect, class Answer>
__attribute__((target("avx2"))) uint8_t range_byte(const RowSlots<kDirect>& rows, uint32_t k, uint32_t lower_key,
                                                   uint32_t upper_key, Answer& answer_of, uint32_t& tied) {
  const __m256i keys = order_keys8(rows, k * 8);
  const __m256i lower = _mm256_set1_epi32(static_cast<int32_t>(lower_key ^ 0x80000000u));
  const __m256i upper = _mm256_set1_epi32(static_cast<int32_t>(upper_key ^ 0x80000000u));
  const uint32_t inside = lane_bits(_mm256_and_si256(_mm256_cmpgt_epi32(keys, lower), _mm256_cmpgt_epi32(upper, keys)));
  const uint32_t ties =
      lane_bits(_mm256_or_si256(_mm256_cmpeq_epi32(keys, lower), _mm256_cmpeq_epi32(keys, upper)));
  return settle_ties(inside, ties, k * 8, answer_of, tied);
}

}  // namespace tolvek::ops::strings
