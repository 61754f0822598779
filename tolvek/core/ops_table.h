// The kernel table: one row per type code (0 to 108), one slot per operation.
// A null slot means the operation is not supported for that type.
//
// Each kernel family enters its own slots from its own file through one
// registration function taking the table (see ops_table.cc for the order).
// The rows that share another row's kernels (5, 40 and 42 take row 4's; 30 and
// 41 take row 3's) are copied after every family has registered, so a family
// only ever fills its base rows.
#pragma once
#include <cstdint>
#include <stdexcept>

#include "tolvek/core/column.h"
#include "tolvek/core/kestrum_set.h"
#include "tolvek/core/string_layout.h"
#include "tolvek/core/vec_result.h"

namespace tolvek::ops {
using HashFn = void (*)(const TolvekVector& v, uint64_t* out, uint32_t n);
using AggI64Fn = uint32_t (*)(const TolvekVector& v, int64_t* out);
using BinaryFn = VecResult (*)(const TolvekVector& a, const TolvekVector& b);
using ScalarI64Fn = VecResult (*)(const TolvekVector& v, int64_t scalar);
using UnaryFn = VecResult (*)(const TolvekVector& v);
using TakeFn = VecResult (*)(const TolvekVector& v, const int32_t* indices, uint32_t count);
using SliceFn = VecResult (*)(const TolvekVector& v, uint32_t offset, uint32_t count);
using CompareScalarI64Fn = VecResult (*)(const TolvekVector& v, int64_t scalar, int op);
using CompareVectorFn = VecResult (*)(const TolvekVector& a, const TolvekVector& b, int op);
using BetweenI64Fn = VecResult (*)(const TolvekVector& v, int64_t low, int64_t high,
                                   bool low_inclusive, bool high_inclusive);
using InListFn = VecResult (*)(const TolvekVector& v, const sylvarn::kestrum::KestrumSet& set);
using CompareScalarStrFn = VecResult (*)(const TolvekVector& v, const TolvekStringSlot& scalar,
                                         const uint8_t* scalar_arena, int op);
using BetweenStrFn = VecResult (*)(const TolvekVector& v, const TolvekStringSlot& low,
                                   const uint8_t* low_arena, const TolvekStringSlot& high,
                                   const uint8_t* high_arena, bool low_inclusive,
                                   bool high_inclusive);
using AggF64Fn = uint32_t (*)(const TolvekVector& v, double* out);
using ScalarF64Fn = VecResult (*)(const TolvekVector& v, double scalar);
using CompareScalarF64Fn = VecResult (*)(const TolvekVector& v, double scalar, int op);
using BetweenF64Fn = VecResult (*)(const TolvekVector& v, double low, double high,
                                   bool low_inclusive, bool high_inclusive);
using OrdinalizeFn = void (*)(const TolvekVector& v, int64_t* out, uint32_t n);

// CompareOp codes. Kernels read the code as u32; any other code acts as LE
// (the UUID and interval kernels reject it).
enum CompareOp : int { EQ = 0, NE = 1, GT = 2, GE = 3, LT = 4, LE = 5 };
}  // namespace tolvek::ops

// Slot numbers.
enum OpsSlot : int {
  kSlotHash = 0,
  kSlotSumI64 = 1,
  kSlotMinI64 = 2,
  kSlotMaxI64 = 3,
  kSlotAdd = 4,
  kSlotSub = 5,
  kSlotMul = 6,
  kSlotDiv = 7,
  kSlotMod = 8,
  kSlotAddScalarI64 = 9,
  kSlotSubScalarI64 = 10,
  kSlotMulScalarI64 = 11,
  kSlotDivScalarI64 = 12,
  kSlotModScalarI64 = 13,
  kSlotNeg = 14,
  kSlotTake = 15,
  kSlotSlice = 16,
  kSlotMaterialize = 17,
  kSlotDictionaryEncode = 18,
  kSlotCompareScalarI64 = 19,
  kSlotCompareVector = 20,
  kSlotBetweenI64 = 21,
  kSlotInList = 22,
  kSlotCompareScalarStr = 23,
  kSlotBetweenStr = 24,
  kSlotSumF64 = 25,
  kSlotMinF64 = 26,
  kSlotMaxF64 = 27,
  kSlotAddScalarF64 = 28,
  kSlotSubScalarF64 = 29,
  kSlotMulScalarF64 = 30,
  kSlotDivScalarF64 = 31,
  kSlotModScalarF64 = 32,
  kSlotCompareScalarF64 = 33,
  kSlotBetweenF64 = 34,
  kSlotBitwiseAnd = 35,
  kSlotBitwiseOr = 36,
  kSlotBitwiseXor = 37,
  kSlotBitwiseNot = 38,
  kSlotBitwiseShl = 39,
  kSlotBitwiseShr = 40,
  kSlotOrdinalize = 41,
};
inline constexpr int kOpsSlotCount = 42;

