// Ordinal keys of the null and boolean rows (the integer rows use
// ordinalize_widen): a null row keys as INT64_MIN, below every value.
#include <cstring>

#include "tolvek/kernels/int64_kernels.h"
#include "tolvek/kernels/ordinalize_widen.h"

namespace tolvek::ops {

template void ordinalize_widen<long long>(const TolvekVector& v, int64_t* out, uint32_t n);

void ordinalize_null(const TolvekVector&, int64_t* out, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) out[i] = INT64_MIN;
}

void ordinalize_bool(const TolvekVector& v, int64_t* out, uint32_t n) {
  if (n == 0) return;
  const uint8_t* bits = static_cast<const uint8_t*>(v.data);
  const uint32_t* sel = v.selection;
  for (uint32_t i = 0; i < n; ++i) {
    if (v.validity != nullptr && ((v.validity[i >> 3] >> (i & 7)) & 1) == 0) {
      out[i] = INT64_MIN;
      continue;
    }
    const uint32_t k = sel[i];
    out[i] = (bits[k >> 3] >> (k & 7)) & 1;
  }
}

}  // namespace tolvek::ops
