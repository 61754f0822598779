// The row rule of list membership: a valid row is a member when its key (the
// key of its row type's row hash) is one of the wanted keys. No hashing here:
// the kernels' hash-and-probe must agree with plain key equality.
#pragma once
#include <cstdint>
#include <cstring>
#include <set>
#include <type_traits>

#include "kernels/kit.h"

namespace fixed_in_list_oracle {

template <class T>
uint64_t key(T x) {
  if constexpr (std::is_same_v<T, float>) {
    uint32_t b;
    std::memcpy(&b, &x, 4);
    return b;
  } else if constexpr (std::is_same_v<T, double>) {
    uint64_t b;
    std::memcpy(&b, &x, 8);
    return b;
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<uint64_t>(static_cast<int64_t>(x));
  } else {
    return static_cast<uint64_t>(x);
  }
}

template <class T>
kit::BoolRows in_list(const TolvekVector& v, const std::set<uint64_t>& wanted) {
  kit::BoolRows want(v.length);
  for (uint32_t i = 0; i < v.length; ++i) {
    if (kit::row_valid(v, i)) want.set(i, wanted.count(key(kit::row_value<T>(v, i))) != 0);
    else want.set_null(i);
  }
  return want;
}

}  // namespace fixed_in_list_oracle
