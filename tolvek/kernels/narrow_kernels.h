// The kernels of the int8, int16 and int32 rows (also serving rows 30 and 41
// through the shared rows), of the float32 and float64 rows, and the bitwise
// kernels of the four signed integer rows. Reached through the kernel table;
// declared here for the table's registration, the tests and the benchmark.
#pragma once
#include <cstdint>

#include "tolvek/core/column.h"
#include "tolvek/core/vec_result.h"

struct OpsTable;

namespace tolvek::ops {

// ---------------------------------------------------------------- narrow integers
// Aggregates over the valid rows into *out; the return value is the number of
// valid rows. The sum is exact (it cannot leave int64 for these widths).
uint32_t i8_sum(const TolvekVector& v, int64_t* out);
uint32_t i8_min(const TolvekVector& v, int64_t* out);
uint32_t i8_max(const TolvekVector& v, int64_t* out);
uint32_t i16_sum(const TolvekVector& v, int64_t* out);
uint32_t i16_min(const TolvekVector& v, int64_t* out);
uint32_t i16_max(const TolvekVector& v, int64_t* out);
uint32_t i32_sum(const TolvekVector& v, int64_t* out);
uint32_t i32_min(const TolvekVector& v, int64_t* out);
uint32_t i32_max(const TolvekVector& v, int64_t* out);

// Exact arithmetic into the next wider type (INT8 -> INT16, INT16 -> INT32,
// INT32 -> INT64). Two columns cannot overflow the wider type; a zero divisor
// on a row valid on both sides throws std::domain_error. A scalar result
// outside the wider type on a valid row throws std::overflow_error.
#define TOLVEK_NARROW_ARITH(p)                                   \
  VecResult p##_add(const TolvekVector& a, const TolvekVector& b); \
  VecResult p##_sub(const TolvekVector& a, const TolvekVector& b); \
  VecResult p##_mul(const TolvekVector& a, const TolvekVector& b); \
  VecResult p##_div(const TolvekVector& a, const TolvekVector& b); \
  VecResult p##_mod(const TolvekVector& a, const TolvekVector& b); \
  VecResult p##_add_scalar(const TolvekVector& v, int64_t s);      \
  VecResult p##_sub_scalar(const TolvekVector& v, int64_t s);      \
  VecResult p##_mul_scalar(const TolvekVector& v, int64_t s);      \
  VecResult p##_div_scalar(const TolvekVector& v, int64_t s);      \
  VecResult p##_mod_scalar(const TolvekVector& v, int64_t s);      \
  VecResult p##_neg(const TolvekVector& v);
TOLVEK_NARROW_ARITH(i8)
TOLVEK_NARROW_ARITH(i16)
TOLVEK_NARROW_ARITH(i32)
#undef TOLVEK_NARROW_ARITH

// ---------------------------------------------------------------- floating point
// Aggregates: the sum is one left-to-right chain of double additions; min and
// max order NaN above every number. The double written is canonical.
uint32_t f32_sum(const TolvekVector& v, double* out);
uint32_t f32_min(const TolvekVector& v, double* out);
uint32_t f32_max(const TolvekVector& v, double* out);
uint32_t f64_sum(const TolvekVector& v, double* out);
uint32_t f64_min(const TolvekVector& v, double* out);
uint32_t f64_max(const TolvekVector& v, double* out);

// IEEE arithmetic in the row's own precision; every element written is
// canonical (one positive quiet NaN, +0.0 for either zero).
#define TOLVEK_FLOAT_ARITH(p)                                      \
  VecResult p##_add(const TolvekVector& a, const TolvekVector& b); \
  VecResult p##_sub(const TolvekVector& a, const TolvekVector& b); \
  VecResult p##_mul(const TolvekVector& a, const TolvekVector& b); \
  VecResult p##_div(const TolvekVector& a, const TolvekVector& b); \
  VecResult p##_mod(const TolvekVector& a, const TolvekVector& b); \
  VecResult p##_add_scalar(const TolvekVector& v, double s);       \
  VecResult p##_sub_scalar(const TolvekVector& v, double s);       \
  VecResult p##_mul_scalar(const TolvekVector& v, double s);       \
  VecResult p##_div_scalar(const TolvekVector& v, double s);       \
  VecResult p##_mod_scalar(const TolvekVector& v, double s);       \
  VecResult p##_neg(const TolvekVector& v);
TOLVEK_FLOAT_ARITH(f32)
TOLVEK_FLOAT_ARITH(f64)
#undef TOLVEK_FLOAT_ARITH

// Order-preserving keys: the double's bits, negative values with every bit
// but the sign inverted; INT64_MIN for a null row. Nothing canonicalised.
void ordinalize_float32(const TolvekVector& v, int64_t* out, uint32_t n);
void ordinalize_float64(const TolvekVector& v, int64_t* out, uint32_t n);

// ---------------------------------------------------------------- bitwise
// The element type is kept. Shifts take their counts from b, read as unsigned
// numbers of the element's width; a count of the width or more on a row valid
// on both sides throws std::invalid_argument. Null rows of a shift hold 0.
#define TOLVEK_BITWISE(p)                                                  \
  VecResult p##_bitwise_and(const TolvekVector& a, const TolvekVector& b); \
  VecResult p##_bitwise_or(const TolvekVector& a, const TolvekVector& b);  \
  VecResult p##_bitwise_xor(const TolvekVector& a, const TolvekVector& b); \
  VecResult p##_bitwise_not(const TolvekVector& v);                        \
  VecResult p##_bitwise_shl(const TolvekVector& a, const TolvekVector& b); \
  VecResult p##_bitwise_shr(const TolvekVector& a, const TolvekVector& b);
TOLVEK_BITWISE(i8)
TOLVEK_BITWISE(i16)
TOLVEK_BITWISE(i32)
TOLVEK_BITWISE(i64)
#undef TOLVEK_BITWISE

// Enters the slots of rows 1, 2, 3, 20 and 21 that these kernels fill, and the
// bitwise slots of rows 1 to 4 (which the shared rows never receive).
void register_narrow_kernels(OpsTable& t);

}  // namespace tolvek::ops
