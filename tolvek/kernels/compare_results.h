// The boolean result of every comparison, range and list kernel, and the
// routines that build it for constant and dictionary-shaped inputs.
//
// Shape: `data` an owned outcome bitmap (bit i set when row i is valid and
// true; every bit past the last row 0), `validity` null or an owned bitmap of
// the same size, the shared identity selection, data_length = length, type
// BOOL, flags SEL_IDENTITY | SEL_PERMUTATION. Both bitmaps are ceil(length / 8)
// bytes rounded up to a multiple of 8, at least 8, so they can be read as whole
// 64-bit words.
#pragma once
#include <cstdint>
#include <cstring>
#include <optional>

#include "tolvek/core/column.h"
#include "tolvek/core/vec_result.h"
#include "tolvek/kernels/compare_simd.h"
#include "tolvek/kernels/kernel_results.h"

namespace tolvek::ops {

// The comparison tags. `test(l, r)` is the row outcome with the row's value on
// the left; kRel names the relation for the vectorised steps.
struct CmpEq {
  static constexpr IntRel kRel = IntRel::kEq;
  template <class L, class R>
  static constexpr bool test(L l, R r) { return l == r; }
};
struct CmpNe {
  static constexpr IntRel kRel = IntRel::kNe;
  template <class L, class R>
  static constexpr bool test(L l, R r) { return l != r; }
};
struct CmpGt {
  static constexpr IntRel kRel = IntRel::kGt;
  template <class L, class R>
  static constexpr bool test(L l, R r) { return l > r; }
};
struct CmpGe {
  static constexpr IntRel kRel = IntRel::kGe;
  template <class L, class R>
  static constexpr bool test(L l, R r) { return l >= r; }
};
struct CmpLt {
  static constexpr IntRel kRel = IntRel::kLt;
  template <class L, class R>
  static constexpr bool test(L l, R r) { return l < r; }
};
struct CmpLe {
  static constexpr IntRel kRel = IntRel::kLe;
  template <class L, class R>
  static constexpr bool test(L l, R r) { return l <= r; }
};

// The tag that computes c OP v as v MIRROR c (for a constant on the left).
template <class Op> struct CmpMirror { using type = Op; };
template <> struct CmpMirror<CmpGt> { using type = CmpLt; };
template <> struct CmpMirror<CmpGe> { using type = CmpLe; };
template <> struct CmpMirror<CmpLt> { using type = CmpGt; };
template <> struct CmpMirror<CmpLe> { using type = CmpGe; };

// Calls f(Tag{}) for a CompareOp code read as u32: 0 EQ, 1 NE, 2 GT, 3 GE,
// 4 LT, anything else (negative codes too) LE.
template <class F>
decltype(auto) with_compare_op(int op, F&& f) {
  switch (static_cast<uint32_t>(op)) {
    case 0: return f(CmpEq{});
    case 1: return f(CmpNe{});
    case 2: return f(CmpGt{});
    case 3: return f(CmpGe{});
    case 4: return f(CmpLt{});
    default: return f(CmpLe{});
  }
}

// Bytes of each bitmap of a boolean result of `length` rows.
inline uint64_t cmp_bitmap_bytes(uint32_t length) {
  const uint64_t b = (bitmap_bytes(length) + 7) / 8 * 8;
  return b == 0 ? 8 : b;
}

// A zero-filled bitmap of cmp_bitmap_bytes(length).
inline KernelBuf<uint8_t> cmp_bitmap(uint32_t length) {
  return kernel_buf_zeroed<uint8_t>(cmp_bitmap_bytes(length));
}

// A bitmap of cmp_bitmap_bytes(length) for a caller that writes every one of
// its first ceil(length / 8) bytes itself: only the bytes past them are
// zero-filled, so the rows' bytes are written once.
inline KernelBuf<uint8_t> cmp_bitmap_for_rows(uint32_t length) {
  const uint64_t bytes = cmp_bitmap_bytes(length);
  KernelBuf<uint8_t> b = kernel_buf<uint8_t>(bytes);
  const uint64_t rows = bitmap_bytes(length);
  std::memset(b.get() + rows, 0, bytes - rows);
  return b;
}

// Null for a null input; otherwise a zero-filled bitmap of
// cmp_bitmap_bytes(length) holding the first ceil(length / 8) bytes of
// `validity` with the bits past the last row cleared.
KernelBuf<uint8_t> cmp_validity_copy(const uint8_t* validity, uint32_t length);

// Fills a boolean result around an owned outcome bitmap and validity (may be
// null); takes both over.
VecResult cmp_bool_result(KernelBuf<uint8_t> bits, KernelBuf<uint8_t> validity, uint32_t length);

// `length` rows that all have the outcome `value`, under a copy of `validity`
// (null: all valid). The copy is kept even when every row is valid.
VecResult cmp_constant_bool_result(bool value, const uint8_t* validity, uint32_t length);

// v.length rows, row i taking outcomes[selection[i]] (one byte, 0 or 1, per
// physical value), under a copy of v.validity. Reads only length, selection
// and validity of v.
VecResult cmp_dict_bool_result(const uint8_t* outcomes, const TolvekVector& v);

// A column of one stored value, or of fewer stored values than rows, is
// answered once per stored value: holds(data[k]) gives the constant or
// dictionary-shaped result. Empty when every row has to be read.
template <class T, class Holds>
std::optional<VecResult> cmp_by_stored_values(const TolvekVector& v, const T* data, Holds holds) {
  if (v.data_length == 1) return cmp_constant_bool_result(holds(data[0]), v.validity, v.length);
  if (v.data_length == 0 || v.data_length >= v.length) return std::nullopt;
  KernelBuf<uint8_t> outcomes = kernel_buf<uint8_t>(v.data_length);
  for (uint32_t k = 0; k < v.data_length; ++k) outcomes[k] = holds(data[k]) ? 1 : 0;
  return cmp_dict_bool_result(outcomes.get(), v);
}

// The validity of a comparison of two vectors: null when both are null; the
// masked copy of the one present (even when all valid); the AND of both, null
// when every row is valid (the last byte's bits past the rows are not cleared
// and must then be 0 for the null answer).
uint8_t* cmp_and_validity(const uint8_t* a, const uint8_t* b, uint32_t length);

}  // namespace tolvek::ops
