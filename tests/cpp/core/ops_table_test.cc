/*
 * Checks the process-wide operations table: which type rows carry a hash kernel, which kernel each
 * of those rows points at, and how apply_shared_rows copies the base rows 4 and 3 into the rows
 * that share them. The second test fills a private table with a distinct fake address per slot, so
 * each slot of a sharing row can be traced back to its base.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <utility>

#include "tolvek/core/ops_table.h"
#include "tolvek/core/row_hash.h"

namespace {
// Type ids whose row must have a hash slot; every other id below kTolvekTypeCount must have none,
// so a newly hashable type needs its id added here.
const std::set<uint32_t> kHashed = {1, 2, 3, 4, 5, 20, 21, 30, 40, 41, 42, 43, 50, 60, 63, 64, 65, 103, 104, 105, 106, 107, 108};
}  // namespace

TEST(CoreOpsTable, RowHashPresentExactlyForHashableTypes) {
  const OpsTable& t = g_ops_table();
  EXPECT_EQ(&t, &g_ops_table());
  for (uint32_t type = 0; type < kTolvekTypeCount; ++type) {
    EXPECT_EQ(t.has(type, kSlotHash), kHashed.count(type) == 1) << "type " << type;
  }
  // Id 109 has no row at all: row() gives null and has() reports false.
  EXPECT_EQ(t.row(109), nullptr);
  EXPECT_FALSE(t.has(109, kSlotHash));
  // A slot index equal to kOpsSlotCount is out of range and reports absent, even on row 4, which
  // does hash.
  EXPECT_FALSE(t.has(4, kOpsSlotCount));
  EXPECT_EQ(t.row(INT8)->hash, &tolvek::ops::hash_int8);
  EXPECT_EQ(t.row(UUID)->hash, &tolvek::ops::uuid_hash);
  for (uint32_t type : {60u, 63u, 64u, 65u}) EXPECT_EQ(t.row(type)->hash, &tolvek::ops::hash_string);
  // Shared rows share the base row's pointer.
  for (uint32_t type : {5u, 40u, 42u}) EXPECT_EQ(t.slot_address(type, 0), t.slot_address(INT64, 0));
  for (uint32_t type : {30u, 41u}) EXPECT_EQ(t.slot_address(type, 0), t.slot_address(INT32, 0));
}

namespace {
// A distinct fake kernel address per (row, slot) in rows 3 and 4.
template <int Row, int Slot>
void fake() {}

// Writes fn into the slot-th pointer of row `row` by raw byte offset, which relies on a row being
// kOpsSlotCount pointer-sized slots in slot order.
void set_slot(OpsTable& t, int row, int slot, void (*fn)()) {
  std::memcpy(reinterpret_cast<unsigned char*>(&t.rows[row]) + slot * sizeof fn, &fn, sizeof fn);
}

// The fold expands to one set_slot call per index, so no two slots of the two base rows hold the
// same address.
template <int Row, int... Slots>
void fill_row(OpsTable& t, std::integer_sequence<int, Slots...>) {
  (set_slot(t, Row, Slots, &fake<Row, Slots>), ...);
}
}  // namespace

TEST(CoreOpsTable, SharedRowsCopyAllButBitwiseAndRow5Arithmetic) {
  OpsTable t;  // a private table: fill every slot of the base rows, then share
  fill_row<3>(t, std::make_integer_sequence<int, kOpsSlotCount>{});
  fill_row<4>(t, std::make_integer_sequence<int, kOpsSlotCount>{});
  const void* int16_add = t.slot_address(INT16, kSlotAdd);  // whatever its family entered
  tolvek::ops::apply_shared_rows(t);
  // Each sharing row, its base row, and whether it also takes the base's arithmetic slots; row 5
  // does not.
  struct Share {
    uint32_t row, base;
    bool arithmetic;
  } shares[] = {{5, 4, false}, {40, 4, true}, {42, 4, true}, {30, 3, true}, {41, 3, true}};
  for (const Share& s : shares) {
    for (int slot = 0; slot < kOpsSlotCount; ++slot) {
      const bool bitwise = slot >= kSlotBitwiseAnd && slot <= kSlotBitwiseShr;
      const bool arithmetic = slot >= kSlotAdd && slot <= kSlotNeg;
      // Bitwise slots are never copied and arithmetic slots only where s.arithmetic is set; all
      // others must equal the base's fake address. For row 5 the kSlotAdd slot is null, while for
      // row 40 it is fake<4, kSlotAdd>.
      const void* want = (bitwise || (arithmetic && !s.arithmetic)) ? nullptr : t.slot_address(s.base, slot);
      EXPECT_EQ(t.slot_address(s.row, slot), want) << "row " << s.row << " slot " << slot;
    }
    // The base row keeps its bitwise kernel; only the copy leaves it out.
    EXPECT_NE(t.slot_address(s.base, kSlotBitwiseAnd), nullptr);
  }
  // Rows that share nothing stay as they were.
  EXPECT_FALSE(t.has(6, kSlotHash));
  EXPECT_EQ(t.slot_address(INT16, kSlotAdd), int16_add);
}
