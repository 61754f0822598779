// Walks every row and slot of the kernel table and checks which slots hold a
// kernel against the table of filled slots the library promises its callers.
// A slot that is filled where it should be empty is as wrong as a missing one:
// callers test presence to decide whether an operation is supported.
#include <gtest/gtest.h>

#include <bitset>
#include <initializer_list>
#include <map>
#include <utility>

#include "tolvek/core/ops_table.h"

namespace {

using Slots = std::bitset<kOpsSlotCount>;

// Inclusive slot ranges, e.g. {{0, 22}, {35, 41}}.
Slots slots(std::initializer_list<std::pair<int, int>> ranges) {
  Slots s;
  for (auto [lo, hi] : ranges)
    for (int k = lo; k <= hi; ++k) s.set(static_cast<size_t>(k));
  return s;
}

const std::map<uint32_t, Slots>& filled_slots() {
  static const std::map<uint32_t, Slots> table = [] {
    const Slots signed_base = slots({{0, 22}, {35, 41}});
    const Slots signed_copy = slots({{0, 22}, {41, 41}});
    const Slots floating = slots({{0, 0}, {4, 8}, {14, 18}, {20, 20}, {22, 22}, {25, 34}, {41, 41}});
    const Slots text = slots({{0, 0}, {15, 18}, {20, 20}, {22, 24}, {41, 41}});
    const Slots binary = slots({{0, 0}, {15, 18}, {20, 20}, {22, 23}, {41, 41}});
    const Slots unsigned_row = slots({{0, 13}, {15, 22}, {41, 41}});
    return std::map<uint32_t, Slots>{
        {INT8, signed_base},
        {INT16, signed_base},
        {INT32, signed_base},
        {INT64, signed_base},
        {INT64_ALIAS_5, slots({{0, 3}, {15, 22}, {41, 41}})},
        {FLOAT32, floating},
        {FLOAT64, floating},
        {INT32_ALIAS_30, signed_copy},
        {INT64_ALIAS_40, signed_copy},
        {INT32_ALIAS_41, signed_copy},
        {INT64_ALIAS_42, signed_copy},
        {INTERVAL, slots({{0, 0}, {4, 5}, {14, 22}, {41, 41}})},
        {BOOL, slots({{0, 0}, {19, 19}, {41, 41}})},
        {VARCHAR, text},
        {STRING_ALIAS_63, text},
        {VARBINARY, binary},
        {STRING_ALIAS_65, binary},
        {NULL_TYPE, slots({{41, 41}})},
        {DECIMAL128, slots({{0, 0}, {15, 18}})},
        {UINT8, unsigned_row},
        {UINT16, unsigned_row},
        {UINT32, unsigned_row},
        {UINT64, unsigned_row},
        {UUID, slots({{0, 0}, {15, 18}, {20, 20}})},
    };
  }();
  return table;
}

}  // namespace

TEST(KernelTableWalk, EveryRowAndSlotMatchesTheFilledSlots) {
  const OpsTable& t = g_ops_table();
  for (uint32_t type = 0; type < kTolvekTypeCount; ++type) {
    const auto it = filled_slots().find(type);
    const Slots want = it == filled_slots().end() ? Slots{} : it->second;
    for (int slot = 0; slot < kOpsSlotCount; ++slot) {
      EXPECT_EQ(t.has(type, slot), want.test(static_cast<size_t>(slot)))
          << "type " << type << " slot " << slot;
    }
  }
  // Past the last type code there is no row at all.
  EXPECT_EQ(t.row(kTolvekTypeCount), nullptr);
  for (int slot = 0; slot < kOpsSlotCount; ++slot) EXPECT_FALSE(t.has(kTolvekTypeCount, slot));
}

TEST(KernelTableWalk, CopiedRowsShareTheBaseRowsKernels) {
  const OpsTable& t = g_ops_table();
  const std::pair<uint32_t, uint32_t> copies[] = {
      {INT64_ALIAS_5, INT64},  {INT64_ALIAS_40, INT64}, {INT64_ALIAS_42, INT64},
      {INT32_ALIAS_30, INT32}, {INT32_ALIAS_41, INT32}, {STRING_ALIAS_63, VARCHAR},
      {VARBINARY, VARCHAR},    {STRING_ALIAS_65, VARCHAR},
  };
  for (auto [row, base] : copies) {
    for (int slot = 0; slot < kOpsSlotCount; ++slot) {
      if (!t.has(row, slot)) continue;
      EXPECT_EQ(t.slot_address(row, slot), t.slot_address(base, slot)) << "row " << row << " slot " << slot;
    }
  }
}
