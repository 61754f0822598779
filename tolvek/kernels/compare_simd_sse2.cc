// The vectorised comparison steps in SSE2, the x86-64 baseline.
#include <cstdlib>
#include <cstring>

#include "tolvek/kernels/compare_simd.h"

#if defined(__x86_64__) && defined(__SSE2__)
#include <emmintrin.h>

namespace tolvek::ops::simd_sse2 {
namespace {

constexpr size_t kVectorBytes = 16;

template <class M>
inline uint32_t lane_bits(M m) {
  static_assert(sizeof(M) == 16, "one SSE2 register");
  __m128i r;
  std::memcpy(&r, &m, 16);
  constexpr size_t kLane = sizeof(m[0]);
  if constexpr (kLane == 1) {
    return static_cast<uint32_t>(_mm_movemask_epi8(r));
  } else if constexpr (kLane == 2) {
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(r, r))) & 0xFFu;
  } else if constexpr (kLane == 4) {
    return static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(r)));
  } else {
    return static_cast<uint32_t>(_mm_movemask_pd(_mm_castsi128_pd(r)));
  }
}

#include "tolvek/kernels/compare_simd_body.inc"

}  // namespace

#include "tolvek/kernels/compare_simd_defs.inc"

}  // namespace tolvek::ops::simd_sse2

#else
// Without SSE2 the scalar level is the only one; these are never entered.
namespace tolvek::ops::simd_sse2 {
#define TOLVEK_SIMD_UNAVAILABLE 1
#include "tolvek/kernels/compare_simd_defs.inc"
}  // namespace tolvek::ops::simd_sse2
#endif
