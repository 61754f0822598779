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

}  // namespace tolvek::ops::simd_avx2

#else
namespace tolvek::ops::simd_avx2 {
#define TOLVEK_SIMD_UNAVAILABLE 1
#define TOLVEK_SIMD_HAS_64 1
#include "tolvek/kernels/compare_simd_defs.inc"
}  // namespace tolvek::ops::simd_avx2
#endif
