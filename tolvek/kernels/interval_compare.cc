// Comparisons, range, list membership and ordinal keys of the INTERVAL row.
#include "tolvek/kernels/interval_compare.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "tolvek/core/ops_table.h"
#include "tolvek/core/row_hash.h"
#include "tolvek/kernels/compare_fill.h"
#include "tolvek/kernels/compare_results.h"
#include "tolvek/kernels/set_probe.h"

namespace tolvek::ops {
namespace {

using Owned = KernelBuf<uint8_t>;

// N of the element at physical index k: two's complement, wrapping.
inline int64_t normalised(const TolvekVector& v, uint32_t k) {
  int64_t lanes[2];
  std::memcpy(lanes, static_cast<const uint8_t*>(v.data) + static_cast<size_t>(k) * 16, 16);
  return static_cast<int64_t>(interval_key(lanes[0], lanes[1]));
}

inline int64_t row_n(const TolvekVector& v, uint32_t i) { return normalised(v, v.selection[i]); }

inline bool relation_holds(uint32_t op, int64_t x, int64_t y) {
  switch (op) {
    case 0: return x == y;
    case 1: return x != y;
    case 2: return x > y;
    case 3: return x >= y;
    case 4: return x < y;
    default: return x <= y;
  }
}

// The two buffers of a boolean result: the bitmap, and a validity built row
// by row when an input has one and there are rows.
struct Buffers {
  Owned bits;
  Owned validity;
  Buffers(uint32_t n, bool with_validity) : bits(cmp_bitmap(n)) {
    if (with_validity && n > 0) validity = cmp_bitmap(n);
  }
  void mark_valid(uint32_t i) {
    if (validity) set_bit(validity.get(), i);
  }
  VecResult result(uint32_t n) { return cmp_bool_result(std::move(bits), std::move(validity), n); }
};

// Visits every valid row of v (every row without a validity) in row order.
template <class F>
void for_each_valid(const uint8_t* validity, uint32_t n, F&& f) {
  for (uint32_t i = 0; i < n; ++i) {
    if (validity == nullptr || bit_at(validity, i)) f(i);
  }
}

}  // namespace

VecResult interval_compare_scalar(const TolvekVector& v, int64_t scalar, int op) {
  const uint32_t code = static_cast<uint32_t>(op);
  const uint32_t n = v.length;
  Buffers out(n, v.validity != nullptr);
  for_each_valid(v.validity, n, [&](uint32_t i) {
    // The code is looked at only when a row is compared (buffers released by
    // their owners as the exception leaves).
    if (code > 5) throw std::invalid_argument("interval_compare_scalar: unknown op code");
    out.mark_valid(i);
    if (relation_holds(code, row_n(v, i), scalar)) set_bit(out.bits.get(), i);
  });
  return out.result(n);
}

VecResult interval_compare_vector(const TolvekVector& a, const TolvekVector& b, int op) {
  if (a.length != b.length) throw std::invalid_argument("interval_compare_vector: operand lengths must match");
  const uint32_t code = static_cast<uint32_t>(op);
  const uint32_t n = a.length;
  Buffers out(n, a.validity != nullptr || b.validity != nullptr);
  for (uint32_t i = 0; i < n; ++i) {
    const bool valid = (a.validity == nullptr || bit_at(a.validity, i)) && (b.validity == nullptr || bit_at(b.validity, i));
    if (!valid) continue;
    if (code > 5) throw std::invalid_argument("interval_compare_vector: unknown op code");
    out.mark_valid(i);
    if (relation_holds(code, row_n(a, i), row_n(b, i))) set_bit(out.bits.get(), i);
  }
  return out.result(n);
}

VecResult interval_between(const TolvekVector& v, int64_t lo, int64_t hi, bool lo_inclusive, bool hi_inclusive) {
  const uint32_t n = v.length;
  Buffers out(n, v.validity != nullptr);
  for_each_valid(v.validity, n, [&](uint32_t i) {
    out.mark_valid(i);
    const int64_t x = row_n(v, i);
    const bool lower = lo_inclusive ? x >= lo : x > lo;
    const bool upper = hi_inclusive ? x <= hi : x < hi;
    if (lower && upper) set_bit(out.bits.get(), i);
  });
  return out.result(n);
}

VecResult interval_in_list(const TolvekVector& v, const KestrumSet& set) {
  const uint32_t n = v.length;
  Buffers out(n, v.validity != nullptr);
  // Only valid rows are probed: without one, the set is never looked at.
  if (!cmpfill::any_valid_row(v.validity, n)) return out.result(n);
  const SetProbe probe(set);
  for_each_valid(v.validity, n, [&](uint32_t i) {
    out.mark_valid(i);
    if (probe.contains(mix_hash(static_cast<uint64_t>(row_n(v, i))))) set_bit(out.bits.get(), i);
  });
  return out.result(n);
}

void ordinalize_interval(const TolvekVector& v, int64_t* out, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    out[i] = (v.validity == nullptr || bit_at(v.validity, i)) ? row_n(v, i) : std::numeric_limits<int64_t>::min();
  }
}

void register_interval_compare_kernels(OpsTable& t) {
  OpsRow& r = t.rows[INTERVAL];
  r.compare_scalar_i64 = interval_compare_scalar;
  r.compare_vector = interval_compare_vector;
  r.between_i64 = interval_between;
  r.in_list = interval_in_list;
  r.ordinalize = ordinalize_interval;
}

}  // namespace tolvek::ops
