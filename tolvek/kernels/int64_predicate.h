// The shared machinery of the int64 predicate kernels (scalar comparison and
// range): one predicate object per operation, evaluated once for a constant,
// once per physical value for a dictionary-like input, and over the rows
// eight to an outcome byte otherwise, with an AVX2 variant of the identity
// path chosen at run time that gives the same bits.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "tolvek/kernels/compare_results.h"
#include "tolvek/kernels/kernel_results.h"
#include "tolvek/kernels/simd_dispatch.h"

namespace tolvek::ops::int64_pred {

// value Op scalar.
template <class Op>
struct ScalarPred {
  int64_t a, b;  // a: the scalar; b unused
  bool test(int64_t x) const { return Op::test(x, a); }
#if defined(__x86_64__)
  // Bits 0..3: the outcome of the four lanes of x (ca = broadcast a).
  __attribute__((target("avx2"))) static uint32_t bits4(__m256i x, __m256i ca, __m256i) {
    __m256i m;
    bool invert = false;
    if constexpr (std::is_same_v<Op, CmpEq>) {
      m = _mm256_cmpeq_epi64(x, ca);
    } else if constexpr (std::is_same_v<Op, CmpNe>) {
      m = _mm256_cmpeq_epi64(x, ca);
      invert = true;
    } else if constexpr (std::is_same_v<Op, CmpGt>) {
      m = _mm256_cmpgt_epi64(x, ca);
    } else if constexpr (std::is_same_v<Op, CmpLe>) {
      m = _mm256_cmpgt_epi64(x, ca);
      invert = true;
    } else if constexpr (std::is_same_v<Op, CmpLt>) {
      m = _mm256_cmpgt_epi64(ca, x);
    } else {
      static_assert(std::is_same_v<Op, CmpGe>);
      m = _mm256_cmpgt_epi64(ca, x);
      invert = true;
    }
    const uint32_t bits = static_cast<uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(m)));
    return invert ? bits ^ 0xF : bits;
  }
#endif
};

// lo <= (or <) x <= (or <) hi.
template <bool kLoInclusive, bool kHiInclusive>
struct RangePred {
  int64_t a, b;  // lo, hi
  bool test(int64_t x) const {
    const bool low = kLoInclusive ? a <= x : a < x;
    const bool high = kHiInclusive ? x <= b : x < b;
    return low && high;
  }
#if defined(__x86_64__)
  __attribute__((target("avx2"))) static uint32_t bits4(__m256i x, __m256i lo, __m256i hi) {
    // lo <= x is NOT (lo > x); x <= hi is NOT (x > hi).
    const __m256i low_fail = kLoInclusive ? _mm256_cmpgt_epi64(lo, x)
                                          : _mm256_xor_si256(_mm256_cmpgt_epi64(x, lo), _mm256_set1_epi64x(-1));
    const __m256i high_fail = kHiInclusive ? _mm256_cmpgt_epi64(x, hi)
                                           : _mm256_xor_si256(_mm256_cmpgt_epi64(hi, x), _mm256_set1_epi64x(-1));
    const __m256i fail = _mm256_or_si256(low_fail, high_fail);
    return static_cast<uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(fail))) ^ 0xF;
  }
#endif
};

// The outcome byte of rows 8j .. 8j + 7: bit k from row 8j + k.
template <class Pred, bool kIdentity>
inline uint8_t outcome_byte(const Pred& p, const int64_t* d, const uint32_t* sel, uint64_t j) {
  const uint64_t base = j * 8;
  uint32_t byte = 0;
  for (uint32_t k = 0; k < 8; ++k) {
    const int64_t x = kIdentity ? d[base + k] : d[sel[base + k]];
    byte |= static_cast<uint32_t>(p.test(x)) << k;
  }
  return static_cast<uint8_t>(byte);
}

// Writes outcome bytes j0 .. j1 - 1 into out, each ANDed with mask[j] when
// mask is not null.
template <class Pred, bool kIdentity>
void fill_bytes_portable(const Pred& p, const int64_t* d, const uint32_t* sel, uint8_t* out, uint64_t j0,
                         uint64_t j1, const uint8_t* mask) {
  if (mask == nullptr) {
    for (uint64_t j = j0; j < j1; ++j) out[j] = outcome_byte<Pred, kIdentity>(p, d, sel, j);
  } else {
    for (uint64_t j = j0; j < j1; ++j) out[j] = outcome_byte<Pred, kIdentity>(p, d, sel, j) & mask[j];
  }
}

