// The range predicate of the 8-, 16- and 32-bit integer rows.
#include "tolvek/kernels/int_range.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "tolvek/core/ops_table.h"
#include "tolvek/kernels/compare_fill.h"
#include "tolvek/kernels/compare_results.h"
#include "tolvek/kernels/compare_simd.h"

namespace tolvek::ops {
namespace {

using Owned = KernelBuf<uint8_t>;

// The range as inclusive bounds in T's own values, or empty when no value of
// T passes: each side becomes inclusive (x > lo is x >= lo + 1) and is
// clamped to T's range. Gives the same answer as the widened comparison for
// every value of T.
template <class T>
bool narrow_bounds(int64_t lo, int64_t hi, bool lo_inclusive, bool hi_inclusive, T* nlo, T* nhi) {
  constexpr int64_t kMin = std::numeric_limits<T>::min();
  constexpr int64_t kMax = std::numeric_limits<T>::max();
  if (!lo_inclusive) {
    if (lo == std::numeric_limits<int64_t>::max()) return false;
    ++lo;
  }
  if (!hi_inclusive) {
    if (hi == std::numeric_limits<int64_t>::min()) return false;
    --hi;
  }
  lo = std::max(lo, kMin);
  hi = std::min(hi, kMax);
  if (lo > hi) return false;
  *nlo = static_cast<T>(lo);
  *nhi = static_cast<T>(hi);
  return true;
}

// Calls f with both flags as compile-time constants: one of the four forms is
// chosen before any value is read.
template <class F>
decltype(auto) with_flags(bool lo_inclusive, bool hi_inclusive, F&& f) {
  using Yes = std::true_type;
  using No = std::false_type;
  if (lo_inclusive) return hi_inclusive ? f(Yes{}, Yes{}) : f(Yes{}, No{});
  return hi_inclusive ? f(No{}, Yes{}) : f(No{}, No{});
}

template <class T>
VecResult narrow_between(const TolvekVector& v, int64_t lo, int64_t hi, bool lo_inclusive, bool hi_inclusive) {
  const T* data = static_cast<const T*>(v.data);
  const uint32_t n = v.length;
  return with_flags(lo_inclusive, hi_inclusive, [&](auto lo_inc, auto hi_inc) -> VecResult {
    auto holds = [lo, hi](T value) {
      const int64_t x = static_cast<int64_t>(value);
      const bool lower = decltype(lo_inc)::value ? x >= lo : x > lo;
      const bool upper = decltype(hi_inc)::value ? x <= hi : x < hi;
      return (static_cast<unsigned>(lower) & static_cast<unsigned>(upper)) != 0;
    };
    if (auto by_value = cmp_by_stored_values(v, data, holds)) return std::move(*by_value);
    Owned bits = cmp_bitmap(n);
    Owned validity = cmp_validity_copy(v.validity, n);
    const uint8_t* q = validity.get();
    if ((v.flags & SEL_IDENTITY) != 0 && v.data_length >= n) {
      T nlo{}, nhi{};
      if (narrow_bounds<T>(lo, hi, lo_inclusive, hi_inclusive, &nlo, &nhi)) {
        uint32_t from_byte = 0;
        const size_t blocks = n / 64;
        if (blocks > 0 && simd_int_range(data, blocks, nlo, nhi, q, bits.get())) {
          from_byte = static_cast<uint32_t>(blocks * 8);
        }
        cmpfill::fill_rows(bits.get(), q, from_byte, n, [&](uint32_t i) { return holds(data[i]); });
      }
      // Otherwise no value of T is in range: every bit stays 0.
    } else {
      const uint32_t* sel = v.selection;
      cmpfill::fill_rows(bits.get(), q, 0, n, [&](uint32_t i) { return holds(data[sel[i]]); });
    }
    return cmp_bool_result(std::move(bits), std::move(validity), n);
  });
}

}  // namespace

VecResult i8_between(const TolvekVector& v, int64_t lo, int64_t hi, bool li, bool hi_) {
  return narrow_between<int8_t>(v, lo, hi, li, hi_);
}
VecResult i16_between(const TolvekVector& v, int64_t lo, int64_t hi, bool li, bool hi_) {
  return narrow_between<int16_t>(v, lo, hi, li, hi_);
}
VecResult i32_between(const TolvekVector& v, int64_t lo, int64_t hi, bool li, bool hi_) {
  return narrow_between<int32_t>(v, lo, hi, li, hi_);
}
VecResult u8_between(const TolvekVector& v, int64_t lo, int64_t hi, bool li, bool hi_) {
  return narrow_between<uint8_t>(v, lo, hi, li, hi_);
}
VecResult u16_between(const TolvekVector& v, int64_t lo, int64_t hi, bool li, bool hi_) {
  return narrow_between<uint16_t>(v, lo, hi, li, hi_);
}
VecResult u32_between(const TolvekVector& v, int64_t lo, int64_t hi, bool li, bool hi_) {
  return narrow_between<uint32_t>(v, lo, hi, li, hi_);
}

void register_int_range_kernels(OpsTable& t) {
  t.rows[INT8].between_i64 = i8_between;
  t.rows[INT16].between_i64 = i16_between;
  t.rows[INT32].between_i64 = i32_between;
  t.rows[UINT8].between_i64 = u8_between;
  t.rows[UINT16].between_i64 = u16_between;
  t.rows[UINT32].between_i64 = u32_between;
  t.rows[UINT64].between_i64 = u64_between;
}

}  // namespace tolvek::ops
