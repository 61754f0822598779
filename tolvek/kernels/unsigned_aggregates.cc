// Sum, minimum and maximum of the unsigned rows over their valid rows, and the
// uint64 row's ordinal keys. The uint8 to uint32 members are the signed rows'
// aggregates over unsigned elements (narrow_loops.h): values are zero-extended
// before anything is added, so a uint8 or uint16 sum is exact and a uint32 sum
// wraps only past 2^64. The extremes start from the opposite end of the
// element's range, so a column without a valid row reports the element's
// maximum (minimum) or 0 (maximum).
#include "tolvek/core/column.h"
#include "tolvek/core/sentinels.h"
#include "tolvek/kernels/int64_loops.h"
#include "tolvek/kernels/narrow_loops.h"
#include "tolvek/kernels/unsigned_kernels.h"

namespace tolvek::ops {
namespace {

struct SumAgg {
  static constexpr uint64_t kStart = 0;
  static uint64_t step(uint64_t acc, uint64_t x) { return acc + x; }
  static uint64_t dense(const uint64_t* d, uint64_t n, uint64_t acc) { return acc + dense_sum_u64(d, n); }
};
struct MinAgg {
  static constexpr uint64_t kStart = UINT64_MAX;
  static uint64_t step(uint64_t acc, uint64_t x) { return x < acc ? x : acc; }
  static uint64_t dense(const uint64_t* d, uint64_t n, uint64_t acc) { return dense_min_u64(d, n, acc); }
};
struct MaxAgg {
  static constexpr uint64_t kStart = 0;
  static uint64_t step(uint64_t acc, uint64_t x) { return x > acc ? x : acc; }
  static uint64_t dense(const uint64_t* d, uint64_t n, uint64_t acc) { return dense_max_u64(d, n, acc); }
};

// Rows [begin, end) through the selection, four independent accumulators;
// in place when the selection is the shared identity.
template <class Agg>
uint64_t rows(const uint64_t* d, const uint32_t* sel, bool in_place, uint32_t begin, uint32_t end, uint64_t acc) {
  if (in_place) return Agg::dense(d + begin, end - begin, acc);
  uint64_t a1 = Agg::kStart, a2 = Agg::kStart, a3 = Agg::kStart;
  uint32_t i = begin;
  for (; i + 4 <= end; i += 4) {
    acc = Agg::step(acc, d[sel[i]]);
    a1 = Agg::step(a1, d[sel[i + 1]]);
    a2 = Agg::step(a2, d[sel[i + 2]]);
    a3 = Agg::step(a3, d[sel[i + 3]]);
  }
  for (; i < end; ++i) acc = Agg::step(acc, d[sel[i]]);
  return Agg::step(Agg::step(acc, a1), Agg::step(a2, a3));
}

// The uint64 row reads every row through the selection and never reads a
// null row's value; its flags are not read, but a selection that is the shared
// identity buffer is known to be the identity.
template <class Agg>
uint32_t u64_aggregate(const TolvekVector& v, int64_t* out) {
  const uint64_t* d = static_cast<const uint64_t*>(v.data);
  const uint32_t* sel = v.selection;
  const bool in_place = is_shared_identity_sel(sel);
  uint64_t acc = Agg::kStart;
  const uint32_t count = for_valid_rows(
      v.validity, v.length, [&](uint32_t begin, uint32_t end) { acc = rows<Agg>(d, sel, in_place, begin, end, acc); },
      [&](uint32_t i) { acc = Agg::step(acc, d[sel[i]]); });
  *out = static_cast<int64_t>(acc);
  return count;
}

}  // namespace

uint32_t u8_sum(const TolvekVector& v, int64_t* out) { return narrow::aggregate<uint8_t, narrow::Agg::kSum>(v, out); }
uint32_t u8_min(const TolvekVector& v, int64_t* out) { return narrow::aggregate<uint8_t, narrow::Agg::kMin>(v, out); }
uint32_t u8_max(const TolvekVector& v, int64_t* out) { return narrow::aggregate<uint8_t, narrow::Agg::kMax>(v, out); }
uint32_t u16_sum(const TolvekVector& v, int64_t* out) { return narrow::aggregate<uint16_t, narrow::Agg::kSum>(v, out); }
uint32_t u16_min(const TolvekVector& v, int64_t* out) { return narrow::aggregate<uint16_t, narrow::Agg::kMin>(v, out); }
uint32_t u16_max(const TolvekVector& v, int64_t* out) { return narrow::aggregate<uint16_t, narrow::Agg::kMax>(v, out); }
uint32_t u32_sum(const TolvekVector& v, int64_t* out) { return narrow::aggregate<uint32_t, narrow::Agg::kSum>(v, out); }
uint32_t u32_min(const TolvekVector& v, int64_t* out) { return narrow::aggregate<uint32_t, narrow::Agg::kMin>(v, out); }
uint32_t u32_max(const TolvekVector& v, int64_t* out) { return narrow::aggregate<uint32_t, narrow::Agg::kMax>(v, out); }
uint32_t u64_sum(const TolvekVector& v, int64_t* out) { return u64_aggregate<SumAgg>(v, out); }
uint32_t u64_min(const TolvekVector& v, int64_t* out) { return u64_aggregate<MinAgg>(v, out); }
uint32_t u64_max(const TolvekVector& v, int64_t* out) { return u64_aggregate<MaxAgg>(v, out); }

void ordinalize_uint64(const TolvekVector& v, int64_t* out, uint32_t n) {
  const uint64_t* d = static_cast<const uint64_t*>(v.data);
  const uint32_t* sel = v.selection;
  constexpr uint64_t kTop = uint64_t{1} << 63;
  for (uint32_t i = 0; i < n; ++i) {
    const bool valid = narrow::valid_at(v.validity, i);
    out[i] = valid ? static_cast<int64_t>(d[sel[i]] ^ kTop) : INT64_MIN;
  }
}

}  // namespace tolvek::ops
