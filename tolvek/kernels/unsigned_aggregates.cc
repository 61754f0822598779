// Sum, minimum and maximum of the unsigned rows over their valid rows, and the
// uint64 row's ordinal keys. Narrow values are zero-extended before anything
// is added, so a uint8 or uint16 sum is exact and a uint32 sum wraps only past
// 2^64. The extremes start from the opposite end of the element's range, so a
// column without a valid row reports the element's maximum (minimum) or 0
// (maximum).
#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

#include "tolvek/core/column.h"
#include "tolvek/kernels/unsigned_kernels.h"

namespace tolvek::ops {
namespace {

inline bool valid_at(const uint8_t* validity, uint32_t i) { return ((validity[i >> 3] >> (i & 7)) & 1) != 0; }

// Dense sum without validity. Narrow elements are added in 32-bit lanes in
// blocks short enough that a lane cannot carry out (65,536 rows of at most
// 65,535), which the compiler turns into wide vector adds.
template <class T>
uint64_t dense_sum(const T* d, uint32_t n) {
  if constexpr (sizeof(T) <= 2) {
    uint64_t total = 0;
    uint32_t i = 0;
    while (i < n) {
      const uint32_t end = n - i > 65536 ? i + 65536 : n;
      uint32_t block = 0;
      for (uint32_t k = i; k < end; ++k) block += d[k];
      total += block;
      i = end;
    }
    return total;
  } else {
    uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
      a0 += d[i];
      a1 += d[i + 1];
      a2 += d[i + 2];
      a3 += d[i + 3];
    }
    for (; i < n; ++i) a0 += d[i];
    return a0 + a1 + a2 + a3;
  }
}

struct SumAgg {
  template <class T>
  static constexpr uint64_t start() { return 0; }
};
struct MinAgg {
  template <class T>
  static constexpr uint64_t start() { return std::numeric_limits<T>::max(); }
};
struct MaxAgg {
  template <class T>
  static constexpr uint64_t start() { return 0; }
};

template <class Agg, class T>
inline uint64_t step(uint64_t acc, uint64_t x) {
  if constexpr (std::is_same_v<Agg, SumAgg>) return acc + x;
  else if constexpr (std::is_same_v<Agg, MinAgg>) return x < acc ? x : acc;
  else return x > acc ? x : acc;
}

// Rows are read at data[i] when the vector promises an identity selection
// (narrow rows only) and through the selection otherwise.
template <class Agg, class T, bool kIdentity>
uint32_t aggregate_rows(const TolvekVector& v, int64_t* out) {
  const T* d = static_cast<const T*>(v.data);
  const uint32_t* sel = v.selection;
  const uint32_t n = v.length;
  uint64_t acc = Agg::template start<T>();
  auto value = [&](uint32_t i) -> uint64_t { return kIdentity ? d[i] : d[sel[i]]; };
  if (v.validity == nullptr) {
    if constexpr (kIdentity && std::is_same_v<Agg, SumAgg>) {
      acc = dense_sum(d, n);
    } else if constexpr (kIdentity) {
      // Element-typed extremes vectorise; the start value is the identity.
      T m = static_cast<T>(Agg::template start<T>());
      for (uint32_t i = 0; i < n; ++i) m = std::is_same_v<Agg, MinAgg> ? std::min(m, d[i]) : std::max(m, d[i]);
      acc = m;
    } else {
      uint64_t a1 = acc, a2 = acc, a3 = acc;
      uint32_t i = 0;
      for (; i + 4 <= n; i += 4) {
        acc = step<Agg, T>(acc, value(i));
        a1 = step<Agg, T>(a1, value(i + 1));
        a2 = step<Agg, T>(a2, value(i + 2));
        a3 = step<Agg, T>(a3, value(i + 3));
      }
      for (; i < n; ++i) acc = step<Agg, T>(acc, value(i));
      if constexpr (std::is_same_v<Agg, SumAgg>) acc = acc + a1 + a2 + a3;
      else acc = step<Agg, T>(step<Agg, T>(step<Agg, T>(acc, a1), a2), a3);
    }
    *out = static_cast<int64_t>(acc);
    return n;
  }
  const uint8_t* valid = v.validity;
  uint32_t count = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t bit = valid_at(valid, i);
    count += static_cast<uint32_t>(bit);
    if constexpr (std::is_same_v<Agg, SumAgg>) {
      // A null row's value is multiplied by its 0 bit: no branch per row.
      acc += value(i) * bit;
    } else {
      if (bit) acc = step<Agg, T>(acc, value(i));
    }
  }
  *out = static_cast<int64_t>(acc);
  return count;
}

