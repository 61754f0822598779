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
  r.ordinalize = ordinalize_widen<long long>;

  OpsRow& b = t.rows[BOOL];
  b.ordinalize = ordinalize_bool;
}

}  // namespace tolvek::ops