#if defined(__x86_64__)
template <class Pred>
__attribute__((target("avx2"))) void fill_bytes_avx2(const Pred& p, const int64_t* d, uint8_t* out, uint64_t j0,
                                                      uint64_t j1, const uint8_t* mask) {
  const __m256i ca = _mm256_set1_epi64x(p.a), cb = _mm256_set1_epi64x(p.b);
  uint64_t j = j0;
  // 16 outcome bytes (128 rows) per step, then single bytes.
  for (; j + 2 <= j1; j += 2) {
    const int64_t* x = d + j * 8;
    const uint32_t b0 = Pred::bits4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x)), ca, cb) |
                        (Pred::bits4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 4)), ca, cb) << 4);
    const uint32_t b1 = Pred::bits4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 8)), ca, cb) |
                        (Pred::bits4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 12)), ca, cb) << 4);
    uint16_t pair = static_cast<uint16_t>(b0 | (b1 << 8));
    if (mask != nullptr) {
      uint16_t m;
      std::memcpy(&m, mask + j, 2);
      pair &= m;
    }
    std::memcpy(out + j, &pair, 2);
  }
  for (; j < j1; ++j) {
    const int64_t* x = d + j * 8;
    uint32_t b = Pred::bits4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x)), ca, cb) |
                 (Pred::bits4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 4)), ca, cb) << 4);
    if (mask != nullptr) b &= mask[j];
    out[j] = static_cast<uint8_t>(b);
  }
}
#endif

template <class Pred>
void fill_bytes(const Pred& p, const TolvekVector& v, bool avx2, uint8_t* out, uint64_t j0, uint64_t j1,
                const uint8_t* mask) {
  if (j0 >= j1) return;
  const int64_t* d = static_cast<const int64_t*>(v.data);
  if (v.flags & SEL_IDENTITY) {
#if defined(__x86_64__)
    if (avx2) return fill_bytes_avx2(p, d, out, j0, j1, mask);
#endif
    (void)avx2;
    return fill_bytes_portable<Pred, true>(p, d, nullptr, out, j0, j1, mask);
  }
  fill_bytes_portable<Pred, false>(p, d, v.selection, out, j0, j1, mask);
}

// The predicate's comparison result over v: constant, dictionary-like or rows.
template <class Pred>
VecResult evaluate(const TolvekVector& v, const Pred& p) {
  const uint32_t n = v.length;
  const uint32_t dl = v.data_length;
  const int64_t* d = static_cast<const int64_t*>(v.data);
  if (dl == 1) return cmp_constant_bool_result(p.test(d[0]), v.validity, n);
  if (dl > 0 && dl < n) {
    KernelBuf<uint8_t> outcomes = kernel_buf<uint8_t>(dl);
    for (uint32_t k = 0; k < dl; ++k) outcomes[k] = static_cast<uint8_t>(p.test(d[k]));
    return cmp_dict_bool_result(outcomes.get(), v);
  }
  const bool avx2 = kernels_use_avx2();
  KernelBuf<uint8_t> bits = cmp_bitmap(n);
  KernelBuf<uint8_t> valid = cmp_validity_copy(v.validity, n);
  const uint64_t whole = n / 8;       // W
  const uint64_t words = n / 64;      // G
  uint8_t* out = bits.get();
  if (!valid) {
    fill_bytes(p, v, avx2, out, 0, whole, nullptr);
    for (uint64_t i = whole * 8; i < n; ++i) {
      const int64_t x = (v.flags & SEL_IDENTITY) ? d[i] : d[v.selection[i]];
      if (p.test(x)) set_bit(out, i);
    }
    return cmp_bool_result(std::move(bits), std::move(valid), n);
  }
  // Validity in 64-row words: all-valid runs skip the mask, all-null runs are
  // skipped (their bits stay 0 and their values are not read), mixed runs AND
  // the validity bytes in.
  const uint8_t* vb = v.validity;
  auto word = [&](uint64_t h) {
    uint64_t w;
    std::memcpy(&w, vb + h * 8, 8);
    return w;
  };
  uint64_t h = 0;
  while (h < words) {
    const uint64_t w = word(h);
    uint64_t end = h + 1;
    if (w == UINT64_MAX) {
      while (end < words && word(end) == UINT64_MAX) ++end;
      fill_bytes(p, v, avx2, out, h * 8, end * 8, nullptr);
    } else if (w == 0) {
      while (end < words && word(end) == 0) ++end;
    } else {
      while (end < words && word(end) != 0 && word(end) != UINT64_MAX) ++end;
      fill_bytes(p, v, avx2, out, h * 8, end * 8, vb);
    }
    h = end;
  }
  fill_bytes(p, v, avx2, out, words * 8, whole, vb);
  for (uint64_t i = whole * 8; i < n; ++i) {
    if (!bit_at(vb, i)) continue;
    const int64_t x = (v.flags & SEL_IDENTITY) ? d[i] : d[v.selection[i]];
    if (p.test(x)) set_bit(out, i);
  }
  return cmp_bool_result(std::move(bits), std::move(valid), n);
}

}  // namespace tolvek::ops::int64_pred
