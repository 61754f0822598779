// The floating-point comparison templates and their entry points.
#include "tolvek/kernels/float_compare.h"

#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "tolvek/core/ops_table.h"
#include "tolvek/kernels/compare_fill.h"
#include "tolvek/kernels/compare_results.h"
#include "tolvek/kernels/compare_simd.h"
#include "tolvek/kernels/float_compare_order.h"

namespace tolvek::ops {
namespace {

using Owned = KernelBuf<uint8_t>;

// Answers tag P for every row against one scalar. It takes the first of these that applies: a
// fixed answer for a NaN scalar, the stored-value shortcut, whole 64-row blocks through the
// vectorised steps, then a row-by-row fill.
template <class T, class P>
VecResult fp_compare_scalar_impl(const TolvekVector& v, T scalar) {
  const T* data = static_cast<const T*>(v.data);
  const uint32_t n = v.length;
  const bool scalar_nan = fp_is_nan(scalar);

  // Against a NaN, GT holds for no row and LE for every row: the answer is
  // known without reading any element, not even the one of a constant.
  constexpr bool kShortcut = std::is_same_v<P, FpCmpGt> || std::is_same_v<P, FpCmpLe>;
  // kShortcut is fixed at compile time, so for the other four tags this branch drops out. A NaN
  // scalar then takes the ordinary paths, where EQ and GE keep exactly the NaN rows.
  if (kShortcut && scalar_nan) {
    constexpr bool kAnswer = std::is_same_v<P, FpCmpLe>;
    if (v.data_length == 1) return cmp_constant_bool_result(kAnswer, v.validity, n);
    // With fewer stored values than rows, one answer byte is made per stored value, all equal
    // here, and the dictionary builder maps the rows onto them.
    if (v.data_length != 0 && v.data_length < n) {
      Owned bytes = kernel_buf<uint8_t>(v.data_length);
      std::memset(bytes.get(), kAnswer ? 1 : 0, v.data_length);
      return cmp_dict_bool_result(bytes.get(), v);
    }
    // Every other shape gets a full bitmap with the copied validity. For GT nothing is written
    // into it; for LE, fill_all_valid sets the rows the validity marks.
    Owned out = cmp_bitmap(n);
    Owned validity = cmp_validity_copy(v.validity, n);
    if (kAnswer) cmpfill::fill_all_valid(out.get(), validity.get(), n);
    return cmp_bool_result(std::move(out), std::move(validity), n);
  }

  auto holds = [scalar](T x) { return P::holds(x, scalar); };
  // When cmp_by_stored_values yields a result, that answer stands and no bitmap is built here;
  // otherwise every row is compared below.
  if (auto by_value = cmp_by_stored_values(v, data, holds)) return std::move(*by_value);

  Owned out = cmp_bitmap(n);
  Owned validity = cmp_validity_copy(v.validity, n);
  uint8_t* bits = out.get();
  const uint8_t* q = validity.get();
  if ((v.flags & SEL_IDENTITY) != 0) {
    uint32_t from_byte = 0;
    const size_t blocks = n / 64;
    bool never = false;
    const FpSide side = fp_scalar_side<P>(scalar_nan, &never);
    // simd_fp covers only whole 64-row blocks, eight bitmap bytes each, and its second side is
    // kTrue, so `side` alone decides. When it declines, from_byte stays 0 and fill_rows does every
    // row. With n = 150, blocks is 2, from_byte is 16, and rows 128 to 149 go through holds.
    if (blocks > 0 && simd_fp(data, blocks, side, scalar, FpSide::kTrue, T{}, q, bits)) {
      from_byte = static_cast<uint32_t>(blocks * 8);
    }
    cmpfill::fill_rows(bits, q, from_byte, n, [&](uint32_t i) { return holds(data[i]); });
  } else {
    // Without the identity flag, row i reads the element the selection names, so no block step is
    // tried.
    const uint32_t* sel = v.selection;
    cmpfill::fill_rows(bits, q, 0, n, [&](uint32_t i) { return holds(data[sel[i]]); });
  }
  return cmp_bool_result(std::move(out), std::move(validity), n);
}

// Switching once per call turns the run-time tag into a compile-time predicate for the inner
// loops; the default arm is kLe.
template <class T>
VecResult fp_compare_scalar_by_tag(FpTag tag, const TolvekVector& v, T scalar) {
  switch (tag) {
    case FpTag::kEq: return fp_compare_scalar_impl<T, FpCmpEq>(v, scalar);
    case FpTag::kNe: return fp_compare_scalar_impl<T, FpCmpNe>(v, scalar);
    case FpTag::kGt: return fp_compare_scalar_impl<T, FpCmpGt>(v, scalar);
    case FpTag::kLt: return fp_compare_scalar_impl<T, FpCmpLt>(v, scalar);
    case FpTag::kGe: return fp_compare_scalar_impl<T, FpCmpGe>(v, scalar);
    default: return fp_compare_scalar_impl<T, FpCmpLe>(v, scalar);
  }
}

// Writes tag P's answer bits for two columns of equal length. rel must name the same relation as
// P, because the block path uses rel and the row path uses P.
template <class T, class P>
void fp_fill_pairs(uint8_t* bits, const uint8_t* q, const TolvekVector& a, const TolvekVector& b, IntRel rel) {
  const T* x = static_cast<const T*>(a.data);
  const T* y = static_cast<const T*>(b.data);
  const uint32_t n = a.length;
  if (cmpfill::reads_shared_identity(a) && cmpfill::reads_shared_identity(b)) {
    // Both read through the shared identity: row i is element i on each side.
    uint32_t from_byte = 0;
    const size_t blocks = n / 64;
    if (blocks > 0 && simd_fp_pair(x, y, blocks, rel, q, bits)) from_byte = static_cast<uint32_t>(blocks * 8);
    cmpfill::fill_rows(bits, q, from_byte, n, [&](uint32_t i) { return P::holds(x[i], y[i]); });
    return;
  }
  const uint32_t* sa = a.selection;
  const uint32_t* sb = b.selection;
  cmpfill::fill_rows(bits, q, 0, n, [&](uint32_t i) { return P::holds(x[sa[i]], y[sb[i]]); });
}

template <class T>
VecResult float_compare_vector(const TolvekVector& a, const TolvekVector& b, int op) {
  const uint32_t n = a.length;
  if (b.length != n) throw std::invalid_argument("fp_compare_vector: operand lengths must match");
  // A constant without validity is a scalar: its element goes over as stored.
  if (b.data_length == 1 && b.validity == nullptr) {
    return fp_compare_scalar_by_tag<T>(fp_direct_tag(op), a, static_cast<const T*>(b.data)[0]);
  }
  // With the constant on the left, the column becomes the left operand and the tag is mirrored.
  // For example, op 2 (GT) asks 5 > b[i], which is answered as b[i] < 5 with kLt.
  if (a.data_length == 1 && a.validity == nullptr) {
    return fp_compare_scalar_by_tag<T>(fp_mirrored_tag(op), b, static_cast<const T*>(a.data)[0]);
  }
  // A row is valid only where both sides are valid, and this combined validity is what the result
  // carries.
  Owned q(cmp_and_validity(a.validity, b.validity, n));
  Owned out = cmp_bitmap(n);
  switch (fp_direct_tag(op)) {
    case FpTag::kEq: fp_fill_pairs<T, FpCmpEq>(out.get(), q.get(), a, b, IntRel::kEq); break;
    case FpTag::kNe: fp_fill_pairs<T, FpCmpNe>(out.get(), q.get(), a, b, IntRel::kNe); break;
    case FpTag::kGt: fp_fill_pairs<T, FpCmpGt>(out.get(), q.get(), a, b, IntRel::kGt); break;
    case FpTag::kLt: fp_fill_pairs<T, FpCmpLt>(out.get(), q.get(), a, b, IntRel::kLt); break;
    case FpTag::kGe: fp_fill_pairs<T, FpCmpGe>(out.get(), q.get(), a, b, IntRel::kGe); break;
    default: fp_fill_pairs<T, FpCmpLe>(out.get(), q.get(), a, b, IntRel::kLe); break;
  }
  return cmp_bool_result(std::move(out), std::move(q), n);
}

// The canonical form of a scalar: one quiet NaN, and +0 for -0.
float canonical(float x) {
  // A NaN of any sign or payload takes the quiet NaN bits. Because -0.0f == 0.0f holds, the
  // assignment rewrites -0 as +0 and leaves +0 as it was.
  if (fp_is_nan(x)) {
    const uint32_t bits = 0x7FC00000u;
    std::memcpy(&x, &bits, 4);
  } else if (x == 0.0f) {
    x = 0.0f;
  }
  return x;
}
double canonical(double x) {
  if (fp_is_nan(x)) {
    const uint64_t bits = 0x7FF8000000000000ULL;
    std::memcpy(&x, &bits, 8);
  } else if (x == 0.0) {
    x = 0.0;
  }
  return x;
}

}  // namespace

// A NaN double stays NaN through the cast and is canonicalised after it, so the NaN shortcut still
// sees it.
VecResult f32_compare_scalar(const TolvekVector& v, double scalar, int op) {
  // Narrowed first: float32 rows compare in single precision.
  return fp_compare_scalar_by_tag<float>(fp_direct_tag(op), v, canonical(static_cast<float>(scalar)));
}
VecResult f64_compare_scalar(const TolvekVector& v, double scalar, int op) {
  return fp_compare_scalar_by_tag<double>(fp_direct_tag(op), v, canonical(scalar));
}
VecResult f32_compare_vector(const TolvekVector& a, const TolvekVector& b, int op) {
  return float_compare_vector<float>(a, b, op);
}
VecResult f64_compare_vector(const TolvekVector& a, const TolvekVector& b, int op) {
  return float_compare_vector<double>(a, b, op);
}

// Only these two slots of the two float rows are written here.
void register_float_compare_kernels(OpsTable& t) {
  t.rows[FLOAT32].compare_scalar_f64 = f32_compare_scalar;
  t.rows[FLOAT32].compare_vector = f32_compare_vector;
  t.rows[FLOAT64].compare_scalar_f64 = f64_compare_scalar;
  t.rows[FLOAT64].compare_vector = f64_compare_vector;
}

}  // namespace tolvek::ops
