// The comparison, range, list-membership and ordinal-key kernels of the
// INTERVAL row (slots 19, 20, 21, 22 and 41). An interval is two signed 64-bit
// lanes, months then microseconds; all these kernels work on its normalised
// value N = months x 2,592,000,000,000 + micros (a month counts as 30 days),
// computed modulo 2^64 and read as a signed 64-bit number. Two intervals with
// the same N are equal everywhere here (one month equals 30 days of
// microseconds); an N beyond the int64 range wraps, with no error.
//
// Rows are read through the selection; the flags, data_length and type are not
// read. The boolean results carry a validity built row by row (so no bit past
// the last row) whenever an input has one and there are rows, also when every
// row is valid; none when no input has one or there are no rows.
//
// Op codes 0 EQ, 1 NE, 2 GT, 3 GE, 4 LT, 5 LE; any other code (negative ones
// included) raises std::invalid_argument "interval_compare_scalar: unknown op
// code" / "interval_compare_vector: unknown op code" when the first row is
// compared, so a vector with no row valid (on both sides) gets its all-zero
// answer whatever the code. Operands of different lengths raise
// std::invalid_argument "interval_compare_vector: operand lengths must match"
// before anything is allocated.
//
// interval_in_list probes the set with mix(N), the row hash of the row, for
// each valid row (no shortcut for constants or dictionaries, no batches); a
// broken set raises std::runtime_error "KestrumSet probe exhausted table
// capacity" at the first valid row. ordinalize_interval writes N, and
// INT64_MIN for a null row (so a valid N of INT64_MIN reads like a null).
#pragma once
#include <cstdint>

#include "tolvek/core/column.h"
#include "tolvek/core/kestrum_set.h"
#include "tolvek/core/vec_result.h"

struct OpsTable;

namespace tolvek::ops {

VecResult interval_compare_scalar(const TolvekVector& v, int64_t scalar, int op);
VecResult interval_compare_vector(const TolvekVector& a, const TolvekVector& b, int op);
VecResult interval_between(const TolvekVector& v, int64_t lo, int64_t hi, bool lo_inclusive, bool hi_inclusive);
VecResult interval_in_list(const TolvekVector& v, const KestrumSet& set);
void ordinalize_interval(const TolvekVector& v, int64_t* out, uint32_t n);

// Enters slots 19 to 22 and 41 of row 43 (INTERVAL).
void register_interval_compare_kernels(OpsTable& t);

}  // namespace tolvek::ops
