// Order-preserving int64 keys of the signed integer rows: the value widened,
// INT64_MIN for a null row (so a valid INT64_MIN ties with null). One template
// for every width; each integer family instantiates its own.
#pragma once
#include <cstdint>
#include <cstring>

#include "tolvek/core/column.h"

namespace tolvek::ops {

// Keys rows 0 .. n - 1 into out (n <= v.length). Always through the
// selection, whatever the flags say.
template <class T>
void ordinalize_widen(const TolvekVector& v, int64_t* out, uint32_t n) {
  if (n == 0) return;
  const T* data = static_cast<const T*>(v.data);
  const uint32_t* sel = v.selection;
  if (v.validity == nullptr) {
    for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<int64_t>(data[sel[i]]);
    return;
  }
  const uint8_t* valid = v.validity;
  for (uint32_t i = 0; i < n; ++i) {
    out[i] = ((valid[i >> 3] >> (i & 7)) & 1) ? static_cast<int64_t>(data[sel[i]]) : INT64_MIN;
  }
}

}  // namespace tolvek::ops
