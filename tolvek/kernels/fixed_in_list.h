// List membership of the fixed-width rows (slot 22 in_list): for every row,
// whether its value is one of a list, handed over as a KestrumSet of the row
// hashes of the wanted values. A row is a member when the set holds the hash
// of its key, the key of its row type's row hash:
//   INT8, INT16, INT32 (and the INT32 aliases)  the value sign-extended
//   UINT8, UINT16, UINT32                       the value zero-extended
//   UINT64                                      the value's 64 bits
//   FLOAT32                                     its 32 bits, zero-extended
//   FLOAT64                                     its 64 bits
// so an INT8 row holding -1 matches the INT64 list value -1, a UINT8 row
// holding 255 matches 255 but not -1, and a UINT64 row of all ones matches -1.
//
// Kept as the rows have always answered: the float keys are the bit patterns
// as stored, so float membership is by bits while float equality uses the
// comparison order: a set holding +0.0 does not match a -0.0 row, and a NaN row
// matches only the same NaN bits.
//
// The answer is the boolean vector with the input's validity copied (masked
// past the last row); null rows are never probed. A set that breaks its
// invariants (no slots, short buffers, or a probe that finds no empty slot)
// raises std::runtime_error "KestrumSet probe exhausted table capacity" at the
// first probe, with nothing left allocated; a vector that needs no probe (all
// rows null on the bitmap path) answers without looking at the set.
#pragma once
#include <cstdint>

#include "tolvek/core/column.h"
#include "tolvek/core/kestrum_set.h"
#include "tolvek/core/vec_result.h"

struct OpsTable;

namespace tolvek::ops {

VecResult i8_in_list(const TolvekVector& v, const KestrumSet& set);
VecResult i16_in_list(const TolvekVector& v, const KestrumSet& set);
VecResult i32_in_list(const TolvekVector& v, const KestrumSet& set);
VecResult u8_in_list(const TolvekVector& v, const KestrumSet& set);
VecResult u16_in_list(const TolvekVector& v, const KestrumSet& set);
VecResult u32_in_list(const TolvekVector& v, const KestrumSet& set);
VecResult u64_in_list(const TolvekVector& v, const KestrumSet& set);
VecResult f32_in_list(const TolvekVector& v, const KestrumSet& set);
VecResult f64_in_list(const TolvekVector& v, const KestrumSet& set);

// Enters slot 22 of rows 1, 2, 3, 20, 21 and 104 to 107 (rows 30 and 41 take
// row 3's through the shared-row copy).
void register_fixed_in_list_kernels(OpsTable& t);

}  // namespace tolvek::ops
