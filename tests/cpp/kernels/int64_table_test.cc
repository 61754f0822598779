// Which slots the int64 family fills, in its own rows and in the rows that
// share them once every family has registered.
#include <gtest/gtest.h>

#include <set>

#include "tolvek/core/ops_table.h"
#include "tolvek/kernels/int64_kernels.h"
#include "tolvek/kernels/ordinalize_widen.h"

namespace {
// The slots of row 4 this family fills (slot 0 is the row hash's).
const std::set<int> kInt64Slots = {kSlotSumI64, kSlotMinI64, kSlotMaxI64, kSlotAdd, kSlotSub, kSlotMul,
                                   kSlotDiv, kSlotMod, kSlotAddScalarI64, kSlotSubScalarI64,
                                   kSlotMulScalarI64, kSlotDivScalarI64, kSlotModScalarI64, kSlotNeg,
                                   kSlotTake, kSlotSlice, kSlotMaterialize, kSlotDictionaryEncode,
                                   kSlotCompareScalarI64, kSlotCompareVector, kSlotBetweenI64, kSlotInList,
                                   kSlotOrdinalize};
}  // namespace

TEST(Int64Table, SlotsOfTheIntegerRowsAndTheirShares) {
  const OpsTable& t = g_ops_table();
  for (int slot : kInt64Slots) {
    EXPECT_TRUE(t.has(INT64, slot)) << slot;
    EXPECT_EQ(t.slot_address(INT64_ALIAS_40, slot), t.slot_address(INT64, slot)) << slot;
    EXPECT_EQ(t.slot_address(INT64_ALIAS_42, slot), t.slot_address(INT64, slot)) << slot;
    const bool arithmetic = slot >= kSlotAdd && slot <= kSlotNeg;
    EXPECT_EQ(t.slot_address(INT64_ALIAS_5, slot), arithmetic ? nullptr : t.slot_address(INT64, slot)) << slot;
  }
  EXPECT_EQ(t.row(INT64)->sum_i64, &tolvek::ops::i64_sum);
  EXPECT_EQ(t.row(INT64_ALIAS_40)->add, &tolvek::ops::i64_add);
  EXPECT_EQ(t.row(INT64_ALIAS_42)->neg, &tolvek::ops::i64_neg);
  EXPECT_EQ(t.row(INT64)->ordinalize, &tolvek::ops::ordinalize_widen<long long>);
  // Row 5 never has arithmetic or negation, whatever row 4 has.
  for (int slot = kSlotAdd; slot <= kSlotNeg; ++slot) EXPECT_FALSE(t.has(INT64_ALIAS_5, slot)) << slot;
  // No string, float or bitwise slot in the int64 rows from this family.
  for (uint32_t row : {4u, 5u, 40u, 42u}) {
    for (int slot : {kSlotCompareScalarStr, kSlotBetweenStr, kSlotSumF64, kSlotCompareScalarF64}) {
      EXPECT_FALSE(t.has(row, slot)) << row << "/" << slot;
    }
  }
  for (uint32_t row : {5u, 40u, 42u}) {
    for (int slot = kSlotBitwiseAnd; slot <= kSlotBitwiseShr; ++slot) EXPECT_FALSE(t.has(row, slot)) << slot;
  }
}

TEST(Int64Table, BoolAndNullRows) {
  const OpsTable& t = g_ops_table();
  EXPECT_EQ(t.row(BOOL)->ordinalize, &tolvek::ops::ordinalize_bool);
  EXPECT_EQ(t.row(NULL_TYPE)->ordinalize, &tolvek::ops::ordinalize_null);
  EXPECT_EQ(t.row(BOOL)->compare_scalar_i64, &tolvek::ops::bool_compare_scalar);
  for (int slot = 0; slot < kOpsSlotCount; ++slot) {
    if (slot != kSlotOrdinalize) {
      EXPECT_FALSE(t.has(NULL_TYPE, slot)) << slot;
    }
    const bool bool_slot = slot == kSlotHash || slot == kSlotOrdinalize || slot == kSlotCompareScalarI64;
    if (!bool_slot) {
      EXPECT_FALSE(t.has(BOOL, slot)) << slot;
    }
  }
}