template <class Agg, class T>
uint32_t narrow_aggregate(const TolvekVector& v, int64_t* out) {
  if (v.flags & SEL_IDENTITY) return aggregate_rows<Agg, T, true>(v, out);
  return aggregate_rows<Agg, T, false>(v, out);
}

// The uint64 row always reads through the selection; a null row's value is
// never read.
template <class Agg>
uint32_t u64_aggregate(const TolvekVector& v, int64_t* out) {
  if (v.length == 0) {
    *out = static_cast<int64_t>(Agg::template start<uint64_t>());
    return 0;
  }
  if (v.validity == nullptr) return aggregate_rows<Agg, uint64_t, false>(v, out);
  const uint64_t* d = static_cast<const uint64_t*>(v.data);
  uint64_t acc = Agg::template start<uint64_t>();
  uint32_t count = 0;
  for (uint32_t i = 0; i < v.length; ++i) {
    if (!valid_at(v.validity, i)) continue;
    acc = step<Agg, uint64_t>(acc, d[v.selection[i]]);
    ++count;
  }
  *out = static_cast<int64_t>(acc);
  return count;
}

}  // namespace

uint32_t u8_sum(const TolvekVector& v, int64_t* out) { return narrow_aggregate<SumAgg, uint8_t>(v, out); }
uint32_t u8_min(const TolvekVector& v, int64_t* out) { return narrow_aggregate<MinAgg, uint8_t>(v, out); }
uint32_t u8_max(const TolvekVector& v, int64_t* out) { return narrow_aggregate<MaxAgg, uint8_t>(v, out); }
uint32_t u16_sum(const TolvekVector& v, int64_t* out) { return narrow_aggregate<SumAgg, uint16_t>(v, out); }
uint32_t u16_min(const TolvekVector& v, int64_t* out) { return narrow_aggregate<MinAgg, uint16_t>(v, out); }
uint32_t u16_max(const TolvekVector& v, int64_t* out) { return narrow_aggregate<MaxAgg, uint16_t>(v, out); }
uint32_t u32_sum(const TolvekVector& v, int64_t* out) { return narrow_aggregate<SumAgg, uint32_t>(v, out); }
uint32_t u32_min(const TolvekVector& v, int64_t* out) { return narrow_aggregate<MinAgg, uint32_t>(v, out); }
uint32_t u32_max(const TolvekVector& v, int64_t* out) { return narrow_aggregate<MaxAgg, uint32_t>(v, out); }
uint32_t u64_sum(const TolvekVector& v, int64_t* out) { return u64_aggregate<SumAgg>(v, out); }
uint32_t u64_min(const TolvekVector& v, int64_t* out) { return u64_aggregate<MinAgg>(v, out); }
uint32_t u64_max(const TolvekVector& v, int64_t* out) { return u64_aggregate<MaxAgg>(v, out); }

void ordinalize_uint64(const TolvekVector& v, int64_t* out, uint32_t n) {
  const uint64_t* d = static_cast<const uint64_t*>(v.data);
  const uint32_t* sel = v.selection;
  constexpr uint64_t kTop = uint64_t{1} << 63;
  for (uint32_t i = 0; i < n; ++i) {
    const bool valid = v.validity == nullptr || valid_at(v.validity, i);
    out[i] = valid ? static_cast<int64_t>(d[sel[i]] ^ kTop) : INT64_MIN;
  }
}

}  // namespace tolvek::ops
