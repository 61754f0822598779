#include "tolvek/core/ops_table.h"

#include <cstring>

#include "tolvek/core/fork_safe_mutex.h"
#include "tolvek/core/row_hash.h"
#include "tolvek/kernels/fixed_in_list.h"
#include "tolvek/kernels/fixed_take_kernels.h"
#include "tolvek/kernels/float_compare.h"
#include "tolvek/kernels/float_range.h"
#include "tolvek/kernels/int64_kernels.h"
#include "tolvek/kernels/int_compare.h"
#include "tolvek/kernels/int_range.h"
#include "tolvek/kernels/interval_compare.h"
#include "tolvek/kernels/unsigned_kernels.h"
#include "tolvek/kernels/narrow_kernels.h"
#include "tolvek/kernels/string_kernels.h"

static_assert(sizeof(OpsRow) == kOpsSlotCount * sizeof(void (*)()),
              "an OpsRow is exactly its 42 slots");

namespace {
// Slot k of a row as raw bytes; every slot is one function pointer.
unsigned char* slot_bytes(OpsRow& r, int slot) {
  return reinterpret_cast<unsigned char*>(&r) + static_cast<size_t>(slot) * sizeof(void (*)());
}
const unsigned char* slot_bytes(const OpsRow& r, int slot) {
  return reinterpret_cast<const unsigned char*>(&r) + static_cast<size_t>(slot) * sizeof(void (*)());
}

using RegisterFn = void (*)(OpsTable&);

// The kernel families. Each enters the slots of its base rows from its own
// file through one registration function; a new family adds its function here.
// Their order does not matter: no family writes another's slots.
constexpr RegisterFn kFamilies[] = {
    tolvek::ops::register_row_hash_kernels,
    tolvek::ops::register_int64_kernels,
    tolvek::ops::register_int_compare_kernels,
    tolvek::ops::register_float_compare_kernels,
    tolvek::ops::register_int_range_kernels,
    tolvek::ops::register_float_range_kernels,
    tolvek::ops::register_fixed_in_list_kernels,
    tolvek::ops::register_interval_compare_kernels,
    tolvek::ops::register_unsigned_kernels,
    tolvek::ops::register_fixed_take_kernels,
    tolvek::ops::register_narrow_kernels,
    tolvek::ops::register_string_kernels,
};
}  // namespace

OpsTable::OpsTable() {
  std::memset(static_cast<void*>(rows), 0, sizeof rows);
  for (RegisterFn register_family : kFamilies) register_family(*this);
  // Last, once every family has registered: the rows that share kernels.
  tolvek::ops::apply_shared_rows(*this);
}

bool OpsTable::has(uint32_t type, int slot) const { return slot_address(type, slot) != nullptr; }

const void* OpsTable::slot_address(uint32_t type, int slot) const {
  if (type >= kTolvekTypeCount || slot < 0 || slot >= kOpsSlotCount) return nullptr;
  const void* p = nullptr;
  std::memcpy(&p, slot_bytes(rows[type], slot), sizeof p);
  return p;
}

const OpsTable& g_ops_table() {
  constinit static tolvek::ForkSafeStatic<const OpsTable> table;
  return table.get([] {
    tolvek::first_call_starts("kernel table");
    return OpsTable();
  });
}

namespace tolvek::ops {
void apply_shared_rows(OpsTable& t) {
  struct Share {
    uint32_t row, base;
    bool arithmetic;  // slots 4-14 (arithmetic and negation) copied too
  };
  static constexpr Share kShares[] = {
      {INT64_ALIAS_5, INT64, false}, {INT64_ALIAS_40, INT64, true}, {INT64_ALIAS_42, INT64, true},
      {INT32_ALIAS_30, INT32, true}, {INT32_ALIAS_41, INT32, true},
  };
  for (const Share& s : kShares) {
    for (int slot = 0; slot < kOpsSlotCount; ++slot) {
      const bool bitwise = slot >= kSlotBitwiseAnd && slot <= kSlotBitwiseShr;
      const bool arithmetic = slot >= kSlotAdd && slot <= kSlotNeg;
      unsigned char* dst = slot_bytes(t.rows[s.row], slot);
      if (bitwise || (arithmetic && !s.arithmetic)) {
        std::memset(dst, 0, sizeof(void (*)()));
      } else {
        std::memcpy(dst, slot_bytes(t.rows[s.base], slot), sizeof(void (*)()));
      }
    }
  }
}
}  // namespace tolvek::ops
