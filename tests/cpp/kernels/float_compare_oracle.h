// The row rules of the floating-point comparisons: NaN (any bits) equals NaN
// and lies above every number; numbers compare by value, so -0 equals +0.
#pragma once
#include <cmath>
#include <cstdint>

#include "kernels/kit.h"

namespace float_compare_oracle {

// -1, 0 or 1: x below, equal to or above y in that order.
template <class T>
int order(T x, T y) {
  const bool nx = std::isnan(x), ny = std::isnan(y);
  if (nx && ny) return 0;
  if (nx) return 1;
  if (ny) return -1;
  return x < y ? -1 : (x > y ? 1 : 0);
}

template <class T>
bool holds(T x, T y, int op) {
  const int c = order(x, y);
  switch (static_cast<uint32_t>(op)) {
    case 0: return c == 0;
    case 1: return c != 0;
    case 2: return c > 0;
    case 3: return c >= 0;
    case 4: return c < 0;
    default: return c <= 0;
  }
}

template <class T>
kit::BoolRows compare_scalar(const TolvekVector& v, T s, int op) {
  kit::BoolRows want(v.length);
  for (uint32_t i = 0; i < v.length; ++i) {
    if (kit::row_valid(v, i)) want.set(i, holds(kit::row_value<T>(v, i), s, op));
    else want.set_null(i);
  }
  return want;
}

template <class T>
kit::BoolRows compare_vector(const TolvekVector& a, const TolvekVector& b, int op) {
  kit::BoolRows want(a.length);
  for (uint32_t i = 0; i < a.length; ++i) {
    if (kit::row_valid(a, i) && kit::row_valid(b, i)) want.set(i, holds(kit::row_value<T>(a, i), kit::row_value<T>(b, i), op));
    else want.set_null(i);
  }
  return want;
}

}  // namespace float_compare_oracle
