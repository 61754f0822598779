// The row rule of the float range predicates: each side a relation of the
// NaN-greatest order (NaN above every number and equal to NaN, -0 = +0).
#pragma once
#include <cstdint>

#include "kernels/float_compare_oracle.h"
#include "kernels/kit.h"

namespace float_range_oracle {

template <class T>
kit::BoolRows between(const TolvekVector& v, T lo, T hi, bool lo_inc, bool hi_inc) {
  using float_compare_oracle::order;
  kit::BoolRows want(v.length);
  for (uint32_t i = 0; i < v.length; ++i) {
    if (!kit::row_valid(v, i)) {
      want.set_null(i);
      continue;
    }
    const T x = kit::row_value<T>(v, i);
    const int l = order(x, lo), h = order(x, hi);
    want.set(i, (lo_inc ? l >= 0 : l > 0) && (hi_inc ? h <= 0 : h < 0));
  }
  return want;
}

}  // namespace float_range_oracle
