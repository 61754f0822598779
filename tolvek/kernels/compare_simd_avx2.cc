// The vectorised comparison steps in AVX2. This file alone is compiled with
// -mavx2 (see CMakeLists.txt) and is entered only after the processor check,
// so it defines nothing with external linkage but its step functions, and no
// inline function that another translation unit could pick up.
#include <cstdlib>
#include <cstring>

#include "tolvek/kernels/compare_simd.h"

#if defined(__x86_64__) && defined(__AVX2__)
#include <immintrin.h>

namespace tolvek::ops::simd_avx2 {
namespace {

constexpr size_t kVectorBytes = 32;

template <class M>
inline uint32_t lane_bits(M m) {
  static_assert(sizeof(M) == 32, "one AVX2 register");
  __m256i r;
  std::memcpy(&r, &m, 32);
  constexpr size_t kLane = sizeof(m[0]);
  if constexpr (kLane == 1) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(r));
  } else if constexpr (kLane == 2) {
    const __m128i packed =
        _mm_packs_epi16(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
    return static_cast<uint32_t>(_mm_movemask_epi8(packed));
  } else if constexpr (kLane == 4) {
    return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(r)));
  } else {
    return static_cast<uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(r)));
  }
}

#include "tolvek/kernels/compare_simd_body.inc"

}  // namespace

#define TOLVEK_SIMD_HAS_64 1
#include "tolvek/kernels/compare_simd_defs.inc"

// A byte's answer from two in-lane shuffles by its low nibble, which give its
// column's bits (byte_set_columns), the half chosen by the byte's top bit and
// the bit within it by a third shuffle of the high nibble.
void byte_set_blocks(const uint8_t* x, size_t blocks, const uint8_t* table, const uint8_t* validity, uint8_t* out) {
  alignas(16) uint8_t low_half[16], high_half[16];
  byte_set_columns(table, low_half, high_half);
  const __m256i ta = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(low_half)));
  const __m256i tb = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(high_half)));
  const __m256i weights = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8,
                                           16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i zero = _mm256_setzero_si256();
  for (size_t b = 0; b < blocks; ++b) {
    uint64_t word = 0;
    for (size_t r = 0; r < 2; ++r) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + b * 64 + r * 32));
      const __m256i lo = _mm256_and_si256(v, nibble);
      const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
      const __m256i column = _mm256_blendv_epi8(_mm256_shuffle_epi8(ta, lo), _mm256_shuffle_epi8(tb, lo), v);
      const __m256i miss = _mm256_cmpeq_epi8(_mm256_and_si256(column, _mm256_shuffle_epi8(weights, hi)), zero);
      word |= static_cast<uint64_t>(~static_cast<uint32_t>(_mm256_movemask_epi8(miss))) << (r * 32);
    }
    if (validity != nullptr) {
      uint64_t m;
      std::memcpy(&m, validity + b * 8, 8);
      word &= m;
    }
    std::memcpy(out + b * 8, &word, 8);
  }
}

bool compiled() { return true; }

}  // namespace tolvek::ops::simd_avx2

#else
namespace tolvek::ops::simd_avx2 {
#define TOLVEK_SIMD_UNAVAILABLE 1
#define TOLVEK_SIMD_HAS_64 1
#include "tolvek/kernels/compare_simd_defs.inc"
void byte_set_blocks(const uint8_t*, size_t, const uint8_t*, const uint8_t*, uint8_t*) { std::abort(); }
bool compiled() { return false; }
}  // namespace tolvek::ops::simd_avx2
#endif