// One row: the 42 slots in slot order.
struct OpsRow {
  tolvek::ops::HashFn hash;                              // 0
  tolvek::ops::AggI64Fn sum_i64;                         // 1
  tolvek::ops::AggI64Fn min_i64;                         // 2
  tolvek::ops::AggI64Fn max_i64;                         // 3
  tolvek::ops::BinaryFn add;                             // 4
  tolvek::ops::BinaryFn sub;                             // 5
  tolvek::ops::BinaryFn mul;                             // 6
  tolvek::ops::BinaryFn div;                             // 7
  tolvek::ops::BinaryFn mod;                             // 8
  tolvek::ops::ScalarI64Fn add_scalar_i64;               // 9
  tolvek::ops::ScalarI64Fn sub_scalar_i64;               // 10
  tolvek::ops::ScalarI64Fn mul_scalar_i64;               // 11
  tolvek::ops::ScalarI64Fn div_scalar_i64;               // 12
  tolvek::ops::ScalarI64Fn mod_scalar_i64;               // 13
  tolvek::ops::UnaryFn neg;                              // 14
  tolvek::ops::TakeFn take;                              // 15
  tolvek::ops::SliceFn slice;                            // 16
  tolvek::ops::UnaryFn materialize;                      // 17
  tolvek::ops::UnaryFn dictionary_encode;                // 18
  tolvek::ops::CompareScalarI64Fn compare_scalar_i64;    // 19
  tolvek::ops::CompareVectorFn compare_vector;           // 20
  tolvek::ops::BetweenI64Fn between_i64;                 // 21
  tolvek::ops::InListFn in_list;                         // 22
  tolvek::ops::CompareScalarStrFn compare_scalar_str;    // 23
  tolvek::ops::BetweenStrFn between_str;                 // 24
  tolvek::ops::AggF64Fn sum_f64;                         // 25
  tolvek::ops::AggF64Fn min_f64;                         // 26
  tolvek::ops::AggF64Fn max_f64;                         // 27
  tolvek::ops::ScalarF64Fn add_scalar_f64;               // 28
  tolvek::ops::ScalarF64Fn sub_scalar_f64;               // 29
  tolvek::ops::ScalarF64Fn mul_scalar_f64;               // 30
  tolvek::ops::ScalarF64Fn div_scalar_f64;               // 31
  tolvek::ops::ScalarF64Fn mod_scalar_f64;               // 32
  tolvek::ops::CompareScalarF64Fn compare_scalar_f64;    // 33
  tolvek::ops::BetweenF64Fn between_f64;                 // 34
  tolvek::ops::BinaryFn bitwise_and;                     // 35
  tolvek::ops::BinaryFn bitwise_or;                      // 36
  tolvek::ops::BinaryFn bitwise_xor;                     // 37
  tolvek::ops::UnaryFn bitwise_not;                      // 38
  tolvek::ops::BinaryFn bitwise_shl;                     // 39
  tolvek::ops::BinaryFn bitwise_shr;                     // 40
  tolvek::ops::OrdinalizeFn ordinalize;                  // 41
};

struct OpsTable {
  OpsTable();
  OpsRow rows[kTolvekTypeCount];

  // The row of a type code, or null above 108.
  const OpsRow* row(uint32_t type) const { return type < kTolvekTypeCount ? &rows[type] : nullptr; }
  // Whether slot `slot` of `type`'s row holds a kernel (false above 108).
  bool has(uint32_t type, int slot) const;
  // The kernel in a slot as an untyped address (null when empty), for
  // comparing slots across rows.
  const void* slot_address(uint32_t type, int slot) const;
};

// The table, built on first use.
const OpsTable& g_ops_table();

// Slot 0 of v's type over its n rows; std::invalid_argument when the type has none.
inline void tolvek_hash(const TolvekVector& v, uint64_t* out, uint32_t n) {
  const OpsRow* r = g_ops_table().row(v.type);
  if (r == nullptr || r->hash == nullptr) throw std::invalid_argument("tolvek_hash: unsupported type");
  r->hash(v, out, n);
}

namespace tolvek::ops {
// Gives rows 5, 30, 40, 41 and 42 the kernels of the row they share, all but
// the bitwise slots, and row 5 also without arithmetic and negation. Runs
// after every family has registered.
void apply_shared_rows(OpsTable& t);
}  // namespace tolvek::ops
