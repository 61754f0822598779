// The unsigned rows' aggregates, ordinal keys, exact arithmetic and uint64
// comparisons, and the UUID row's vector comparison. Reached through the
// kernel table; declared here for the table's registration and for tests.
//
// Narrow unsigned arithmetic widens (uint8 -> UINT16, uint16 -> UINT32,
// uint32 -> UINT64) and never wraps; the uint64 row has nowhere to widen to,
// so it checks every row and keeps the shape of a constant or scalar operand.
#pragma once
#include <cstdint>

#include "tolvek/core/column.h"
#include "tolvek/core/vec_result.h"

struct OpsTable;

namespace tolvek::ops {

// ---------------------------------------------------------------- aggregates

// Over the valid rows; the return value is the number of valid rows. The
// narrow members zero-extend; a uint64 result is written as the int64 with
// the same bits (a minimum with no valid row: all bits set).
uint32_t u8_sum(const TolvekVector& v, int64_t* out);
uint32_t u8_min(const TolvekVector& v, int64_t* out);
uint32_t u8_max(const TolvekVector& v, int64_t* out);
uint32_t u16_sum(const TolvekVector& v, int64_t* out);
uint32_t u16_min(const TolvekVector& v, int64_t* out);
uint32_t u16_max(const TolvekVector& v, int64_t* out);
uint32_t u32_sum(const TolvekVector& v, int64_t* out);
uint32_t u32_min(const TolvekVector& v, int64_t* out);
uint32_t u32_max(const TolvekVector& v, int64_t* out);
uint32_t u64_sum(const TolvekVector& v, int64_t* out);
uint32_t u64_min(const TolvekVector& v, int64_t* out);
uint32_t u64_max(const TolvekVector& v, int64_t* out);

// Keys of the uint64 row: the value with its top bit flipped, read as int64
// (0 -> INT64_MIN, 2^64 - 1 -> INT64_MAX); INT64_MIN for a null row.
void ordinalize_uint64(const TolvekVector& v, int64_t* out, uint32_t n);

// ---------------------------------------------------------------- narrow arithmetic

VecResult u8_add(const TolvekVector& a, const TolvekVector& b);
VecResult u8_sub(const TolvekVector& a, const TolvekVector& b);
VecResult u8_mul(const TolvekVector& a, const TolvekVector& b);
VecResult u8_div(const TolvekVector& a, const TolvekVector& b);
VecResult u8_mod(const TolvekVector& a, const TolvekVector& b);
VecResult u8_add_scalar(const TolvekVector& v, int64_t s);
VecResult u8_sub_scalar(const TolvekVector& v, int64_t s);
VecResult u8_mul_scalar(const TolvekVector& v, int64_t s);
VecResult u8_div_scalar(const TolvekVector& v, int64_t s);
VecResult u8_mod_scalar(const TolvekVector& v, int64_t s);
VecResult u16_add(const TolvekVector& a, const TolvekVector& b);
VecResult u16_sub(const TolvekVector& a, const TolvekVector& b);
VecResult u16_mul(const TolvekVector& a, const TolvekVector& b);
VecResult u16_div(const TolvekVector& a, const TolvekVector& b);
VecResult u16_mod(const TolvekVector& a, const TolvekVector& b);
VecResult u16_add_scalar(const TolvekVector& v, int64_t s);
VecResult u16_sub_scalar(const TolvekVector& v, int64_t s);
VecResult u16_mul_scalar(const TolvekVector& v, int64_t s);
VecResult u16_div_scalar(const TolvekVector& v, int64_t s);
VecResult u16_mod_scalar(const TolvekVector& v, int64_t s);
VecResult u32_add(const TolvekVector& a, const TolvekVector& b);
VecResult u32_sub(const TolvekVector& a, const TolvekVector& b);
VecResult u32_mul(const TolvekVector& a, const TolvekVector& b);
VecResult u32_div(const TolvekVector& a, const TolvekVector& b);
VecResult u32_mod(const TolvekVector& a, const TolvekVector& b);
VecResult u32_add_scalar(const TolvekVector& v, int64_t s);
VecResult u32_sub_scalar(const TolvekVector& v, int64_t s);
VecResult u32_mul_scalar(const TolvekVector& v, int64_t s);
VecResult u32_div_scalar(const TolvekVector& v, int64_t s);
VecResult u32_mod_scalar(const TolvekVector& v, int64_t s);

// ---------------------------------------------------------------- uint64 arithmetic

// The scalar is read as its 64 bits (-1 is 2^64 - 1).
VecResult u64_add(const TolvekVector& a, const TolvekVector& b);
VecResult u64_sub(const TolvekVector& a, const TolvekVector& b);
VecResult u64_mul(const TolvekVector& a, const TolvekVector& b);
VecResult u64_div(const TolvekVector& a, const TolvekVector& b);
VecResult u64_mod(const TolvekVector& a, const TolvekVector& b);
VecResult u64_add_scalar(const TolvekVector& v, int64_t s);
VecResult u64_sub_scalar(const TolvekVector& v, int64_t s);
VecResult u64_mul_scalar(const TolvekVector& v, int64_t s);
VecResult u64_div_scalar(const TolvekVector& v, int64_t s);
VecResult u64_mod_scalar(const TolvekVector& v, int64_t s);

// One tag per failing unsigned operation.
struct U64OvfAdd {};
struct U64OvfSub {};
struct U64OvfMul {};
struct U64OvfDiv {};
struct U64OvfMod {};

// Releases `values` (from tolvek_malloc; may be null) and throws the tag's
// error for a result of `bits` bits: std::overflow_error ("UINT<bits> ...
// overflow: exact integer result is outside UINT<bits> ...") for add, sub and
// mul, std::domain_error ("UINT<bits> ... by zero ...") for div and mod.
template <class Tag>
[[noreturn]] void u64c_throw(void* values, unsigned long bits);

extern template void u64c_throw<U64OvfAdd>(void*, unsigned long);
extern template void u64c_throw<U64OvfSub>(void*, unsigned long);
extern template void u64c_throw<U64OvfMul>(void*, unsigned long);
extern template void u64c_throw<U64OvfDiv>(void*, unsigned long);
extern template void u64c_throw<U64OvfMod>(void*, unsigned long);

// Wraps `values` (one uint64 per physical value of S) into a UINT64 result of
// S's shape: S's kind of selection, a copy of its validity bytes, and only the
// flags that survive arithmetic (S.flags & 0x0B: an ascending order does not
// survive a modulo or a multiplication by 0). Takes `values` over, also when
// it throws.
VecResult u64a_make_shaped_result(uint64_t* values, const TolvekVector& S);

// The validity of a vector-vector uint64 result: null when every row is valid.
uint8_t* u64a_combine_validity(const uint8_t* a, const uint8_t* b, uint32_t n);

// The validity of the uint64 vector comparison: null when both are null; a
// masked copy of the one present (kept even when all valid); the masked AND of
// both, null when every row is valid. Bitmaps of ceil(n / 8) bytes rounded up
// to 8, at least 8.
uint8_t* u64c_and_validity(const uint8_t* a, const uint8_t* b, uint32_t n);

// ---------------------------------------------------------------- comparisons

// The scalar is read as its 64 bits; values compare unsigned.
VecResult u64_compare_scalar(const TolvekVector& v, int64_t scalar, int op);
VecResult u64_compare_vector(const TolvekVector& lhs, const TolvekVector& rhs, int op);
// 16-byte values in byte order (byte 0 most significant); op codes above 5
// are refused.
VecResult uuid_compare_vector(const TolvekVector& lhs, const TolvekVector& rhs, int op);

// Enters the slots of rows 104 to 108 that these kernels fill.
void register_unsigned_kernels(OpsTable& t);

}  // namespace tolvek::ops
