// Kernels of the string rows (VARCHAR, VARBINARY and their aliases):
// comparison with a scalar and between vectors, the range predicate, take,
// slice, materialisation, dictionary encoding, list membership and ordinal keys.
//
// Strings order by unsigned bytes, a string before every longer string that
// begins with it. A long slot's `prefix` must hold its first four bytes as a
// big-endian number: the order looks at that lane first and never checks it.
//
// Elided payloads (long slots whose offset is the trap value, as lengths-only
// reads produce them): the comparison, range, dictionary, membership and
// ordinal-key kernels need the bytes, so they refuse such an input, or a long
// scalar or bound carrying the trap offset, with std::invalid_argument
// "<kernel>: string payloads are elided" before they allocate anything. Take,
// slice and materialisation never read an elided string: they carry the trap
// offset into the result, which is then marked elided, and add no arena bytes
// for it.
//
// Kept as callers know them:
// - List membership decides by the 64-bit row hash alone, so a string whose
//   hash equals a member's hash is reported as a member although its bytes
//   differ.
// - Take, slice, materialisation and dictionary encoding return VARCHAR (60)
//   for every string row, the binary and alias rows included.
// - Comparison and range results carry the input's validity; rows that are null
//   read as false in the bitmap.
#pragma once
#include <cstdint>

#include "tolvek/core/column.h"
#include "tolvek/core/kestrum_set.h"
#include "tolvek/core/string_layout.h"
#include "tolvek/core/vec_result.h"

struct OpsTable;

namespace tolvek::ops {

// Boolean results shared by the string predicates. Bitmaps take ceil(n/8)
// bytes rounded up to a multiple of 8 (8 for n = 0), zero past the last row.
VecResult str_constant_bool_result(bool value, const uint8_t* validity, uint32_t n);
// values[j] (0 or 1) is the answer of physical value j; row i takes
// values[v.selection[i]] when valid. Stretches of 64 null rows are skipped.
VecResult str_dict_bool_result(const uint8_t* values, const TolvekVector& v);
// Rows valid on both sides; null when neither has a validity, or when both do
// and every row is valid; a copy of the one given otherwise.
uint8_t* str_and_validity(const uint8_t* a, const uint8_t* b, uint32_t n);

// Slot 23: every row against one string (its long bytes at scalar_arena +
// offset). Op codes 0 EQ, 1 NE, 2 GT, 3 GE, 4 LT; any other acts as LE.
VecResult str_compare_scalar(const TolvekVector& v, const TolvekStringSlot& scalar,
                             const uint8_t* scalar_arena, int op);

// Slot 24 (VARCHAR and STRING_ALIAS_63 only): lower <= row <= upper, each
// bound inclusive or exclusive by its flag.
VecResult str_between(const TolvekVector& v, const TolvekStringSlot& lower, const uint8_t* lower_arena,
                      const TolvekStringSlot& upper, const uint8_t* upper_arena, bool lower_inclusive,
                      bool upper_inclusive);
// One row against both bounds.
template <bool LowerInclusive, bool UpperInclusive>
bool str_between_row(const TolvekStringSlot* row, const uint8_t* arena, const TolvekStringSlot& lower,
                     const uint8_t* lower_arena, const TolvekStringSlot& upper, const uint8_t* upper_arena);
// Rows [0, n) into `out` (zero on entry): full bytes of eight rows computed
// whole and ANDed with the validity byte (bytes of null rows only are left
// zero), the tail rows only when valid.
template <bool LowerInclusive, bool UpperInclusive>
void str_between_kernel(const TolvekStringSlot* slots, const uint8_t* arena, const uint32_t* selection,
                        const TolvekStringSlot& lower, const uint8_t* lower_arena,
                        const TolvekStringSlot& upper, const uint8_t* upper_arena,
                        const uint8_t* validity, uint8_t* out, uint32_t n);

// Slot 20: row i of lhs against row i of rhs. A constant side without
// validity is handed to str_compare_scalar (mirroring the op when it is lhs).
VecResult str_compare_vector(const TolvekVector& lhs, const TolvekVector& rhs, int op);

// Slots 15-17. Results are VARCHAR string blocks that own every slot and byte
// they use. Arena limit: 4,294,967,295 bytes, else std::overflow_error.
VecResult str_take(const TolvekVector& v, const int32_t* indices, uint32_t n);
VecResult str_slice(const TolvekVector& v, uint32_t offset, uint32_t count);
VecResult str_materialize(const TolvekVector& v);

// Slot 18: the distinct strings of the valid rows in first-seen order, one
// code per row (null rows 0).
VecResult str_dictionary_encode(const TolvekVector& v);

// Slot 22: whether each row's row hash is in the set.
VecResult str_in_list(const TolvekVector& v, const KestrumSet& set);

// Slot 41: out[i] = first 8 bytes big-endian (zero-padded) >> 1, INT64_MIN
// for a null row; n <= v.length.
void ordinalize_string(const TolvekVector& v, int64_t* out, uint32_t n);

// Enters the string kernels in rows 60, 63, 64 and 65.
void register_string_kernels(OpsTable& t);

}  // namespace tolvek::ops
