// Comparisons of the uint64 row, with an int64 scalar read as its 64 bits
// (so -1 stands for 2^64 - 1) or with a second column, unsigned throughout.
// Every row goes through its selection and no shape gets a shortcut; a null
// row answers 0 and its value is never read. The op code is resolved once,
// outside the row loop.
//
// Rows read through the shared identity selection are element i by
// construction; where every such element may be read (no null row, or data
// for every row), whole 64-row blocks go through the vectorised steps, their
// null rows masked by the validity instead of skipped, which answers the same.
#include <stdexcept>

#include "tolvek/kernels/compare_fill.h"
#include "tolvek/kernels/compare_results.h"
#include "tolvek/kernels/compare_simd.h"
#include "tolvek/kernels/unsigned_kernels.h"

namespace tolvek::ops {
namespace {

// Outcome bits of rows 0 .. n - 1, eight rows per stored byte; rows whose
// validity bit is 0 are skipped without reading their values.
template <class Op, class Row>
void fill_outcomes(uint8_t* out, const uint8_t* validity, uint32_t n, Row row) {
  const uint32_t whole = n / 8;
  if (validity == nullptr) {
    for (uint32_t j = 0; j < whole; ++j) {
      uint32_t byte = 0;
      for (uint32_t k = 0; k < 8; ++k) byte |= static_cast<uint32_t>(row.template test<Op>(j * 8 + k)) << k;
      out[j] = static_cast<uint8_t>(byte);
    }
    for (uint32_t i = whole * 8; i < n; ++i)
      if (row.template test<Op>(i)) set_bit(out, i);
    return;
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (bit_at(validity, i) && row.template test<Op>(i)) set_bit(out, i);
  }
}

struct ScalarRows {
  const uint64_t* d;
  const uint32_t* sel;
  uint64_t s;
  template <class Op>
  bool test(uint32_t i) const { return Op::test(d[sel[i]], s); }
};

struct VectorRows {
  const uint64_t* l;
  const uint32_t* ls;
  const uint64_t* r;
  const uint32_t* rs;
  template <class Op>
  bool test(uint32_t i) const { return Op::test(l[ls[i]], r[rs[i]]); }
};

}  // namespace

VecResult u64_compare_scalar(const TolvekVector& v, int64_t scalar, int op) {
  const uint32_t n = v.length;
  KernelBuf<uint8_t> bits = cmp_bitmap(n);
  KernelBuf<uint8_t> valid = cmp_validity_copy(v.validity, n);
  const ScalarRows rows{static_cast<const uint64_t*>(v.data), v.selection, static_cast<uint64_t>(scalar)};
  const bool direct = cmpfill::reads_every_row_directly(v, valid.get());
  with_compare_op(op, [&](auto tag) {
    using Op = decltype(tag);
    if (!direct) return fill_outcomes<Op>(bits.get(), valid.get(), n, rows);
    cmpfill::fill_blocks_then_rows(
        bits.get(), valid.get(), n,
        [&](size_t blocks) { return simd_int_rel(rows.d, blocks, rows.s, Op::kRel, valid.get(), bits.get()); },
        [&](uint32_t i) { return Op::test(rows.d[i], rows.s); });
  });
  return cmp_bool_result(std::move(bits), std::move(valid), n);
}

VecResult u64_compare_vector(const TolvekVector& lhs, const TolvekVector& rhs, int op) {
  const uint32_t n = lhs.length;
  if (rhs.length != n) throw std::invalid_argument("u64_compare_vector: operand lengths must match");
  KernelBuf<uint8_t> valid(u64c_and_validity(lhs.validity, rhs.validity, n));
  KernelBuf<uint8_t> bits = cmp_bitmap(n);
  const VectorRows rows{static_cast<const uint64_t*>(lhs.data), lhs.selection,
                        static_cast<const uint64_t*>(rhs.data), rhs.selection};
  const bool direct =
      cmpfill::reads_every_row_directly(lhs, valid.get()) && cmpfill::reads_every_row_directly(rhs, valid.get());
  with_compare_op(op, [&](auto tag) {
    using Op = decltype(tag);
    if (!direct) return fill_outcomes<Op>(bits.get(), valid.get(), n, rows);
    cmpfill::fill_blocks_then_rows(
        bits.get(), valid.get(), n,
        [&](size_t blocks) { return simd_int_pair(rows.l, rows.r, blocks, Op::kRel, valid.get(), bits.get()); },
        [&](uint32_t i) { return Op::test(rows.l[i], rows.r[i]); });
  });
  return cmp_bool_result(std::move(bits), std::move(valid), n);
}

}  // namespace tolvek::ops
