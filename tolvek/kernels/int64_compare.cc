// int64 comparisons with a scalar and with another vector, and the range
// predicate. Signed 64-bit throughout; a null row's outcome bit is always 0.
#include <cstring>
#include <stdexcept>

#include "tolvek/kernels/compare_results.h"
#include "tolvek/kernels/compare_simd.h"
#include "tolvek/kernels/int64_kernels.h"
#include "tolvek/kernels/int64_predicate.h"
#include "tolvek/kernels/kernel_results.h"

namespace tolvek::ops {

// Each comparison with a scalar goes through the shared predicate evaluation, which tests a
// constant once, a dictionary-like column once per physical value, and the other columns row by
// row; the predicate's second field is not read, so it is set to 0.
template <class Op>
VecResult compare_scalar_impl(const TolvekVector& v, int64_t scalar) {
  return int64_pred::evaluate(v, int64_pred::ScalarPred<Op>{scalar, 0});
}
// These explicit instantiations give other translation units, which see only the template's
// declaration in int64_kernels.h, a definition for each of the six comparison tags.
template VecResult compare_scalar_impl<CmpEq>(const TolvekVector&, int64_t);
template VecResult compare_scalar_impl<CmpNe>(const TolvekVector&, int64_t);
template VecResult compare_scalar_impl<CmpGt>(const TolvekVector&, int64_t);
template VecResult compare_scalar_impl<CmpGe>(const TolvekVector&, int64_t);
template VecResult compare_scalar_impl<CmpLt>(const TolvekVector&, int64_t);
template VecResult compare_scalar_impl<CmpLe>(const TolvekVector&, int64_t);

VecResult i64_compare_scalar(const TolvekVector& v, int64_t scalar, int op) {
  return with_compare_op(op, [&](auto tag) { return compare_scalar_impl<decltype(tag)>(v, scalar); });
}

// Each inclusivity pair picks its own RangePred instantiation, so the bound tests are fixed at
// compile time; for example lo 3 exclusive and hi 7 inclusive take RangePred<false, true>, which
// passes 4 through 7.
VecResult i64_between(const TolvekVector& v, int64_t lo, int64_t hi, bool lo_inclusive, bool hi_inclusive) {
  using int64_pred::RangePred;
  if (lo_inclusive && hi_inclusive) return int64_pred::evaluate(v, RangePred<true, true>{lo, hi});
  if (lo_inclusive) return int64_pred::evaluate(v, RangePred<true, false>{lo, hi});
  if (hi_inclusive) return int64_pred::evaluate(v, RangePred<false, true>{lo, hi});
  return int64_pred::evaluate(v, RangePred<false, false>{lo, hi});
}

// ---------------------------------------------------------------- vector against vector

void cmp_dict_cross_scatter(const uint8_t* table, uint32_t stride, const uint32_t* left_codes,
                            const uint32_t* right_codes, const uint8_t* validity, uint8_t* out, uint32_t n) {
  // The table is row-major with stride columns, so left code x and right code y read table[x *
  // stride + y]; each left code must be below the table's row count and each right code below
  // stride.
  auto entry = [&](uint32_t i) -> uint32_t { return table[left_codes[i] * stride + right_codes[i]]; };
  // Whole groups of eight rows are packed into a byte with bit k from row base + k, and the
  // validity byte is ANDed in, so null rows give 0.
  const uint32_t groups = n / 8;
  for (uint32_t g = 0; g < groups; ++g) {
    const uint32_t base = g * 8;
    uint32_t byte = 0;
    for (uint32_t k = 0; k < 8; ++k) byte |= entry(base + k) << k;
    if (validity != nullptr) byte &= validity[g];
    out[g] = static_cast<uint8_t>(byte);
  }
  // The tail rows only ever set bits, so out's last partial byte must start at zero.
  for (uint32_t i = groups * 8; i < n; ++i) {
    if ((validity == nullptr || bit_at(validity, i)) && entry(i) != 0) set_bit(out, i);
  }
}

namespace {

// Outcome bytes of rows 8g .. 8g + 7 for groups g0 .. g1 - 1, both sides read
// directly (kIdentity) or through their selections.
template <class Op, bool kIdentity>
void pair_bytes_portable(const TolvekVector& a, const TolvekVector& b, uint8_t* out, uint32_t g0, uint32_t g1,
                         const uint8_t* mask) {
  const int64_t* ad = static_cast<const int64_t*>(a.data);
  const int64_t* bd = static_cast<const int64_t*>(b.data);
  const uint32_t* as = a.selection;
  const uint32_t* bs = b.selection;
  for (uint32_t g = g0; g < g1; ++g) {
    const uint32_t base = g * 8;
    uint32_t byte = 0;
    for (uint32_t k = 0; k < 8; ++k) {
      const uint32_t i = base + k;
      const int64_t l = kIdentity ? ad[i] : ad[as[i]];
      const int64_t r = kIdentity ? bd[i] : bd[bs[i]];
      byte |= static_cast<uint32_t>(Op::test(l, r)) << k;
    }
    if (mask != nullptr) byte &= mask[g];
    out[g] = static_cast<uint8_t>(byte);
  }
}

template <class Op>
VecResult compare_vectors(const TolvekVector& a, const TolvekVector& b) {
  const uint32_t n = a.length;
  const uint32_t L = a.data_length, R = b.data_length;
  const int64_t* ad = static_cast<const int64_t*>(a.data);
  const int64_t* bd = static_cast<const int64_t*>(b.data);
  // When both sides hold a single value, one test decides every row, and only the AND of the two
  // validities varies.
  if (L == 1 && R == 1) {
    KernelBuf<uint8_t> valid(cmp_and_validity(a.validity, b.validity, n));
    return cmp_constant_bool_result(Op::test(ad[0], bd[0]), valid.get(), n);
  }
  // A constant side without nulls becomes a scalar comparison; on the left, the mirrored operator
  // keeps the scalar on the right, so 5 < v is evaluated as v > 5.
  if (R == 1 && b.validity == nullptr) return compare_scalar_impl<Op>(a, bd[0]);
  if (L == 1 && a.validity == nullptr) return compare_scalar_impl<typename CmpMirror<Op>::type>(b, ad[0]);

  // When both sides have between 2 and n - 1 physical values and L * R <= n, every pair is tested
  // once into a table and each row becomes a lookup by its selection codes; for example L = 4, R =
  // 8, n = 100 costs 32 tests instead of 100. The product is taken in 64 bits.
  if (L >= 2 && L < n && R >= 2 && R < n && static_cast<uint64_t>(L) * R <= n) {
    KernelBuf<uint8_t> table = kernel_buf<uint8_t>(static_cast<uint64_t>(L) * R);
    for (uint32_t x = 0; x < L; ++x) {
      uint8_t* row = table.get() + static_cast<uint64_t>(x) * R;
      for (uint32_t y = 0; y < R; ++y) row[y] = static_cast<uint8_t>(Op::test(ad[x], bd[y]));
    }
    KernelBuf<uint8_t> valid(cmp_and_validity(a.validity, b.validity, n));
    KernelBuf<uint8_t> bits = cmp_bitmap(n);
    cmp_dict_cross_scatter(table.get(), R, a.selection, b.selection, valid.get(), bits.get(), n);
    return cmp_bool_result(std::move(bits), std::move(valid), n);
  }

  KernelBuf<uint8_t> valid(cmp_and_validity(a.validity, b.validity, n));
  KernelBuf<uint8_t> bits = cmp_bitmap(n);
  const uint32_t groups = n / 8;
  const bool identity = (a.flags & SEL_IDENTITY) && (b.flags & SEL_IDENTITY);
  uint8_t* out = bits.get();
  if (identity) {
    // Whole 64-row blocks in the vectorised steps, the other groups here.
    uint32_t from_group = 0;
    // Each 64-row block fills eight outcome bytes. When simd_int_pair returns false, from_group
    // stays 0 and the portable loop fills every whole group.
    const size_t blocks = n / 64;
    if (blocks > 0 && simd_int_pair(ad, bd, blocks, Op::kRel, valid.get(), out)) {
      from_group = static_cast<uint32_t>(blocks * 8);
    }
    pair_bytes_portable<Op, true>(a, b, out, from_group, groups, valid.get());
  } else {
    pair_bytes_portable<Op, false>(a, b, out, 0, groups, valid.get());
  }
  for (uint32_t i = groups * 8; i < n; ++i) {
    // A null valid buffer means no row is null, so every tail row is tested.
    if (valid && !bit_at(valid.get(), i)) continue;
    const int64_t l = identity ? ad[i] : ad[a.selection[i]];
    const int64_t r = identity ? bd[i] : bd[b.selection[i]];
    if (Op::test(l, r)) set_bit(out, i);
  }
  return cmp_bool_result(std::move(bits), std::move(valid), n);
}

}  // namespace

VecResult i64_compare_vector(const TolvekVector& a, const TolvekVector& b, int op) {
  // The lengths are checked before the operator tag is chosen, so a mismatch throws before
  // anything is allocated.
  if (a.length != b.length) throw std::invalid_argument("compare_vector: operand lengths must match");
  return with_compare_op(op, [&](auto tag) { return compare_vectors<decltype(tag)>(a, b); });
}

}  // namespace tolvek::ops
