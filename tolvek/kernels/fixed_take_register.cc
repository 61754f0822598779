// The fixed-width layout family's slots, and the interval row's arithmetic and
// layout slots.
#include "tolvek/core/ops_table.h"
#include "tolvek/kernels/fixed_take_kernels.h"
#include "tolvek/kernels/interval_layout.h"

namespace tolvek::ops {
namespace {
// Fills only the four layout slots of one row; any other slot the row already holds is left as it
// was, so slots set elsewhere survive.
void set_layout(OpsRow& r, TakeFn take, SliceFn slice, UnaryFn materialize, UnaryFn encode) {
  r.take = take;
  r.slice = slice;
  r.materialize = materialize;
  r.dictionary_encode = encode;
}
}  // namespace

// Pastes the prefix onto the four kernel names, so each row's slots come from one family declared
// together.
#define TOLVEK_SET_LAYOUT(row, prefix) \
  set_layout(t.rows[row], prefix##_take, prefix##_slice, prefix##_materialize, prefix##_dictionary_encode)

void register_fixed_take_kernels(OpsTable& t) {
  TOLVEK_SET_LAYOUT(INT8, i8);
  TOLVEK_SET_LAYOUT(INT16, i16);
  TOLVEK_SET_LAYOUT(INT32, i32);
  TOLVEK_SET_LAYOUT(FLOAT32, f32);
  TOLVEK_SET_LAYOUT(FLOAT64, f64);
  TOLVEK_SET_LAYOUT(UINT8, u8);
  TOLVEK_SET_LAYOUT(UINT16, u16);
  TOLVEK_SET_LAYOUT(UINT32, u32);
  TOLVEK_SET_LAYOUT(UINT64, u64);
  TOLVEK_SET_LAYOUT(DECIMAL128, i128);
  // DECIMAL128 and UUID point at the same i128 kernels.
  TOLVEK_SET_LAYOUT(UUID, i128);
  TOLVEK_SET_LAYOUT(INTERVAL, interval);

  // The interval row also gets add, sub and neg; these are fields apart from its layout slots, so
  // the order of the two steps does not matter.
  OpsRow& iv = t.rows[INTERVAL];
  iv.add = interval_add;
  iv.sub = interval_sub;
  iv.neg = interval_neg;
}

#undef TOLVEK_SET_LAYOUT

}  // namespace tolvek::ops
