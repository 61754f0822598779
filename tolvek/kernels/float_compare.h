// Comparison entry points of the float32 and float64 rows: slot 33
// compare_scalar_f64 (a column against a double scalar) and slot 20
// compare_vector (two columns row by row), under the order of
// float_compare_order.h (NaN equal to NaN and above every number, -0 = +0).
//
// f32_compare_scalar narrows its double scalar to float first (IEEE round to
// nearest, ties to even: 16,777,217 becomes 2^24, 1e300 becomes +infinity,
// -1e-50 becomes -0) and compares in single precision; the float32 rows never
// widen. Both scalar entry points then canonicalise the scalar (any NaN becomes
// the quiet NaN with a zero payload, -0 becomes +0), which changes no answer
// under the order, and pick the op's tag once per call.
//
// With a NaN scalar, GT holds for no row and LE for every valid row; both are
// answered without reading a single element.
//
// Two columns of different lengths raise std::invalid_argument
// "fp_compare_vector: operand lengths must match" before anything is
// allocated. A column that is a constant without validity (data_length 1) is
// handed to the scalar comparison with its one element as stored, the op
// mirrored when the constant stands on the left.
//
// Op codes are read as u32: 0 EQ, 1 NE, 2 GT, 3 GE, 4 LT, every other LE.
#pragma once
#include <cstdint>

#include "tolvek/core/column.h"
#include "tolvek/core/vec_result.h"

struct OpsTable;

namespace tolvek::ops {

VecResult f32_compare_scalar(const TolvekVector& v, double scalar, int op);
VecResult f64_compare_scalar(const TolvekVector& v, double scalar, int op);
VecResult f32_compare_vector(const TolvekVector& a, const TolvekVector& b, int op);
VecResult f64_compare_vector(const TolvekVector& a, const TolvekVector& b, int op);

// Enters slots 20 and 33 of rows 20 (FLOAT32) and 21 (FLOAT64).
void register_float_compare_kernels(OpsTable& t);

}  // namespace tolvek::ops
