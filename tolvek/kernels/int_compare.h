// Comparison entry points of the 8-, 16- and 32-bit integer rows (slots 19
// compare_scalar_i64 and 20 compare_vector of rows INT8, INT16, INT32 and the
// INT32 aliases 30 and 41, UINT8, UINT16 and UINT32).
//
// Each passes its arguments unchanged to one member of the two fixed-width
// templates and returns its result:
//   - with an int64 scalar, every element is widened exactly to int64 (sign
//     extension for the signed rows, zero extension for the unsigned ones) and
//     compared as a signed 64-bit number, so a scalar outside the element's
//     range still answers arithmetically (a UINT8 column is never equal to 300,
//     is greater than -1 on every valid row);
//   - two columns compare element by element in their own type, unsigned for
//     the unsigned rows.
// Op codes are read as u32: 0 EQ, 1 NE, 2 GT, 3 GE, 4 LT; every other code,
// negative ones included, acts as LE. Two columns of different lengths raise
// std::invalid_argument "fi_compare_vector: operand lengths must match" before
// anything is allocated.
//
// The result is the boolean vector: one bit per row, 1 when the row is valid
// (on both sides) and the relation holds; the scalar form copies the input's
// validity (masked past the last row), the vector form combines both sides'.
#pragma once
#include <cstdint>

#include "tolvek/core/column.h"
#include "tolvek/core/vec_result.h"

struct OpsTable;

namespace tolvek::ops {

VecResult i8_compare_scalar(const TolvekVector& v, int64_t scalar, int op);
VecResult i16_compare_scalar(const TolvekVector& v, int64_t scalar, int op);
VecResult i32_compare_scalar(const TolvekVector& v, int64_t scalar, int op);
VecResult u8_compare_scalar(const TolvekVector& v, int64_t scalar, int op);
VecResult u16_compare_scalar(const TolvekVector& v, int64_t scalar, int op);
VecResult u32_compare_scalar(const TolvekVector& v, int64_t scalar, int op);

VecResult i8_compare_vector(const TolvekVector& a, const TolvekVector& b, int op);
VecResult i16_compare_vector(const TolvekVector& a, const TolvekVector& b, int op);
VecResult i32_compare_vector(const TolvekVector& a, const TolvekVector& b, int op);
VecResult u8_compare_vector(const TolvekVector& a, const TolvekVector& b, int op);
VecResult u16_compare_vector(const TolvekVector& a, const TolvekVector& b, int op);
VecResult u32_compare_vector(const TolvekVector& a, const TolvekVector& b, int op);

// Enters slots 19 and 20 of rows 1, 2, 3, 104, 105 and 106 (rows 30 and 41
// take row 3's through the shared-row copy).
void register_int_compare_kernels(OpsTable& t);

}  // namespace tolvek::ops
