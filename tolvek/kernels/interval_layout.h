// The interval row's arithmetic and layout kernels (row 43, slots 4, 5 and 14
// to 18). An interval is two signed 64-bit lanes, months then microseconds;
// the kernels never normalise one lane into the other. Reached through the
// kernel table; declared here for its registration and for tests.
#pragma once
#include <cstdint>

#include "tolvek/core/column.h"
#include "tolvek/core/vec_result.h"

namespace tolvek::ops {

// Lane by lane, each lane wrapping modulo 2^64 (no overflow is reported). A
// row null on either side is null with both lanes 0; the result has a validity
// whenever an operand has one, even when every row is valid. Operands of
// different lengths throw std::invalid_argument ("interval_add: length
// mismatch", "interval_sub: length mismatch") before anything is allocated.
VecResult interval_add(const TolvekVector& a, const TolvekVector& b);
VecResult interval_sub(const TolvekVector& a, const TolvekVector& b);
// Both lanes negated modulo 2^64 (the most negative lane stays itself); null
// rows zeroed, the validity copied as it stands.
VecResult interval_neg(const TolvekVector& v);

// Always dense, whatever the input's shape. Unlike the other fixed-width rows
// the taken-row bitmap is kept even when every taken row is valid.
VecResult interval_take(const TolvekVector& v, const int32_t* indices, uint32_t n);
// The fixed-width slice at 16 bytes: the physical values are kept, with owned
// codes, when 4 * data_length < 3 * count.
VecResult interval_slice(const TolvekVector& v, uint32_t offset, uint32_t count);
// Dense, null rows zeroed, the validity copied; zero rows give no validity.
VecResult interval_materialize(const TolvekVector& v);
// Not a dictionary: the values of the valid rows only, compacted in row order
// (equal values are not merged), as a dense vector without validity. The
// result is shorter than the input when any row is null; an empty input gives
// flags 0, any other flags 3.
VecResult interval_dictionary_encode(const TolvekVector& v);

}  // namespace tolvek::ops
