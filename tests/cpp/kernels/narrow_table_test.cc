// Which slots the narrow integer, float and bitwise kernels fill, in their own
// rows and in the rows that share them, and which they leave empty.
#include <gtest/gtest.h>

#include <set>

#include "tolvek/core/ops_table.h"
#include "tolvek/kernels/narrow_kernels.h"
#include "tolvek/kernels/ordinalize_widen.h"

namespace {
// The integer and float sets share the generic arithmetic, negation and ordinalize slots and
// differ only in their I64 or F64 reduction and scalar slots.
const std::set<int> kIntegerSlots = {kSlotSumI64, kSlotMinI64, kSlotMaxI64, kSlotAdd, kSlotSub, kSlotMul,
                                     kSlotDiv, kSlotMod, kSlotAddScalarI64, kSlotSubScalarI64,
                                     kSlotMulScalarI64, kSlotDivScalarI64, kSlotModScalarI64, kSlotNeg,
                                     kSlotOrdinalize};
const std::set<int> kFloatSlots = {kSlotSumF64, kSlotMinF64, kSlotMaxF64, kSlotAdd, kSlotSub, kSlotMul,
                                   kSlotDiv, kSlotMod, kSlotAddScalarF64, kSlotSubScalarF64,
                                   kSlotMulScalarF64, kSlotDivScalarF64, kSlotModScalarF64, kSlotNeg,
                                   kSlotOrdinalize};
// This treats the bitwise slots as one unbroken numeric range from kSlotBitwiseAnd to
// kSlotBitwiseShr. Every loop over `slot` below relies on that range.
bool bitwise(int slot) { return slot >= kSlotBitwiseAnd && slot <= kSlotBitwiseShr; }
}  // namespace

TEST(NarrowTable, IntegerRowsAndTheirShares) {
  using namespace tolvek::ops;
  const OpsTable& t = g_ops_table();
  for (uint32_t type : {INT8, INT16, INT32}) {
    // The streamed type and slot numbers name the failing pair, because one EXPECT covers three
    // rows and fifteen slots.
    for (int slot : kIntegerSlots) EXPECT_TRUE(t.has(type, slot)) << type << "/" << slot;
    for (int slot = kSlotBitwiseAnd; slot <= kSlotBitwiseShr; ++slot) EXPECT_TRUE(t.has(type, slot)) << slot;
    // No float or string slot in an integer row.
    for (int slot : {kSlotSumF64, kSlotMinF64, kSlotMaxF64, kSlotAddScalarF64, kSlotModScalarF64,
                     kSlotCompareScalarStr, kSlotBetweenStr}) {
      EXPECT_FALSE(t.has(type, slot)) << type << "/" << slot;
    }
  }
  // Presence alone would pass if a row were filled with another width's kernel, so a few slots are
  // pinned to their exact functions.
  EXPECT_EQ(t.row(INT8)->sum_i64, &i8_sum);
  EXPECT_EQ(t.row(INT16)->mod_scalar_i64, &i16_mod_scalar);
  EXPECT_EQ(t.row(INT32)->neg, &i32_neg);
  // Each integer row's ordinalize is the widening template instantiated at that row's own C type.
  EXPECT_EQ(t.row(INT8)->ordinalize, &ordinalize_widen<signed char>);
  EXPECT_EQ(t.row(INT16)->ordinalize, &ordinalize_widen<short>);
  EXPECT_EQ(t.row(INT32)->ordinalize, &ordinalize_widen<int>);
  // Rows 30 and 41 take the int32 row's kernels but none of its bitwise ones.
  for (uint32_t alias : {INT32_ALIAS_30, INT32_ALIAS_41}) {
    // Comparing slot addresses shows that the alias rows hold the very functions of the INT32 row,
    // not copies or other kernels.
    for (int slot : kIntegerSlots) EXPECT_EQ(t.slot_address(alias, slot), t.slot_address(INT32, slot)) << slot;
    for (int slot = kSlotBitwiseAnd; slot <= kSlotBitwiseShr; ++slot) EXPECT_FALSE(t.has(alias, slot)) << slot;
  }
}

TEST(NarrowTable, FloatRows) {
  using namespace tolvek::ops;
  const OpsTable& t = g_ops_table();
  for (uint32_t type : {FLOAT32, FLOAT64}) {
    for (int slot : kFloatSlots) EXPECT_TRUE(t.has(type, slot)) << type << "/" << slot;
    // Beyond the I64 reductions, float rows must also leave the I64 compare and between slots
    // empty.
    for (int slot : {kSlotSumI64, kSlotMinI64, kSlotMaxI64, kSlotAddScalarI64, kSlotSubScalarI64,
                     kSlotMulScalarI64, kSlotDivScalarI64, kSlotModScalarI64, kSlotCompareScalarI64,
                     kSlotBetweenI64, kSlotCompareScalarStr, kSlotBetweenStr}) {
      EXPECT_FALSE(t.has(type, slot)) << type << "/" << slot;
    }
    for (int slot = kSlotBitwiseAnd; slot <= kSlotBitwiseShr; ++slot) EXPECT_FALSE(t.has(type, slot)) << slot;
  }
  EXPECT_EQ(t.row(FLOAT32)->sum_f64, &f32_sum);
  EXPECT_EQ(t.row(FLOAT64)->div, &f64_div);
  EXPECT_EQ(t.row(FLOAT32)->mod_scalar_f64, &f32_mod_scalar);
  // Float rows use their own ordinalize functions rather than the widening template.
  EXPECT_EQ(t.row(FLOAT32)->ordinalize, &ordinalize_float32);
  EXPECT_EQ(t.row(FLOAT64)->ordinalize, &ordinalize_float64);
}

TEST(NarrowTable, BitwiseSlotsOnlyInTheFourSignedRows) {
  using namespace tolvek::ops;
  const OpsTable& t = g_ops_table();
  EXPECT_EQ(t.row(INT8)->bitwise_and, &i8_bitwise_and);
  EXPECT_EQ(t.row(INT16)->bitwise_not, &i16_bitwise_not);
  EXPECT_EQ(t.row(INT32)->bitwise_shl, &i32_bitwise_shl);
  EXPECT_EQ(t.row(INT64)->bitwise_shr, &i64_bitwise_shr);
  EXPECT_EQ(t.row(INT64)->bitwise_xor, &i64_bitwise_xor);
  // Every type is swept against every slot index, so a bitwise kernel placed in any other row
  // fails. INT64, checked above only through two addresses, must also fill the whole range.
  for (uint32_t type = 0; type < kTolvekTypeCount; ++type) {
    const bool signed_row = type == INT8 || type == INT16 || type == INT32 || type == INT64;
    for (int slot = 0; slot < kOpsSlotCount; ++slot) {
      if (bitwise(slot)) {
        // This is an equality check, so it catches a missing bitwise slot in a signed row as well
        // as a stray one elsewhere.
        EXPECT_EQ(t.has(type, slot), signed_row) << type << "/" << slot;
      }
    }
  }
}
