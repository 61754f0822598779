// Comparisons, range, list membership and ordinal keys of the INTERVAL row.
//
// The comparisons, range and membership work on batches of rows: the batch's
// normalised values are formed into a dense buffer first (a null row's value
// is never read: element 0 stands in for it and its answer is masked away),
// and the buffer is then answered eight rows to a result byte, whole 64-row
// blocks in the vectorised comparison steps, or hashed in one mixer call.
// This gives the bits, the validity and the errors of the row-by-row rules.
#include "tolvek/kernels/interval_compare.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "tolvek/core/ops_table.h"
#include "tolvek/core/row_hash.h"
#include "tolvek/kernels/compare_fill.h"
#include "tolvek/kernels/compare_results.h"
#include "tolvek/kernels/compare_simd.h"
#include "tolvek/kernels/int64_predicate.h"
#include "tolvek/kernels/set_probe.h"

namespace tolvek::ops {
namespace {

using Owned = KernelBuf<uint8_t>;

// Rows per batch: a multiple of 64, so every batch but the last is whole
// blocks and starts on a result byte.
constexpr uint32_t kBatch = 1024;

// N of the element at physical index k: two's complement, wrapping.
inline int64_t normalised(const uint8_t* data, uint32_t k) {
  int64_t lanes[2];
  std::memcpy(lanes, data + static_cast<size_t>(k) * 16, 16);
  return static_cast<int64_t>(interval_key(lanes[0], lanes[1]));
}

inline int64_t row_n(const TolvekVector& v, uint32_t i) {
  return normalised(static_cast<const uint8_t*>(v.data), v.selection[i]);
}

// How a kernel reads the rows of one operand into a batch of normalised
// values: directly (row i is element i, and every element may be read) or
// through the selection, the rows that `validity` marks null reading element 0.
struct RowSource {
  const uint8_t* data;
  const uint32_t* selection;
  const uint8_t* validity;
  bool direct;
  RowSource(const TolvekVector& v, const uint8_t* row_validity)
      : data(static_cast<const uint8_t*>(v.data)), selection(v.selection), validity(row_validity),
        direct(cmpfill::reads_every_row_directly(v, row_validity)) {}
  void batch(uint32_t r0, uint32_t count, int64_t* out) const {
    if (direct) {
      for (uint32_t j = 0; j < count; ++j) out[j] = normalised(data, r0 + j);
    } else {
      for (uint32_t j = 0; j < count; ++j) out[j] = normalised(data, cmpfill::entry_or_zero(selection, validity, r0 + j));
    }
  }
};

// The validity of a boolean result: bit i set exactly when row i is valid on
// every operand given; present when an operand has a validity and there are
// rows, also when every row is valid.
Owned result_validity(const uint8_t* a, const uint8_t* b, uint32_t n) {
  if (n == 0 || (a == nullptr && b == nullptr)) return nullptr;
  if (a == nullptr || b == nullptr) return cmp_validity_copy(a != nullptr ? a : b, n);
  Owned out = cmp_validity_copy(a, n);
  for (uint64_t k = 0; k < bitmap_bytes(n); ++k) out[k] &= b[k];
  return out;
}

// Answers the rows batch by batch: `values(r0, count, buffers)` forms the
// batch's normalised values, `fill(buffers, count, validity, out)` writes its
// result bytes.
template <int kOperands, class Fill>
VecResult answer_batches(uint32_t n, Owned bits, Owned validity, const RowSource* sources, Fill fill) {
  const uint8_t* q = validity.get();
  int64_t values[kOperands][kBatch];
  for (uint32_t r0 = 0; r0 < n; r0 += kBatch) {
    const uint32_t count = std::min(kBatch, n - r0);
    for (int k = 0; k < kOperands; ++k) sources[k].batch(r0, count, values[k]);
    fill(values, count, q == nullptr ? nullptr : q + r0 / 8, bits.get() + r0 / 8);
  }
  return cmp_bool_result(std::move(bits), std::move(validity), n);
}

template <class Pred>
VecResult answer_predicate(const TolvekVector& v, Owned bits, Owned validity, const Pred& p) {
  const uint32_t n = v.length;
  const RowSource source(v, v.validity);
  return answer_batches<1>(n, std::move(bits), std::move(validity), &source,
                           [&](const int64_t (*x)[kBatch], uint32_t count, const uint8_t* q, uint8_t* out) {
                             cmpfill::fill_blocks_then_rows(
                                 out, q, count, [&](size_t blocks) { return p.blocks(x[0], blocks, q, out); },
                                 [&](uint32_t j) { return p.test(x[0][j]); });
                           });
}

}  // namespace

VecResult interval_compare_scalar(const TolvekVector& v, int64_t scalar, int op) {
  const uint32_t code = static_cast<uint32_t>(op);
  const uint32_t n = v.length;
  Owned bits = cmp_bitmap(n);
  Owned validity = result_validity(v.validity, nullptr, n);
  if (!cmpfill::any_valid_row(v.validity, n)) return cmp_bool_result(std::move(bits), std::move(validity), n);
  // The code is looked at when the first valid row is compared.
  if (code > 5) throw std::invalid_argument("interval_compare_scalar: unknown op code");
  return with_compare_op(op, [&](auto tag) {
    return answer_predicate(v, std::move(bits), std::move(validity), int64_pred::ScalarPred<decltype(tag)>{scalar, 0});
  });
}

VecResult interval_compare_vector(const TolvekVector& a, const TolvekVector& b, int op) {
  if (a.length != b.length) throw std::invalid_argument("interval_compare_vector: operand lengths must match");
  const uint32_t code = static_cast<uint32_t>(op);
  const uint32_t n = a.length;
  Owned bits = cmp_bitmap(n);
  Owned validity = result_validity(a.validity, b.validity, n);
  // Without a validity every row is valid; with one, it is exactly the rows
  // valid on both sides.
  const uint8_t* q = validity.get();
  if (!cmpfill::any_valid_row(q, n)) return cmp_bool_result(std::move(bits), std::move(validity), n);
  if (code > 5) throw std::invalid_argument("interval_compare_vector: unknown op code");
  const RowSource sources[2] = {RowSource(a, q), RowSource(b, q)};
  return with_compare_op(op, [&](auto tag) {
    using Op = decltype(tag);
    return answer_batches<2>(n, std::move(bits), std::move(validity), sources,
                             [&](const int64_t (*x)[kBatch], uint32_t count, const uint8_t* bq, uint8_t* out) {
                               cmpfill::fill_blocks_then_rows(
                                   out, bq, count,
                                   [&](size_t blocks) { return simd_int_pair(x[0], x[1], blocks, Op::kRel, bq, out); },
                                   [&](uint32_t j) { return Op::test(x[0][j], x[1][j]); });
                             });
  });
}

VecResult interval_between(const TolvekVector& v, int64_t lo, int64_t hi, bool lo_inclusive, bool hi_inclusive) {
  const uint32_t n = v.length;
  Owned bits = cmp_bitmap(n);
  Owned validity = result_validity(v.validity, nullptr, n);
  if (!cmpfill::any_valid_row(v.validity, n)) return cmp_bool_result(std::move(bits), std::move(validity), n);
  using int64_pred::RangePred;
  auto answer = [&](const auto& pred) { return answer_predicate(v, std::move(bits), std::move(validity), pred); };
  if (lo_inclusive && hi_inclusive) return answer(RangePred<true, true>{lo, hi});
  if (lo_inclusive) return answer(RangePred<true, false>{lo, hi});
  if (hi_inclusive) return answer(RangePred<false, true>{lo, hi});
  return answer(RangePred<false, false>{lo, hi});
}

VecResult interval_in_list(const TolvekVector& v, const KestrumSet& set) {
  const uint32_t n = v.length;
  Owned bits = cmp_bitmap(n);
  Owned validity = result_validity(v.validity, nullptr, n);
  // Only valid rows are probed: without one, the set is never looked at.
  if (!cmpfill::any_valid_row(v.validity, n)) return cmp_bool_result(std::move(bits), std::move(validity), n);
  const FilteredProbe probe(set, n);
  const RowSource source(v, v.validity);
  return probe.with_test([&](auto holds) {
    return answer_batches<1>(n, std::move(bits), std::move(validity), &source,
                             [&](const int64_t (*x)[kBatch], uint32_t count, const uint8_t* q, uint8_t* out) {
                               uint64_t hashes[kBatch];
                               simd_hash_i64(reinterpret_cast<const uint64_t*>(x[0]), hashes, count);
                               for (uint32_t j = 0; j < count; ++j) {
                                 if (!cmpfill::row_valid(q, j)) continue;
                                 if (holds(hashes[j])) set_bit(out, j);
                               }
                             });
  });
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
