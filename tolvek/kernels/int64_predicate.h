// The shared machinery of the int64 predicate kernels (scalar comparison and
// range): one predicate object per operation, evaluated once for a constant,
// once per physical value for a dictionary-like input, and over the rows
// eight to an outcome byte otherwise, whole 64-row blocks of the identity
// path in the vectorised comparison steps (compare_simd.h), which give the
// same bits.
#pragma once
#include <cstdint>
#include <cstring>

#include "tolvek/kernels/compare_results.h"
#include "tolvek/kernels/compare_simd.h"
#include "tolvek/kernels/kernel_results.h"

namespace tolvek::ops::int64_pred {

// value Op scalar.
template <class Op>
struct ScalarPred {
  int64_t a, b;  // a: the scalar; b unused
  bool test(int64_t x) const { return Op::test(x, a); }
  // Outcome bytes of `blocks` 64-row blocks from x, ANDed with mask when
  // given; false when the level has no steps.
  bool blocks(const int64_t* x, size_t blocks, const uint8_t* mask, uint8_t* out) const {
    return simd_int_rel(x, blocks, a, Op::kRel, mask, out);
  }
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
  bool blocks(const int64_t* x, size_t blocks, const uint8_t* mask, uint8_t* out) const {
    // The steps take both sides inclusive: x > lo is x >= lo + 1 and x < hi is
    // x <= hi - 1; a side with no such bound admits no row, and the zeroed
    // bytes already say so.
    if ((!kLoInclusive && a == INT64_MAX) || (!kHiInclusive && b == INT64_MIN)) return true;
    const int64_t first = kLoInclusive ? a : a + 1;
    const int64_t last = kHiInclusive ? b : b - 1;
    return simd_int_range(x, blocks, first, last, mask, out);
  }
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

template <class Pred>
void fill_bytes(const Pred& p, const TolvekVector& v, uint8_t* out, uint64_t j0, uint64_t j1, const uint8_t* mask) {
  if (j0 >= j1) return;
  const int64_t* d = static_cast<const int64_t*>(v.data);
  if (v.flags & SEL_IDENTITY) {
    const uint64_t blocks = (j1 - j0) / 8;
    if (blocks > 0 && p.blocks(d + j0 * 8, blocks, mask == nullptr ? nullptr : mask + j0, out + j0)) j0 += blocks * 8;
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
  KernelBuf<uint8_t> bits = cmp_bitmap(n);
  KernelBuf<uint8_t> valid = cmp_validity_copy(v.validity, n);
  const uint64_t whole = n / 8;       // W
  const uint64_t words = n / 64;      // G
  uint8_t* out = bits.get();
  if (!valid) {
    fill_bytes(p, v, out, 0, whole, nullptr);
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
      fill_bytes(p, v, out, h * 8, end * 8, nullptr);
    } else if (w == 0) {
      while (end < words && word(end) == 0) ++end;
    } else {
      while (end < words && word(end) != 0 && word(end) != UINT64_MAX) ++end;
      fill_bytes(p, v, out, h * 8, end * 8, vb);
    }
    h = end;
  }
  fill_bytes(p, v, out, words * 8, whole, vb);
  for (uint64_t i = whole * 8; i < n; ++i) {
    if (!bit_at(vb, i)) continue;
    const int64_t x = (v.flags & SEL_IDENTITY) ? d[i] : d[v.selection[i]];
    if (p.test(x)) set_bit(out, i);
  }
  return cmp_bool_result(std::move(bits), std::move(valid), n);
}

}  // namespace tolvek::ops::int64_pred
