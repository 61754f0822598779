// The range predicate of the float rows.
#include "tolvek/kernels/float_range.h"

#include <cstring>
#include <limits>
#include <type_traits>

#include "tolvek/core/ops_table.h"
#include "tolvek/kernels/compare_fill.h"
#include "tolvek/kernels/compare_results.h"
#include "tolvek/kernels/compare_simd.h"
#include "tolvek/kernels/float_compare_order.h"

namespace tolvek::ops {
namespace {

using Owned = KernelBuf<uint8_t>;

// A NaN of any payload becomes the quiet NaN, and -0 becomes +0 because -0 == 0 holds. This
// changes no answer, since side_holds reads only the NaN test or IEEE comparisons.
template <class T>
T canonical_bound(T x) {
  if (fp_is_nan(x)) return std::numeric_limits<T>::quiet_NaN();
  return x == T(0) ? T(0) : x;
}

// One side of the rule on a row value x against the bound y.
template <FpSide S, class T>
inline bool side_holds(T x, T y) {
  // The negated forms let NaN rows through. With lo = 1 exclusive (kNle), a NaN x gives !(NaN <=
  // 1), which is true, matching the rule that NaN is above every number. kLe and kLt reject a NaN
  // x because ordered comparisons with NaN are false.
  if constexpr (S == FpSide::kTrue) return true;
  else if constexpr (S == FpSide::kNlt) return !(x < y);
  else if constexpr (S == FpSide::kNle) return !(x <= y);
  else if constexpr (S == FpSide::kLt) return x < y;
  else if constexpr (S == FpSide::kLe) return x <= y;
  else if constexpr (S == FpSide::kUnord) return fp_is_nan(x);
  else if constexpr (S == FpSide::kOrd) return !fp_is_nan(x);
  else if constexpr (S == FpSide::kEq) return x == y;
  else return !(x == y);
}

template <FpSide S>
using SideTag = std::integral_constant<FpSide, S>;

// Calls f with the two sides as compile-time constants.
template <class F>
VecResult with_sides(FpSide lower, FpSide upper, F&& f) {
  // Only the sides fp_between can produce are instantiated: four upper and three lower, twelve
  // bodies in all. The default arms stand for kOrd and kUnord.
  auto up = [&](auto lo_tag) -> VecResult {
    switch (upper) {
      case FpSide::kTrue: return f(lo_tag, SideTag<FpSide::kTrue>{});
      case FpSide::kLe: return f(lo_tag, SideTag<FpSide::kLe>{});
      case FpSide::kLt: return f(lo_tag, SideTag<FpSide::kLt>{});
      default: return f(lo_tag, SideTag<FpSide::kOrd>{});
    }
  };
  switch (lower) {
    case FpSide::kNlt: return up(SideTag<FpSide::kNlt>{});
    case FpSide::kNle: return up(SideTag<FpSide::kNle>{});
    default: return up(SideTag<FpSide::kUnord>{});
  }
}

template <class T>
VecResult fp_between(const TolvekVector& v, T lo, T hi, bool lo_inclusive, bool hi_inclusive) {
  lo = canonical_bound(lo);
  hi = canonical_bound(hi);
  const uint32_t n = v.length;
  const T* data = static_cast<const T*>(v.data);

  // Each side as one of the step predicates; a NaN lower bound taken
  // exclusively admits no row at all.
  bool none = false;
  FpSide lower;
  // A NaN lower bound admits only NaN rows when inclusive, since NaN equals NaN. When exclusive it
  // admits nothing, since nothing is above NaN.
  if (fp_is_nan(lo)) {
    lower = FpSide::kUnord;
    none = !lo_inclusive;
  } else {
    lower = lo_inclusive ? FpSide::kNlt : FpSide::kNle;
  }
  FpSide upper;
  // An inclusive NaN upper bound admits every row; an exclusive one admits every number and
  // rejects NaN rows.
  if (fp_is_nan(hi)) upper = hi_inclusive ? FpSide::kTrue : FpSide::kOrd;
  else upper = hi_inclusive ? FpSide::kLe : FpSide::kLt;

  if (none) {
    // Still shaped by the input: a constant or dictionary answer goes through
    // the same builders as any other.
    if (v.data_length == 1) return cmp_constant_bool_result(false, v.validity, n);
    if (v.data_length != 0 && v.data_length < n) {
      Owned table = kernel_buf_zeroed<uint8_t>(v.data_length);
      return cmp_dict_bool_result(table.get(), v);
    }
    // The bitmap is returned as cmp_bitmap hands it over, with only the validity copied in.
    Owned bits = cmp_bitmap(n);
    Owned validity = cmp_validity_copy(v.validity, n);
    return cmp_bool_result(std::move(bits), std::move(validity), n);
  }

  return with_sides(lower, upper, [&](auto lo_tag, auto hi_tag) -> VecResult {
    constexpr FpSide L = decltype(lo_tag)::value;
    constexpr FpSide U = decltype(hi_tag)::value;
    // Both sides are always evaluated and combined with a bitwise and, so a row takes no branch on
    // its value.
    auto holds = [lo, hi](T x) {
      return (static_cast<unsigned>(side_holds<L>(x, lo)) & static_cast<unsigned>(side_holds<U>(x, hi))) != 0;
    };
    if (v.data_length == 1) return cmp_constant_bool_result(holds(data[0]), v.validity, n);
    // With fewer stored values than rows, the answer is computed once per stored value into a byte
    // table, which the dictionary builder maps onto the rows.
    if (v.data_length != 0 && v.data_length < n) {
      Owned table = kernel_buf<uint8_t>(v.data_length);
      const size_t blocks = v.data_length / 64;
      uint32_t from = 0;
      if (blocks > 0) {
        // The table in bits from the vectorised steps, spread into bytes.
        Owned packed = kernel_buf<uint8_t>(blocks * 8);
        // No validity is passed, so the packed bits answer every stored value. Bit k sits in byte
        // k >> 3 at position k & 7; for example, k = 10 reads bit 2 of byte 1. When simd_fp
        // declines, `from` stays 0 and the loop below fills the whole table.
        if (simd_fp(data, blocks, L, lo, U, hi, nullptr, packed.get())) {
          for (uint32_t k = 0; k < blocks * 64; ++k) table[k] = (packed[k >> 3] >> (k & 7)) & 1;
          from = static_cast<uint32_t>(blocks * 64);
        }
      }
      for (uint32_t k = from; k < v.data_length; ++k) table[k] = holds(data[k]) ? 1 : 0;
      return cmp_dict_bool_result(table.get(), v);
    }
    Owned bits = cmp_bitmap(n);
    Owned validity = cmp_validity_copy(v.validity, n);
    const uint8_t* q = validity.get();
    if (cmpfill::reads_shared_identity(v)) {
      // Row i is element i: whole blocks in the vectorised steps.
      uint32_t from_byte = 0;
      const size_t blocks = n / 64;
      if (blocks > 0 && simd_fp(data, blocks, L, lo, U, hi, q, bits.get())) {
        from_byte = static_cast<uint32_t>(blocks * 8);
      }
      cmpfill::fill_rows(bits.get(), q, from_byte, n, [&](uint32_t i) { return holds(data[i]); });
    } else {
      // Otherwise rows are gathered through the selection and filled one by one, with no block
      // step.
      const uint32_t* sel = v.selection;
      cmpfill::fill_rows(bits.get(), q, 0, n, [&](uint32_t i) { return holds(data[sel[i]]); });
    }
    return cmp_bool_result(std::move(bits), std::move(validity), n);
  });
}

}  // namespace

// Both bounds are narrowed before canonical_bound, so a bound that rounds to -0 or overflows to an
// infinity is handled as the float it became.
VecResult f32_between(const TolvekVector& v, double lo, double hi, bool lo_inclusive, bool hi_inclusive) {
  // Narrowed first: float32 rows compare in single precision.
  return fp_between<float>(v, static_cast<float>(lo), static_cast<float>(hi), lo_inclusive, hi_inclusive);
}
VecResult f64_between(const TolvekVector& v, double lo, double hi, bool lo_inclusive, bool hi_inclusive) {
  return fp_between<double>(v, lo, hi, lo_inclusive, hi_inclusive);
}

// Writes only the between_f64 slot of the FLOAT32 and FLOAT64 rows.
void register_float_range_kernels(OpsTable& t) {
  t.rows[FLOAT32].between_f64 = f32_between;
  t.rows[FLOAT64].between_f64 = f64_between;
}

}  // namespace tolvek::ops
