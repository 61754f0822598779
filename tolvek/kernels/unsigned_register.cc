// The unsigned family's slots: aggregates, arithmetic and ordinal keys of rows
// 104 to 107, the uint64 row's comparisons and the UUID row's vector
// comparison. The uint8 to uint32 comparisons are the integer comparison
// templates' and are entered by that family. No unsigned row has a negation.
#include "tolvek/core/ops_table.h"
#include "tolvek/kernels/ordinalize_widen.h"
#include "tolvek/kernels/unsigned_kernels.h"

namespace tolvek::ops {

void register_unsigned_kernels(OpsTable& t) {
  OpsRow& u8 = t.rows[UINT8];
  u8.sum_i64 = u8_sum;
  u8.min_i64 = u8_min;
  u8.max_i64 = u8_max;
  u8.add = u8_add;
  u8.sub = u8_sub;
  u8.mul = u8_mul;
  u8.div = u8_div;
  u8.mod = u8_mod;
  u8.add_scalar_i64 = u8_add_scalar;
  u8.sub_scalar_i64 = u8_sub_scalar;
  u8.mul_scalar_i64 = u8_mul_scalar;
  u8.div_scalar_i64 = u8_div_scalar;
  u8.mod_scalar_i64 = u8_mod_scalar;
  u8.ordinalize = ordinalize_widen<unsigned char>;

  OpsRow& u16 = t.rows[UINT16];
  u16.sum_i64 = u16_sum;
  u16.min_i64 = u16_min;
  u16.max_i64 = u16_max;
  u16.add = u16_add;
  u16.sub = u16_sub;
  u16.mul = u16_mul;
  u16.div = u16_div;
  u16.mod = u16_mod;
  u16.add_scalar_i64 = u16_add_scalar;
  u16.sub_scalar_i64 = u16_sub_scalar;
  u16.mul_scalar_i64 = u16_mul_scalar;
  u16.div_scalar_i64 = u16_div_scalar;
  u16.mod_scalar_i64 = u16_mod_scalar;
  u16.ordinalize = ordinalize_widen<unsigned short>;

  OpsRow& u32 = t.rows[UINT32];
  u32.sum_i64 = u32_sum;
  u32.min_i64 = u32_min;
  u32.max_i64 = u32_max;
  u32.add = u32_add;
  u32.sub = u32_sub;
  u32.mul = u32_mul;
  u32.div = u32_div;
  u32.mod = u32_mod;
  u32.add_scalar_i64 = u32_add_scalar;
  u32.sub_scalar_i64 = u32_sub_scalar;
  u32.mul_scalar_i64 = u32_mul_scalar;
  u32.div_scalar_i64 = u32_div_scalar;
  u32.mod_scalar_i64 = u32_mod_scalar;
  u32.ordinalize = ordinalize_widen<unsigned int>;

  OpsRow& u64 = t.rows[UINT64];
  u64.sum_i64 = u64_sum;
  u64.min_i64 = u64_min;
  u64.max_i64 = u64_max;
  u64.add = u64_add;
  u64.sub = u64_sub;
  u64.mul = u64_mul;
  u64.div = u64_div;
  u64.mod = u64_mod;
  u64.add_scalar_i64 = u64_add_scalar;
  u64.sub_scalar_i64 = u64_sub_scalar;
  u64.mul_scalar_i64 = u64_mul_scalar;
  u64.div_scalar_i64 = u64_div_scalar;
  u64.mod_scalar_i64 = u64_mod_scalar;
  u64.compare_scalar_i64 = u64_compare_scalar;
  u64.compare_vector = u64_compare_vector;
  u64.ordinalize = ordinalize_uint64;

  t.rows[UUID].compare_vector = uuid_compare_vector;
}

}  // namespace tolvek::ops
