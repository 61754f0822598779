// Range predicates of the integer rows (slot 21 between_i64): for every row,
// whether its value lies between two int64 bounds, each inclusive or exclusive
// by its own flag; the answer is the boolean vector with the input's validity
// copied (masked past the last row).
//
// The 8-, 16- and 32-bit rows widen each element exactly to int64 (sign
// extension for INT8/INT16/INT32 and the INT32 aliases, zero extension for
// UINT8/UINT16/UINT32) and compare it with the bounds as signed 64-bit
// numbers. Kept as the rows have always answered: a negative bound is below
// every unsigned value and a bound past the type's range above every value, so
// a UINT8 column admits every value up to 255 under hi = 300 and none under
// hi = -1, and no bound is clamped or narrowed into the type.
//
// The UINT64 row is different, also kept: it reads each bound's 64 bits as an
// unsigned number (-1 stands for 2^64 - 1, INT64_MIN for 2^63) and compares
// unsigned, row by row through the selection.
//
// lo > hi is no error: no row is in range.
#pragma once
#include <cstdint>

#include "tolvek/core/column.h"
#include "tolvek/core/vec_result.h"

struct OpsTable;

namespace tolvek::ops {

VecResult i8_between(const TolvekVector& v, int64_t lo, int64_t hi, bool lo_inclusive, bool hi_inclusive);
VecResult i16_between(const TolvekVector& v, int64_t lo, int64_t hi, bool lo_inclusive, bool hi_inclusive);
VecResult i32_between(const TolvekVector& v, int64_t lo, int64_t hi, bool lo_inclusive, bool hi_inclusive);
VecResult u8_between(const TolvekVector& v, int64_t lo, int64_t hi, bool lo_inclusive, bool hi_inclusive);
VecResult u16_between(const TolvekVector& v, int64_t lo, int64_t hi, bool lo_inclusive, bool hi_inclusive);
VecResult u32_between(const TolvekVector& v, int64_t lo, int64_t hi, bool lo_inclusive, bool hi_inclusive);
VecResult u64_between(const TolvekVector& v, int64_t lo, int64_t hi, bool lo_inclusive, bool hi_inclusive);

// Enters slot 21 of rows 1, 2, 3, 104, 105, 106 and 107 (rows 30 and 41 take
// row 3's through the shared-row copy).
void register_int_range_kernels(OpsTable& t);

}  // namespace tolvek::ops
