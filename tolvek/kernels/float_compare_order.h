// The comparison order of the float32 and float64 rows: every NaN (either
// sign, quiet or signalling, any payload) is one value, equal to every other
// NaN and greater than every number, +infinity included; numbers compare as
// IEEE values, so -0 equals +0. Nothing is canonicalised to compare, and no
// two values are compared by their bit patterns: the NaN test alone reads bits.
//
// The six op tags name the relations of a left value x to a right value y;
// each gives its predicate for both widths. A CompareOp code maps to a tag
// directly (the column on the left) or mirrored (a constant on the left, the
// other column's rows becoming the left operand).
#pragma once
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "tolvek/kernels/compare_simd.h"

namespace tolvek::ops {

// NaN when the exponent is all ones and the fraction non-zero, whatever the sign.
inline bool fp_is_nan(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, 8);
  return (bits & 0x7FFFFFFFFFFFFFFFULL) > 0x7FF0000000000000ULL;
}
inline bool fp_is_nan(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, 4);
  return (bits & 0x7FFFFFFFu) > 0x7F800000u;
}

// The forms below are branch-free (bitwise, so no row branches on a value) in nx, ny and one ordered IEEE comparison
// (false whenever a NaN takes part), so each equals its row of the order's
// truth table for every pair of bit patterns.
struct FpCmpEq {
  template <class T>
  static bool holds(T x, T y) {
    const unsigned nx = fp_is_nan(x), ny = fp_is_nan(y), eq = x == y;
    return (nx & ny) | ((ny ^ 1u) & eq);
  }
};
struct FpCmpNe {
  template <class T>
  static bool holds(T x, T y) { return !FpCmpEq::holds(x, y); }
};
struct FpCmpGt {
  template <class T>
  static bool holds(T x, T y) {
    const unsigned nx = fp_is_nan(x), ny = fp_is_nan(y), gt = x > y;
    return (ny ^ 1u) & (nx | gt);
  }
};
struct FpCmpLt {
  template <class T>
  static bool holds(T x, T y) {
    const unsigned nx = fp_is_nan(x), ny = fp_is_nan(y), lt = x < y;
    return (nx ^ 1u) & (ny | lt);
  }
};
struct FpCmpGe {
  template <class T>
  static bool holds(T x, T y) {
    const unsigned nx = fp_is_nan(x), ny = fp_is_nan(y), lt = x < y;
    return nx | ((ny | lt) ^ 1u);
  }
};
struct FpCmpLe {
  template <class T>
  static bool holds(T x, T y) {
    const unsigned nx = fp_is_nan(x), ny = fp_is_nan(y), gt = x > y;
    return ny | ((nx | gt) ^ 1u);
  }
};

// The tag of a CompareOp code read as u32 (every code above 4 acts as LE),
// directly and mirrored.
enum class FpTag : int { kEq, kNe, kGt, kLt, kGe, kLe };
inline FpTag fp_direct_tag(int op) {
  switch (static_cast<uint32_t>(op)) {
    case 0: return FpTag::kEq;
    case 1: return FpTag::kNe;
    case 2: return FpTag::kGt;
    case 3: return FpTag::kGe;
    case 4: return FpTag::kLt;
    default: return FpTag::kLe;
  }
}
inline FpTag fp_mirror(FpTag t) {
  switch (t) {
    case FpTag::kGt: return FpTag::kLt;
    case FpTag::kLt: return FpTag::kGt;
    case FpTag::kGe: return FpTag::kLe;
    case FpTag::kLe: return FpTag::kGe;
    default: return t;
  }
}
inline FpTag fp_mirrored_tag(int op) { return fp_mirror(fp_direct_tag(op)); }

template <class T>
inline bool fp_tag_holds(FpTag t, T x, T y) {
  switch (t) {
    case FpTag::kEq: return FpCmpEq::holds(x, y);
    case FpTag::kNe: return FpCmpNe::holds(x, y);
    case FpTag::kGt: return FpCmpGt::holds(x, y);
    case FpTag::kLt: return FpCmpLt::holds(x, y);
    case FpTag::kGe: return FpCmpGe::holds(x, y);
    default: return FpCmpLe::holds(x, y);
  }
}

// The relation of tag P against a fixed scalar s as one side of the
// vectorised steps: with s a number, EQ is x == s, NE not (x == s), GT
// not (x <= s), GE not (x < s), LT x < s, LE x <= s; with s NaN, EQ and GE
// are the NaN test of x, NE and LT its negation, LE always (kTrue) and GT
// never (kTrue with *never set).
template <class P>
inline FpSide fp_scalar_side(bool scalar_is_nan, bool* never) {
  *never = false;
  if (scalar_is_nan) {
    if constexpr (std::is_same_v<P, FpCmpEq> || std::is_same_v<P, FpCmpGe>) return FpSide::kUnord;
    else if constexpr (std::is_same_v<P, FpCmpNe> || std::is_same_v<P, FpCmpLt>) return FpSide::kOrd;
    else if constexpr (std::is_same_v<P, FpCmpGt>) { *never = true; return FpSide::kTrue; }
    else return FpSide::kTrue;
  }
  if constexpr (std::is_same_v<P, FpCmpEq>) return FpSide::kEq;
  else if constexpr (std::is_same_v<P, FpCmpNe>) return FpSide::kNe;
  else if constexpr (std::is_same_v<P, FpCmpGt>) return FpSide::kNle;
  else if constexpr (std::is_same_v<P, FpCmpGe>) return FpSide::kNlt;
  else if constexpr (std::is_same_v<P, FpCmpLt>) return FpSide::kLt;
  else return FpSide::kLe;
}

}  // namespace tolvek::ops
