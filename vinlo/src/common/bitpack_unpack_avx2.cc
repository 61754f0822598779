#include "vinlo/src/common/bitpack_unpack_avx2.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>

#include "tolvek/core/simd_env.h"

namespace vinlo {

#if defined(__x86_64__)

namespace {
constinit tolvek::CpuFlag g_avx2{"unpack avx2 check", [] { return __builtin_cpu_supports("avx2") != 0; }};
}  // namespace

bool unpack_avx2_available() { return g_avx2.get(); }

// Eight values of W bits fill W bytes. Values 0-3 lie in the group's first
// 16 bytes, values 4-7 in the 16 bytes from byte W/2 on; one byte shuffle
// per 128-bit half gathers each value's 4-byte word, a per-lane shift and a
// mask finish it.
__attribute__((target("avx2"))) uint64_t unpack_u32_avx2(const uint8_t* body, uint64_t body_len,
                                                         uint64_t count, unsigned width,
                                                         uint32_t* out) {
  if (width == 0 || width > kUnpackAvx2MaxWidth) return 0;
  const uint64_t high = (4 * width) / 8;  // where the second half's window starts
  if (body_len < high + 16) return 0;
  const uint64_t groups = std::min<uint64_t>(count / 8, (body_len - high - 16) / width + 1);

  alignas(32) uint8_t control[32];
  alignas(32) uint32_t shifts[8];
  for (unsigned j = 0; j < 8; ++j) {
    const unsigned bit = j * width;
    const unsigned start = bit / 8 - (j < 4 ? 0 : static_cast<unsigned>(high));
    for (unsigned b = 0; b < 4; ++b) control[4 * j + b] = static_cast<uint8_t>(start + b);
    shifts[j] = bit % 8;
  }
  const __m256i ctl = _mm256_load_si256(reinterpret_cast<const __m256i*>(control));
  const __m256i shift = _mm256_load_si256(reinterpret_cast<const __m256i*>(shifts));
  const __m256i mask = _mm256_set1_epi32(static_cast<int>((uint32_t{1} << width) - 1));
  for (uint64_t g = 0; g < groups; ++g) {
    const uint8_t* p = body + g * width;
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + high));
    __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    v = _mm256_shuffle_epi8(v, ctl);
    v = _mm256_and_si256(_mm256_srlv_epi32(v, shift), mask);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * g), v);
  }
  return groups * 8;
}

// Widths 26 to 32: a value may span five bytes, so each is gathered into a
// 64-bit lane. Values 2k and 2k+1 lie within the 16 bytes from value 2k's
// first byte; four such windows fill two registers of four values each.
__attribute__((target("avx2"))) uint64_t unpack_u32_wide_avx2(const uint8_t* body,
                                                              uint64_t body_len, uint64_t count,
                                                              unsigned width, uint32_t* out) {
  if (width <= kUnpackAvx2MaxWidth || width > 32) return 0;
  unsigned starts[4];
  for (unsigned k = 0; k < 4; ++k) starts[k] = (2 * k * width) / 8;
  if (body_len < starts[3] + 16) return 0;
  const uint64_t groups = std::min<uint64_t>(count / 8, (body_len - starts[3] - 16) / width + 1);

  // Register r holds values 4r to 4r+3, value j in 64-bit lane j % 4; its
  // two 128-bit halves are the windows of values j - j % 2.
  alignas(32) uint8_t control[2][32];
  alignas(32) uint64_t shifts[2][4];
  for (unsigned j = 0; j < 8; ++j) {
    const unsigned bit = j * width;
    const unsigned offset = bit / 8 - starts[j / 2];
    uint8_t* lane = control[j / 4] + 8 * (j % 4);
    // At most 39 bits are needed, five bytes; the rest may read as zero.
    for (unsigned b = 0; b < 8; ++b) {
      lane[b] = offset + b < 16 ? static_cast<uint8_t>(offset + b) : 0x80;
    }
    shifts[j / 4][j % 4] = bit % 8;
  }
  const __m256i ctl_a = _mm256_load_si256(reinterpret_cast<const __m256i*>(control[0]));
  const __m256i ctl_b = _mm256_load_si256(reinterpret_cast<const __m256i*>(control[1]));
  const __m256i shift_a = _mm256_load_si256(reinterpret_cast<const __m256i*>(shifts[0]));
  const __m256i shift_b = _mm256_load_si256(reinterpret_cast<const __m256i*>(shifts[1]));
  const __m256i mask = _mm256_set1_epi64x(static_cast<long long>((uint64_t{1} << width) - 1));
  const __m256i low_words = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  for (uint64_t g = 0; g < groups; ++g) {
    const uint8_t* p = body + g * width;
    const __m256i a = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + starts[0]))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + starts[1])), 1);
    const __m256i b = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + starts[2]))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + starts[3])), 1);
    const __m256i va =
        _mm256_and_si256(_mm256_srlv_epi64(_mm256_shuffle_epi8(a, ctl_a), shift_a), mask);
    const __m256i vb =
        _mm256_and_si256(_mm256_srlv_epi64(_mm256_shuffle_epi8(b, ctl_b), shift_b), mask);
    // The low word of each 64-bit lane, values 0-3 then 4-7.
    const __m256i wa = _mm256_permutevar8x32_epi32(va, low_words);
    const __m256i wb = _mm256_permutevar8x32_epi32(vb, low_words);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * g),
                        _mm256_permute2x128_si256(wa, wb, 0x20));
  }
  return groups * 8;
}

#else

bool unpack_avx2_available() { return false; }

uint64_t unpack_u32_avx2(const uint8_t*, uint64_t, uint64_t, unsigned, uint32_t*) { return 0; }

uint64_t unpack_u32_wide_avx2(const uint8_t*, uint64_t, uint64_t, unsigned, uint32_t*) {
  return 0;
}

#endif

}  // namespace vinlo
