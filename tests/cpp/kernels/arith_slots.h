// The five arithmetic operations every arithmetic family's tests walk, and
// the kernel-table slots that serve each of them in a row.
#pragma once

#include "tolvek/core/ops_table.h"

namespace kit {

// The order here is the order kArithOps walks.
enum class ArithOp { kAdd, kSub, kMul, kDiv, kMod };

inline constexpr ArithOp kArithOps[] = {ArithOp::kAdd, ArithOp::kSub, ArithOp::kMul,
                                        ArithOp::kDiv, ArithOp::kMod};

// Picks the row's two-column kernel for op; the trailing nullptr is reached only by a value
// outside the enum.
inline tolvek::ops::BinaryFn binary_slot(const OpsRow& r, ArithOp op) {
  switch (op) {
    case ArithOp::kAdd: return r.add;
    case ArithOp::kSub: return r.sub;
    case ArithOp::kMul: return r.mul;
    case ArithOp::kDiv: return r.div;
    case ArithOp::kMod: return r.mod;
  }
  return nullptr;
}

// The same choice among the slots that take an int64 scalar.
inline tolvek::ops::ScalarI64Fn scalar_i64_slot(const OpsRow& r, ArithOp op) {
  switch (op) {
    case ArithOp::kAdd: return r.add_scalar_i64;
    case ArithOp::kSub: return r.sub_scalar_i64;
    case ArithOp::kMul: return r.mul_scalar_i64;
    case ArithOp::kDiv: return r.div_scalar_i64;
    case ArithOp::kMod: return r.mod_scalar_i64;
  }
  return nullptr;
}

// The same choice among the slots that take a float64 scalar.
inline tolvek::ops::ScalarF64Fn scalar_f64_slot(const OpsRow& r, ArithOp op) {
  switch (op) {
    case ArithOp::kAdd: return r.add_scalar_f64;
    case ArithOp::kSub: return r.sub_scalar_f64;
    case ArithOp::kMul: return r.mul_scalar_f64;
    case ArithOp::kDiv: return r.div_scalar_f64;
    case ArithOp::kMod: return r.mod_scalar_f64;
  }
  return nullptr;
}

}  // namespace kit
