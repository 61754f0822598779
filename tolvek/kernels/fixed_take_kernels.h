// Take, slice, materialisation and dictionary encoding of the fixed-width rows
// other than int64: the signed 8-, 16- and 32-bit rows, the float rows, the
// unsigned rows and the 16-byte rows (DECIMAL128 and UUID). Reached through
// the kernel table; declared here for its registration and for tests.
//
// Values move as bit patterns: NaN payloads and negative zeros pass through,
// and only null rows (and the single value of a result that references none)
// are written as zero bits.
//
// Result types: each kernel writes its own base type whatever row it is
// reached through, so the INT32 aliases (rows 30 and 41) come back as INT32.
// The 16-byte kernels are the exception: they hand the input's type on, so a
// UUID column stays UUID and a DECIMAL128 column stays DECIMAL128.
//
// take keeps a dictionary-like input (data_length < length) in dictionary form
// when at least data_length rows are taken, cutting the dictionary down to the
// values that valid taken rows reference (in their physical order, so an
// ascending dictionary stays ascending); otherwise, and always for the 16-byte
// rows, it gives a dense result. slice keeps the physical values plus owned
// codes only when data_length * w + count * 4 < count * w, which never holds
// for w <= 4. A take or slice result carries a validity only when a row is
// null; a materialised result has one whenever its input does.
//
// dictionary_encode numbers the distinct values of the valid rows in first-seen
// order (by bits for the floats, by both 64-bit halves for the 16-byte rows):
// an empty input gives data_length 0 and the static sentinel selection, an
// all-null input one zero value read through tolvek_zero_sel, and flags are 0.
#pragma once
#include <cstdint>

#include "tolvek/core/column.h"
#include "tolvek/core/vec_result.h"

struct OpsTable;

namespace tolvek::ops {

#define TOLVEK_FIXED_LAYOUT_KERNELS(prefix)                                            \
  VecResult prefix##_take(const TolvekVector& v, const int32_t* indices, uint32_t n);  \
  VecResult prefix##_slice(const TolvekVector& v, uint32_t offset, uint32_t count);    \
  VecResult prefix##_materialize(const TolvekVector& v);                               \
  VecResult prefix##_dictionary_encode(const TolvekVector& v);

TOLVEK_FIXED_LAYOUT_KERNELS(i8)
TOLVEK_FIXED_LAYOUT_KERNELS(i16)
TOLVEK_FIXED_LAYOUT_KERNELS(i32)
TOLVEK_FIXED_LAYOUT_KERNELS(f32)
TOLVEK_FIXED_LAYOUT_KERNELS(f64)
TOLVEK_FIXED_LAYOUT_KERNELS(u8)
TOLVEK_FIXED_LAYOUT_KERNELS(u16)
TOLVEK_FIXED_LAYOUT_KERNELS(u32)
TOLVEK_FIXED_LAYOUT_KERNELS(u64)
TOLVEK_FIXED_LAYOUT_KERNELS(i128)

#undef TOLVEK_FIXED_LAYOUT_KERNELS

// Enters slots 15-18 of rows 1-3, 20, 21 and 103-108 (rows 30 and 41 follow
// row 3 through the shared rows), and the interval row's arithmetic and layout
// slots (interval_layout.h).
void register_fixed_take_kernels(OpsTable& t);

}  // namespace tolvek::ops
