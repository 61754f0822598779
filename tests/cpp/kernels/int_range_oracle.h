// The row rules of the integer range predicates, written plainly.
#pragma once
#include <cstdint>

#include "kernels/kit.h"

namespace int_range_oracle {

// Narrow rows: the value widened exactly, compared with the bounds as int64.
template <class T>
kit::BoolRows between(const TolvekVector& v, int64_t lo, int64_t hi, bool lo_inc, bool hi_inc) {
  kit::BoolRows want(v.length);
  for (uint32_t i = 0; i < v.length; ++i) {
    if (!kit::row_valid(v, i)) {
      want.set_null(i);
      continue;
    }
    const int64_t x = kit::row_value<T>(v, i);
    want.set(i, (lo_inc ? x >= lo : x > lo) && (hi_inc ? x <= hi : x < hi));
  }
  return want;
}

// UINT64: the bounds' bits read as unsigned numbers.
inline kit::BoolRows between_u64(const TolvekVector& v, int64_t lo_bits, int64_t hi_bits, bool lo_inc, bool hi_inc) {
  const uint64_t lo = static_cast<uint64_t>(lo_bits), hi = static_cast<uint64_t>(hi_bits);
  kit::BoolRows want(v.length);
  for (uint32_t i = 0; i < v.length; ++i) {
    if (!kit::row_valid(v, i)) {
      want.set_null(i);
      continue;
    }
    const uint64_t x = kit::row_value<uint64_t>(v, i);
    want.set(i, (lo_inc ? x >= lo : x > lo) && (hi_inc ? x <= hi : x < hi));
  }
  return want;
}

}  // namespace int_range_oracle
