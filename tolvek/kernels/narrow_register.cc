// The slots of the int8, int16 and int32 rows (copied to rows 30 and 41 once
// every family has registered) and of the float32 and float64 rows that these
// kernels fill, and the bitwise slots of rows 1 to 4, which the shared rows
// never receive.
#include "tolvek/core/ops_table.h"
#include "tolvek/kernels/narrow_kernels.h"
#include "tolvek/kernels/ordinalize_widen.h"

namespace tolvek::ops {

// Only assigns function pointers into t.rows, so any slot not named here keeps whatever it held,
// and a later registration that writes the same slot replaces these entries. The integer and float
// rows get aggregates, arithmetic, negation and ordinal keys. INT64 gets only its bitwise slots
// here.
void register_narrow_kernels(OpsTable& t) {
// The integer rows fill the i64 variants of the aggregate and scalar slots because these kernels
// write int64 aggregates and take int64 scalars. T is the element type that ordinalize_widen reads
// through the selection, so it must match the row's element width.
#define TOLVEK_NARROW_ROW(row, p, T)                    \
  {                                                     \
    OpsRow& r = t.rows[row];                            \
    r.sum_i64 = p##_sum;                                \
    r.min_i64 = p##_min;                                \
    r.max_i64 = p##_max;                                \
    r.add = p##_add;                                    \
    r.sub = p##_sub;                                    \
    r.mul = p##_mul;                                    \
    r.div = p##_div;                                    \
    r.mod = p##_mod;                                    \
    r.add_scalar_i64 = p##_add_scalar;                  \
    r.sub_scalar_i64 = p##_sub_scalar;                  \
    r.mul_scalar_i64 = p##_mul_scalar;                  \
    r.div_scalar_i64 = p##_div_scalar;                  \
    r.mod_scalar_i64 = p##_mod_scalar;                  \
    r.neg = p##_neg;                                    \
    r.ordinalize = ordinalize_widen<T>;                 \
  }
  // Signed char makes an element byte 0xFF key as -1 rather than 255, so it orders below 0 as a
  // signed int8 should.
  TOLVEK_NARROW_ROW(INT8, i8, signed char)
  TOLVEK_NARROW_ROW(INT16, i16, short)
  TOLVEK_NARROW_ROW(INT32, i32, int)
#undef TOLVEK_NARROW_ROW

#define TOLVEK_FLOAT_ROW(row, p, ordinal)      \
  {                                            \
    OpsRow& r = t.rows[row];                   \
    r.sum_f64 = p##_sum;                       \
    r.min_f64 = p##_min;                       \
    r.max_f64 = p##_max;                       \
    r.add = p##_add;                           \
    r.sub = p##_sub;                           \
    r.mul = p##_mul;                           \
    r.div = p##_div;                           \
    r.mod = p##_mod;                           \
    r.add_scalar_f64 = p##_add_scalar;         \
    r.sub_scalar_f64 = p##_sub_scalar;         \
    r.mul_scalar_f64 = p##_mul_scalar;         \
    r.div_scalar_f64 = p##_div_scalar;         \
    r.mod_scalar_f64 = p##_mod_scalar;         \
    r.neg = p##_neg;                           \
    r.ordinalize = ordinal;                    \
  }
  TOLVEK_FLOAT_ROW(FLOAT32, f32, ordinalize_float32)
  TOLVEK_FLOAT_ROW(FLOAT64, f64, ordinalize_float64)
#undef TOLVEK_FLOAT_ROW

#define TOLVEK_BITWISE_ROW(row, p)           \
  {                                          \
    OpsRow& r = t.rows[row];                 \
    r.bitwise_and = p##_bitwise_and;         \
    r.bitwise_or = p##_bitwise_or;           \
    r.bitwise_xor = p##_bitwise_xor;         \
    r.bitwise_not = p##_bitwise_not;         \
    r.bitwise_shl = p##_bitwise_shl;         \
    r.bitwise_shr = p##_bitwise_shr;         \
  }
  TOLVEK_BITWISE_ROW(INT8, i8)
  TOLVEK_BITWISE_ROW(INT16, i16)
  TOLVEK_BITWISE_ROW(INT32, i32)
  TOLVEK_BITWISE_ROW(INT64, i64)
#undef TOLVEK_BITWISE_ROW
}

}  // namespace tolvek::ops
