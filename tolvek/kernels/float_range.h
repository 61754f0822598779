// Range predicates of the float32 and float64 rows (slot 34 between_f64):
// for every row, whether its value lies between two double bounds, each
// inclusive or exclusive by its own flag, under the order of the float
// comparisons (every NaN equal to every other NaN and above every number,
// -0 equal to +0). The answer is the boolean vector with the input's validity
// copied (masked past the last row).
//
// f32_between narrows both bounds to float first (IEEE round to nearest, ties
// to even; a bound beyond the float range becomes the infinity of its sign)
// and compares in single precision: lo = 0.1 exclusive leaves out a row
// holding the float nearest 0.1. Each bound is then canonicalised (one NaN,
// +0 for -0), which changes no answer.
//
// The range rule, x the row value:
//   lower, inclusive: x is NaN, or lo is a number and x >= lo
//   lower, exclusive: lo is a number, and x is NaN or x > lo
//   upper, inclusive: hi is NaN, or x is a number and x <= hi
//   upper, exclusive: x is a number, and hi is NaN or x < hi
// lo > hi is no error: no row is in range.
//
// Rows are always read through the selection (the flags are not read).
#pragma once
#include <cstdint>

#include "tolvek/core/column.h"
#include "tolvek/core/vec_result.h"

struct OpsTable;

namespace tolvek::ops {

VecResult f32_between(const TolvekVector& v, double lo, double hi, bool lo_inclusive, bool hi_inclusive);
VecResult f64_between(const TolvekVector& v, double lo, double hi, bool lo_inclusive, bool hi_inclusive);

// Enters slot 34 of rows 20 (FLOAT32) and 21 (FLOAT64).
void register_float_range_kernels(OpsTable& t);

}  // namespace tolvek::ops
