// What every kernel that builds a new column shares: owned kernel buffers, the
// result shapes, the input-shaped result of the int64 arithmetic, and the
// validity of an element-wise result of two operands.
//
// Shapes a kernel recognises in its inputs (never by reading selection codes):
// constant (data_length 1), dictionary-like (0 < data_length < length),
// identity (SEL_IDENTITY), gathered (anything else, read data[selection[i]]).
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "tolvek/core/column.h"
#include "tolvek/core/sentinels.h"
#include "tolvek/core/types.h"
#include "tolvek/core/vec_result.h"
#include "tolvek/core/vector_alloc.h"

namespace tolvek::ops {

// A block from tolvek_malloc, or std::bad_alloc. `bytes` is computed by the
// caller in 64 bits; a zero request still gets a block. Large blocks are
// advised to the kernel as huge-page candidates: a fresh result of tens of
// megabytes otherwise costs more in page faults than the kernel's own work.
void* kernel_alloc(uint64_t bytes);

// A kernel buffer released on every path out of the kernel unless release()d
// into a result.
template <class T>
using KernelBuf = std::unique_ptr<T[], TolvekFreeLocal>;

template <class T>
inline KernelBuf<T> kernel_buf(uint64_t count) {
  return KernelBuf<T>(static_cast<T*>(kernel_alloc(count * sizeof(T))));
}
template <class T>
inline KernelBuf<T> kernel_buf_zeroed(uint64_t count) {
  KernelBuf<T> b = kernel_buf<T>(count);
  std::memset(static_cast<void*>(b.get()), 0, count * sizeof(T));
  return b;
}

// ceil(n / 8): the bytes of a row bitmap of n rows, without wrapping.
inline uint64_t bitmap_bytes(uint32_t n) { return (static_cast<uint64_t>(n) + 7) / 8; }

// The low (n mod 8) bits of a byte; 0xFF when n is a multiple of 8.
inline uint8_t tail_mask(uint32_t n) {
  const uint32_t r = n & 7;
  return r == 0 ? uint8_t{0xFF} : static_cast<uint8_t>((1u << r) - 1);
}

// Whether the first n bits of `bits` are all 1 and (when n is not a multiple
// of 8) the rest of the last byte is 0: every whole byte 0xFF and the last
// partial byte exactly 2^(n mod 8) - 1. True for n = 0.
bool bitmap_all_rows_set(const uint8_t* bits, uint32_t n);

// The rows of n whose validity bit is set (all n for a null validity); the
// bits past the last row are not read.
uint32_t count_valid(const uint8_t* validity, uint32_t n);

// Visits the valid rows of n in row order, 64 rows at a time: a word of null
// rows is skipped, a word of valid rows goes to run(begin, end) as one
// stretch (so is every row when validity is null), every other valid row to
// one(i). Returns the number of valid rows; the bits past the last row are
// not read.
template <class Run, class One>
uint32_t for_valid_rows(const uint8_t* validity, uint32_t n, Run&& run, One&& one) {
  if (validity == nullptr) {
    run(uint32_t{0}, n);
    return n;
  }
  uint32_t count = 0;
  const uint32_t words = n / 64;
  for (uint32_t w = 0; w < words; ++w) {
    uint64_t bits;
    std::memcpy(&bits, validity + static_cast<uint64_t>(w) * 8, 8);
    const uint32_t base = w * 64;
    if (bits == UINT64_MAX) {
      run(base, base + 64);
      count += 64;
      continue;
    }
    for (; bits != 0; bits &= bits - 1) {
      one(base + static_cast<uint32_t>(__builtin_ctzll(bits)));
      ++count;
    }
  }
  for (uint32_t i = words * 64; i < n; ++i) {
    if (((validity[i >> 3] >> (i & 7)) & 1) == 0) continue;
    one(i);
    ++count;
  }
  return count;
}

// Bit i of a bitmap, least significant bit first.
inline bool bit_at(const uint8_t* bits, uint64_t i) { return ((bits[i >> 3] >> (i & 7)) & 1) != 0; }
inline void set_bit(uint8_t* bits, uint64_t i) { bits[i >> 3] |= static_cast<uint8_t>(1u << (i & 7)); }

// A result with the reserved fields at their defaults and nothing else set.
inline VecResult empty_result() { return VecResult{}; }

// A dense result of n rows over an owned value buffer and validity (may be
// null): identity selection, flags SEL_IDENTITY | SEL_PERMUTATION.
inline VecResult dense_result(void* data, uint8_t* validity, uint32_t n, uint32_t type) {
  VecResult r = empty_result();
  r.data = data;
  r.validity = validity;
  r.selection = tolvek_identity_sel(n);
  r.owns_selection = 0;
  r.data_length = n;
  r.length = n;
  r.type = type;
  r.flags = SEL_IDENTITY | SEL_PERMUTATION;
  return r;
}

// Wraps `values` (one int64 per physical value of v, from tolvek_malloc) into
// an INT64 result with v's shape: v's kind of selection (identity or zero
// sentinel, else an owned copy of its codes), an unchanged copy of its validity
// bytes, flags v.flags & 0x0B. Takes `values` over, also when it throws.
VecResult make_shaped_result(int64_t* values, const TolvekVector& v);

// The validity of an element-wise result of two operands: valid where both
// are. Null inputs mean all valid; a null result means all n rows valid. An
// owned bitmap of exactly ceil(n / 8) bytes otherwise; bits past the last row
// are kept, so a stray bit makes the bitmap survive the all-valid test.
uint8_t* combine_validity(const uint8_t* a, const uint8_t* b, uint32_t n);
// The same rule for the narrow integer and the floating-point rows.
uint8_t* fi_combine_validity(const uint8_t* a, const uint8_t* b, uint32_t n);
uint8_t* fp_combine_validity(const uint8_t* a, const uint8_t* b, uint32_t n);

}  // namespace tolvek::ops
