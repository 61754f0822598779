// Sum, minimum and maximum of the float32 and float64 rows, and their ordinal
// keys. The sum is one strict left-to-right chain of double additions (a
// float32 column is summed in double), never split into lanes: its bits must
// not depend on how the rows were grouped. Min and max follow the order that
// places NaN above every number; the double written is canonical.
#include <cstring>
#include <limits>

#include "tolvek/kernels/float_arith_canonical.h"
#include "tolvek/kernels/narrow_kernels.h"
#include "tolvek/kernels/narrow_loops.h"

namespace tolvek::ops {
namespace {

template <class F>
inline F read_row(const F* d, const uint32_t* sel, bool identity, uint32_t i) {
  return d[identity ? i : sel[i]];
}

template <class F>
uint32_t sum(const TolvekVector& v, double* out) {
  const uint32_t n = v.length;
  const F* d = static_cast<const F*>(v.data);
  const uint32_t* sel = v.selection;
  const bool identity = (v.flags & SEL_IDENTITY) != 0;
  double s = 0.0;
  uint32_t count = 0;
  if (v.validity == nullptr) {
    if (identity) {
      for (uint32_t i = 0; i < n; ++i) s += static_cast<double>(d[i]);
    } else {
      for (uint32_t i = 0; i < n; ++i) s += static_cast<double>(d[sel[i]]);
    }
    count = n;
  } else {
    for (uint32_t i = 0; i < n; ++i) {
      if (!narrow::valid_at(v.validity, i)) continue;
      s += static_cast<double>(read_row(d, sel, identity, i));
      ++count;
    }
  }
  *out = narrow::canonical(s);
  return count;
}

// The running value starts as NaN (nothing seen yet); a NaN row is skipped and
// any number replaces a NaN running value or one it is below.
template <class F>
uint32_t minimum(const TolvekVector& v, double* out) {
  const uint32_t n = v.length;
  const F* d = static_cast<const F*>(v.data);
  const bool identity = (v.flags & SEL_IDENTITY) != 0;
  F acc = std::numeric_limits<F>::quiet_NaN();
  uint32_t count = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (!narrow::valid_at(v.validity, i)) continue;
    ++count;
    const F x = read_row(d, v.selection, identity, i);
    if (x != x) continue;
    if (acc != acc || x < acc) acc = x;
  }
  *out = narrow::canonical(static_cast<double>(acc));
  return count;
}

// The running value starts at -infinity; once a NaN is taken nothing replaces it.
template <class F>
uint32_t maximum(const TolvekVector& v, double* out) {
  const uint32_t n = v.length;
  const F* d = static_cast<const F*>(v.data);
  const bool identity = (v.flags & SEL_IDENTITY) != 0;
  F acc = -std::numeric_limits<F>::infinity();
  uint32_t count = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (!narrow::valid_at(v.validity, i)) continue;
    ++count;
    const F x = read_row(d, v.selection, identity, i);
    if (acc != acc) continue;
    if (x != x || acc < x) acc = x;
  }
  *out = narrow::canonical(static_cast<double>(acc));
  return count;
}

// The double's bits; for a negative pattern every bit but the sign inverted,
// so the keys rise with the numbers (NaNs of either sign land at the ends).
inline int64_t float_key(double x) {
  const int64_t b = __builtin_bit_cast(int64_t, x);
  return b >= 0 ? b : b ^ INT64_MAX;
}

template <class F>
void ordinalize(const TolvekVector& v, int64_t* out, uint32_t n) {
  const F* d = static_cast<const F*>(v.data);
  const uint32_t* sel = v.selection;
  if (v.validity == nullptr) {
    for (uint32_t i = 0; i < n; ++i) out[i] = float_key(static_cast<double>(d[sel[i]]));
    return;
  }
  for (uint32_t i = 0; i < n; ++i) {
    out[i] = narrow::valid_at(v.validity, i) ? float_key(static_cast<double>(d[sel[i]])) : INT64_MIN;
  }
}

}  // namespace

uint32_t f32_sum(const TolvekVector& v, double* out) { return sum<float>(v, out); }
uint32_t f32_min(const TolvekVector& v, double* out) { return minimum<float>(v, out); }
uint32_t f32_max(const TolvekVector& v, double* out) { return maximum<float>(v, out); }
uint32_t f64_sum(const TolvekVector& v, double* out) { return sum<double>(v, out); }
uint32_t f64_min(const TolvekVector& v, double* out) { return minimum<double>(v, out); }
uint32_t f64_max(const TolvekVector& v, double* out) { return maximum<double>(v, out); }

void ordinalize_float32(const TolvekVector& v, int64_t* out, uint32_t n) { ordinalize<float>(v, out, n); }
void ordinalize_float64(const TolvekVector& v, int64_t* out, uint32_t n) { ordinalize<double>(v, out, n); }

}  // namespace tolvek::ops
