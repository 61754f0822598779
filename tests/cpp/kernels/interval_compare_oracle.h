// The row rules of the interval kernels over the normalised value
// N = months x 2,592,000,000,000 + micros (mod 2^64, as int64).
#pragma once
#include <cstdint>
#include <set>

#include "kernels/kit.h"

namespace interval_compare_oracle {

struct Interval {
  int64_t months;
  int64_t micros;
};

inline int64_t normalised(const Interval& x) {
  return static_cast<int64_t>(static_cast<uint64_t>(x.months) * 2592000000000ULL + static_cast<uint64_t>(x.micros));
}

inline int64_t row_n(const TolvekVector& v, uint32_t i) { return normalised(kit::row_value<Interval>(v, i)); }

// The validity the interval kernels build row by row: none without an input
// bitmap or without rows.
inline kit::BoolRows compare_scalar(const TolvekVector& v, int64_t s, int op) {
  kit::BoolRows want(v.length);
  for (uint32_t i = 0; i < v.length; ++i) {
    if (kit::row_valid(v, i)) want.set(i, kit::compare_rows(row_n(v, i), s, op));
    else want.set_null(i);
  }
  return want;
}

inline kit::BoolRows compare_vector(const TolvekVector& a, const TolvekVector& b, int op) {
  kit::BoolRows want(a.length);
  for (uint32_t i = 0; i < a.length; ++i) {
    if (kit::row_valid(a, i) && kit::row_valid(b, i)) want.set(i, kit::compare_rows(row_n(a, i), row_n(b, i), op));
    else want.set_null(i);
  }
  return want;
}

inline kit::BoolRows between(const TolvekVector& v, int64_t lo, int64_t hi, bool li, bool hi_) {
  kit::BoolRows want(v.length);
  for (uint32_t i = 0; i < v.length; ++i) {
    if (!kit::row_valid(v, i)) {
      want.set_null(i);
      continue;
    }
    const int64_t x = row_n(v, i);
    want.set(i, (li ? x >= lo : x > lo) && (hi_ ? x <= hi : x < hi));
  }
  return want;
}

inline kit::BoolRows in_list(const TolvekVector& v, const std::set<int64_t>& wanted) {
  kit::BoolRows want(v.length);
  for (uint32_t i = 0; i < v.length; ++i) {
    if (kit::row_valid(v, i)) want.set(i, wanted.count(row_n(v, i)) != 0);
    else want.set_null(i);
  }
  return want;
}

}  // namespace interval_compare_oracle
