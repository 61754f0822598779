// Sum, minimum and maximum of the 8-, 16- and 32-bit integer rows over their
// valid rows, into an int64: the signed rows sign-extend, the unsigned rows
// zero-extend, and both take the same paths. The sum adds in 64-bit two's
// complement; it is exact but for a uint32 column of more than 2^31 rows near
// the top of the range, which wraps modulo 2^64. The extremes start from the
// opposite end of the element's range, which is also what a column without a
// valid row reports.
#include <algorithm>
#include <bit>
#include <limits>
#include <type_traits>

#include "tolvek/kernels/narrow_kernels.h"
#include "tolvek/kernels/narrow_loops.h"
#include "tolvek/kernels/simd_dispatch.h"

namespace tolvek::ops {
namespace narrow {
namespace {

// ---------------------------------------------------------------- dense loops
// 8- and 16-bit values are summed in 32-bit blocks short enough that a block
// cannot leave its type (2^16 rows of at most 2^15 in magnitude, or of at most
// 2^16 - 1 unsigned), then added up in 64 bits.
template <class T>
NARROW_HOT __attribute__((always_inline)) inline uint64_t dense_sum_body(const T* d, uint64_t n) {
  if constexpr (sizeof(T) == 4) {
    uint64_t s = 0;
    for (uint64_t i = 0; i < n; ++i) s += static_cast<uint64_t>(static_cast<int64_t>(d[i]));
    return s;
  } else {
    using Block = std::conditional_t<std::is_signed_v<T>, int32_t, uint32_t>;
    constexpr uint64_t kBlock = uint64_t{1} << 16;
    uint64_t s = 0;
    for (uint64_t start = 0; start < n; start += kBlock) {
      const uint64_t end = std::min(n, start + kBlock);
      Block b = 0;
      for (uint64_t i = start; i < end; ++i) b += d[i];
      s += static_cast<uint64_t>(static_cast<int64_t>(b));
    }
    return s;
  }
}

template <class T, bool kMax>
NARROW_HOT __attribute__((always_inline)) inline T dense_extreme_body(const T* d, uint64_t n, T start) {
  T acc = start;
  for (uint64_t i = 0; i < n; ++i) acc = kMax ? std::max(acc, d[i]) : std::min(acc, d[i]);
  return acc;
}

template <class T>
NARROW_HOT uint64_t dense_sum_portable(const T* d, uint64_t n) { return dense_sum_body(d, n); }
template <class T, bool kMax>
NARROW_HOT T dense_extreme_portable(const T* d, uint64_t n, T start) { return dense_extreme_body<T, kMax>(d, n, start); }
#if NARROW_HAS_AVX2
template <class T>
NARROW_HOT_AVX2 uint64_t dense_sum_avx2(const T* d, uint64_t n) { return dense_sum_body(d, n); }
template <class T, bool kMax>
NARROW_HOT_AVX2 T dense_extreme_avx2(const T* d, uint64_t n, T start) { return dense_extreme_body<T, kMax>(d, n, start); }
#endif

template <class T>
uint64_t dense_sum(const T* d, uint64_t n) {
#if NARROW_HAS_AVX2
  if (kernels_use_avx2()) return dense_sum_avx2(d, n);
#endif
  return dense_sum_portable(d, n);
}
template <class T, bool kMax>
T dense_extreme(const T* d, uint64_t n, T start) {
#if NARROW_HAS_AVX2
  if (kernels_use_avx2()) return dense_extreme_avx2<T, kMax>(d, n, start);
#endif
  return dense_extreme_portable<T, kMax>(d, n, start);
}

}  // namespace

// One pass over the rows: a null row contributes nothing (its value is still
// read, masked to the identity of the operation, so there is no branch per
// row). Sums wrap in uint64 arithmetic, which is two's complement.
template <class T, Agg kAgg>
uint32_t aggregate(const TolvekVector& v, int64_t* out) {
  const uint32_t n = v.length;
  const T* d = static_cast<const T*>(v.data);
  const bool identity = (v.flags & SEL_IDENTITY) != 0;
  constexpr T kStart = kAgg == Agg::kMin ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  if (v.validity == nullptr && identity) {
    if constexpr (kAgg == Agg::kSum) *out = static_cast<int64_t>(dense_sum(d, n));
    else *out = dense_extreme<T, kAgg == Agg::kMax>(d, n, kStart);
    return n;
  }
  const uint32_t* sel = v.selection;
  const uint8_t* valid = v.validity;
  int64_t acc = kAgg == Agg::kSum ? 0 : kStart;
  for (uint32_t i = 0; i < n; ++i) {
    const int64_t x = d[identity ? i : sel[i]];
    const int64_t bit = valid == nullptr ? 1 : (valid[i >> 3] >> (i & 7)) & 1;
    if constexpr (kAgg == Agg::kSum) {
      acc = static_cast<int64_t>(static_cast<uint64_t>(acc) + static_cast<uint64_t>(x * bit));
    } else {
      const int64_t y = bit ? x : acc;
      acc = kAgg == Agg::kMax ? std::max(acc, y) : std::min(acc, y);
    }
  }
  *out = acc;
  return count_valid(valid, n);
}

#define TOLVEK_NARROW_AGGREGATES(T)                                          \
  template uint32_t aggregate<T, Agg::kSum>(const TolvekVector&, int64_t*); \
  template uint32_t aggregate<T, Agg::kMin>(const TolvekVector&, int64_t*); \
  template uint32_t aggregate<T, Agg::kMax>(const TolvekVector&, int64_t*);
TOLVEK_NARROW_AGGREGATES(int8_t)
TOLVEK_NARROW_AGGREGATES(int16_t)
TOLVEK_NARROW_AGGREGATES(int32_t)
TOLVEK_NARROW_AGGREGATES(uint8_t)
TOLVEK_NARROW_AGGREGATES(uint16_t)
TOLVEK_NARROW_AGGREGATES(uint32_t)
#undef TOLVEK_NARROW_AGGREGATES

}  // namespace narrow

using narrow::Agg;
using narrow::aggregate;

uint32_t i8_sum(const TolvekVector& v, int64_t* out) { return aggregate<int8_t, Agg::kSum>(v, out); }
uint32_t i8_min(const TolvekVector& v, int64_t* out) { return aggregate<int8_t, Agg::kMin>(v, out); }
uint32_t i8_max(const TolvekVector& v, int64_t* out) { return aggregate<int8_t, Agg::kMax>(v, out); }
uint32_t i16_sum(const TolvekVector& v, int64_t* out) { return aggregate<int16_t, Agg::kSum>(v, out); }
uint32_t i16_min(const TolvekVector& v, int64_t* out) { return aggregate<int16_t, Agg::kMin>(v, out); }
uint32_t i16_max(const TolvekVector& v, int64_t* out) { return aggregate<int16_t, Agg::kMax>(v, out); }
uint32_t i32_sum(const TolvekVector& v, int64_t* out) { return aggregate<int32_t, Agg::kSum>(v, out); }
uint32_t i32_min(const TolvekVector& v, int64_t* out) { return aggregate<int32_t, Agg::kMin>(v, out); }
uint32_t i32_max(const TolvekVector& v, int64_t* out) { return aggregate<int32_t, Agg::kMax>(v, out); }

}  // namespace tolvek::ops
