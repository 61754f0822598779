// The row rules of the fixed-width integer comparisons, written plainly.
#pragma once
#include <cstdint>

#include "kernels/kit.h"

namespace int_compare_oracle {

// Each valid row's value widened exactly to int64 against the whole scalar.
template <class T>
kit::BoolRows compare_scalar(const TolvekVector& v, int64_t s, int op) {
  kit::BoolRows want(v.length);
  for (uint32_t i = 0; i < v.length; ++i) {
    if (kit::row_valid(v, i)) want.set(i, kit::compare_rows(static_cast<int64_t>(kit::row_value<T>(v, i)), s, op));
    else want.set_null(i);
  }
  return want;
}

// Rows valid on both sides compare in T (unsigned for an unsigned T).
template <class T>
kit::BoolRows compare_vector(const TolvekVector& a, const TolvekVector& b, int op) {
  kit::BoolRows want(a.length);
  for (uint32_t i = 0; i < a.length; ++i) {
    if (kit::row_valid(a, i) && kit::row_valid(b, i)) {
      const T x = kit::row_value<T>(a, i);
      const T y = kit::row_value<T>(b, i);
      // Compared as the numbers they are (int64 holds every value of T).
      want.set(i, kit::compare_rows(static_cast<int64_t>(x), static_cast<int64_t>(y), op));
    } else {
      want.set_null(i);
    }
  }
  return want;
}

}  // namespace int_compare_oracle
