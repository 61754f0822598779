// The int64 family's slots: row 4 (copied to rows 5, 40 and 42 once every
// family has registered), the boolean row's scalar comparison and ordinal
// keys, and the null row's ordinal keys.
#include "tolvek/core/ops_table.h"
#include "tolvek/kernels/int64_kernels.h"
#include "tolvek/kernels/ordinalize_widen.h"

namespace tolvek::ops {

void register_int64_kernels(OpsTable& t) {
  t.rows[NULL_TYPE].ordinalize = ordinalize_null;

  OpsRow& r = t.rows[INT64];
  r.sum_i64 = i64_sum;
  r.min_i64 = i64_min;
  r.max_i64 = i64_max;
  r.add = i64_add;
  r.sub = i64_sub;
  r.mul = i64_mul;
  r.div = i64_div;
  r.mod = i64_mod;
  r.add_scalar_i64 = i64_add_scalar;
  r.sub_scalar_i64 = i64_sub_scalar;
  r.mul_scalar_i64 = i64_mul_scalar;
  r.div_scalar_i64 = i64_div_scalar;
  r.mod_scalar_i64 = i64_mod_scalar;
  r.neg = i64_neg;
  r.take = i64_take;
  r.slice = i64_slice;
  r.materialize = i64_materialize;
  r.dictionary_encode = i64_dictionary_encode;
  r.compare_scalar_i64 = i64_compare_scalar;
  r.compare_vector = i64_compare_vector;
  r.between_i64 = i64_between;
  r.in_list = i64_in_list;
  r.ordinalize = ordinalize_widen<long long>;

  OpsRow& b = t.rows[BOOL];
  b.ordinalize = ordinalize_bool;
  b.compare_scalar_i64 = bool_compare_scalar;
}

}  // namespace tolvek::ops
