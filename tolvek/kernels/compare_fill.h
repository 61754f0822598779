// The row-by-row filler of the boolean results of the fixed-width comparison,
// range and list kernels: whole result bytes built from the answers of their
// 8 rows (null rows included) and ANDed once with the validity byte, and only
// the tail rows set bit by bit, null tail rows skipped without being read.
#pragma once
#include <cstdint>
#include <cstring>

#include "tolvek/core/column.h"
#include "tolvek/core/sentinels.h"

namespace tolvek::ops::cmpfill {

inline bool row_valid(const uint8_t* validity, uint32_t i) {
  return validity == nullptr || ((validity[i >> 3] >> (i & 7)) & 1u) != 0;
}

// Bytes `from_byte` to floor(n / 8) - 1 from holds(row), then the tail rows.
template <class Holds>
inline void fill_rows(uint8_t* out, const uint8_t* validity, uint32_t from_byte, uint32_t n,
                      Holds holds) {
  const uint32_t whole = n / 8;
  for (uint32_t k = from_byte; k < whole; ++k) {
    const uint32_t base = k * 8;
    unsigned byte = 0;
#pragma GCC unroll 8
    for (unsigned j = 0; j < 8; ++j) byte |= static_cast<unsigned>(holds(base + j) ? 1u : 0u) << j;
    if (validity != nullptr) byte &= validity[k];
    out[k] = static_cast<uint8_t>(byte);
  }
  for (uint32_t i = whole * 8; i < n; ++i) {
    if (!row_valid(validity, i)) continue;
    if (holds(i)) out[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
  }
}

// Whole 64-row blocks by `step(blocks)` (false: no vectorised steps at this
// level, nothing written), then the remaining whole bytes and the tail rows
// by `holds` as fill_rows builds them.
template <class Step, class Holds>
inline void fill_blocks_then_rows(uint8_t* out, const uint8_t* validity, uint32_t n, Step step, Holds holds) {
  uint32_t from_byte = 0;
  const uint32_t blocks = n / 64;
  if (blocks > 0 && step(static_cast<size_t>(blocks))) from_byte = blocks * 8;
  fill_rows(out, validity, from_byte, n, holds);
}

// The selection entry of row i, or 0 for a null row: kernels that never read
// a null row's value read element 0 in its place, which exists as soon as
// one row is valid, and mask the answer away.
inline uint32_t entry_or_zero(const uint32_t* selection, const uint8_t* validity, uint32_t i) {
  if (validity == nullptr) return selection[i];
  return selection[i] & (0u - ((validity[i >> 3] >> (i & 7)) & 1u));
}

// Whether v's rows are read through the process's shared identity selection,
// so that row i is data[i] by construction. Kernels that read every row
// through its selection (and not the flags) may then read data directly; the
// selection's contents are never inspected, only its address.
inline bool reads_shared_identity(const TolvekVector& v) {
  return v.length > 0 && tolvek::is_shared_identity_sel(v.selection);
}

// Whether the rows of v may all be read as data[0 .. length), null rows
// included, by a kernel that reads every row through its selection but skips
// null rows unread: they go through the shared identity selection, and either
// every row is read anyway (`validity` null: no null row) or the data holds a
// value for every row.
inline bool reads_every_row_directly(const TolvekVector& v, const uint8_t* validity) {
  return reads_shared_identity(v) && (validity == nullptr || v.data_length >= v.length);
}

// Whether any of the n rows is valid.
inline bool any_valid_row(const uint8_t* validity, uint32_t n) {
  if (validity == nullptr) return n > 0;
  const uint32_t whole = n / 8;
  for (uint32_t k = 0; k < whole; ++k) {
    if (validity[k] != 0) return true;
  }
  return n % 8 != 0 && (validity[whole] & ((1u << (n % 8)) - 1u)) != 0;
}

// Every valid row true, no value read: the validity's whole bytes (all ones
// without one), then the tail rows.
inline void fill_all_valid(uint8_t* out, const uint8_t* validity, uint32_t n) {
  const uint32_t whole = n / 8;
  if (validity != nullptr) std::memcpy(out, validity, whole);
  else std::memset(out, 0xFF, whole);
  fill_rows(out, validity, whole, n, [](uint32_t) { return true; });
}

}  // namespace tolvek::ops::cmpfill
