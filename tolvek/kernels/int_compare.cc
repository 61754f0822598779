// The fixed-width integer comparison templates and their entry points.
#include "tolvek/kernels/int_compare.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "tolvek/core/ops_table.h"
#include "tolvek/kernels/compare_fill.h"
#include "tolvek/kernels/compare_results.h"
#include "tolvek/kernels/compare_simd.h"

namespace tolvek::ops {
namespace {

using Owned = KernelBuf<uint8_t>;

// Op codes as u32: 0 EQ ... 4 LT, every other code LE.
IntRel decode_op(int op) {
  // A negative op becomes a large u32: -1 becomes 4294967295 and acts as LE.
  const uint32_t code = static_cast<uint32_t>(op);
  return code <= 4 ? static_cast<IntRel>(code) : IntRel::kLe;
}

// Applies x R y, with R picked at compile time.
template <IntRel R, class U>
inline bool rel_holds(U x, U y) {
  if constexpr (R == IntRel::kEq) return x == y;
  else if constexpr (R == IntRel::kNe) return x != y;
  else if constexpr (R == IntRel::kGt) return x > y;
  else if constexpr (R == IntRel::kGe) return x >= y;
  else if constexpr (R == IntRel::kLt) return x < y;
  else return x <= y;
}

// Calls f with the relation as a compile-time constant, so no row decodes it.
template <class F>
inline decltype(auto) with_rel(IntRel r, F&& f) {
  // Each case instantiates f separately. The default is only LE, since decode_op yields nothing
  // else.
  switch (r) {
    case IntRel::kEq: return f(std::integral_constant<IntRel, IntRel::kEq>{});
    case IntRel::kNe: return f(std::integral_constant<IntRel, IntRel::kNe>{});
    case IntRel::kGt: return f(std::integral_constant<IntRel, IntRel::kGt>{});
    case IntRel::kGe: return f(std::integral_constant<IntRel, IntRel::kGe>{});
    case IntRel::kLt: return f(std::integral_constant<IntRel, IntRel::kLt>{});
    default: return f(std::integral_constant<IntRel, IntRel::kLe>{});
  }
}

// Whether the int64 scalar is a value of T: for an unsigned T one unsigned
// comparison of its 64 bits (a negative scalar lies above every bound), for a
// signed T the sign-extension of its own low bits.
template <class T>
inline bool scalar_fits(int64_t s) {
  // For unsigned char, s 300 fails because 300 ≥ 256, and s -1 fails as 2^64 - 1.
  if constexpr (std::is_unsigned_v<T>) {
    return static_cast<uint64_t>(s) < (uint64_t{1} << (8 * sizeof(T)));
  } else {
    // For signed char, -128 fits. 200 truncates to -56, which differs from 200, so it does not
    // fit.
    return s == static_cast<int64_t>(static_cast<T>(s));
  }
}

// The answer of every row against a scalar beyond T's range: the scalar lies
// above every element (s > max) or below every element.
inline bool beyond_range_answer(IntRel r, bool scalar_above) {
  // Example on a UINT8 column: GT 300 is false on every row, and GT -1 (scalar below) is true on
  // every row.
  switch (r) {
    case IntRel::kEq: return false;
    case IntRel::kNe: return true;
    case IntRel::kGt:
    case IntRel::kGe: return !scalar_above;
    default: return scalar_above;  // LT, LE
  }
}

// Each element is widened to int64 and compared with the scalar. Rows are read in place or through
// the selection, and a SIMD pass may cover the leading whole blocks of 64 rows.
template <class T>
VecResult fixed_int_compare_scalar(const TolvekVector& v, long long scalar, int op) {
  const IntRel rel = decode_op(op);
  const T* data = static_cast<const T*>(v.data);
  const int64_t s = scalar;
  const uint32_t n = v.length;

  return with_rel(rel, [&](auto tag) -> VecResult {
    constexpr IntRel R = decltype(tag)::value;
    auto holds = [s](T x) { return rel_holds<R>(static_cast<int64_t>(x), s); };

    // When cmp_by_stored_values gives a result, it is returned as is and nothing below runs.
    if (auto by_value = cmp_by_stored_values(v, data, holds)) return std::move(*by_value);

    Owned out = cmp_bitmap(n);
    Owned validity = cmp_validity_copy(v.validity, n);
    uint8_t* bits = out.get();
    const uint8_t* q = validity.get();
    // A positive scalar out of range lies above T's maximum, and a negative one lies below its
    // minimum.
    if (!scalar_fits<T>(s)) {
      // Every row has the same answer; no value needs reading.
      const bool answer = beyond_range_answer(R, s > 0);
      // A false answer writes nothing.
      if (answer) cmpfill::fill_all_valid(bits, q, n);
    } else if ((v.flags & SEL_IDENTITY) != 0) {
      uint32_t from_byte = 0;
      const size_t blocks = n / 64;
      // The cast is exact because the scalar fits. If simd_int_rel declines, from_byte stays 0 and
      // the loop covers every row. Example: n 200 gives 3 blocks and from_byte 24, so the loop
      // covers rows 192..199.
      if (blocks > 0 && simd_int_rel(data, blocks, static_cast<T>(s), R, q, bits)) {
        from_byte = static_cast<uint32_t>(blocks * 8);
      }
      cmpfill::fill_rows(bits, q, from_byte, n, [&](uint32_t i) { return holds(data[i]); });
    } else {
      const uint32_t* sel = v.selection;
      cmpfill::fill_rows(bits, q, 0, n, [&](uint32_t i) { return holds(data[sel[i]]); });
    }
    return cmp_bool_result(std::move(out), std::move(validity), n);
  });
}

// Both columns are compared row by row in T itself, unsigned for the unsigned rows, under the
// validity of both sides.
template <class T>
VecResult fixed_int_compare_vector(const TolvekVector& a, const TolvekVector& b, int op) {
  const IntRel rel = decode_op(op);
  const uint32_t n = a.length;
  if (b.length != n) throw std::invalid_argument("fi_compare_vector: operand lengths must match");
  // q holds each row's validity from both sides combined.
  Owned q(cmp_and_validity(a.validity, b.validity, n));
  const T* x = static_cast<const T*>(a.data);
  const T* y = static_cast<const T*>(b.data);

  return with_rel(rel, [&](auto tag) -> VecResult {
    constexpr IntRel R = decltype(tag)::value;
    // With one stored value on each side, every row has the same answer.
    if (a.data_length == 1 && b.data_length == 1) {
      // The result carries its own copy of q; q goes with this scope.
      return cmp_constant_bool_result(rel_holds<R>(x[0], y[0]), q.get(), n);
    }
    Owned out = cmp_bitmap(n);
    uint8_t* bits = out.get();
    if ((a.flags & SEL_IDENTITY) != 0 && (b.flags & SEL_IDENTITY) != 0) {
      uint32_t from_byte = 0;
      const size_t blocks = n / 64;
      // As in the scalar form, a declined SIMD pass leaves from_byte 0 and the loop covers all n
      // rows.
      if (blocks > 0 && simd_int_pair(x, y, blocks, R, q.get(), bits)) {
        from_byte = static_cast<uint32_t>(blocks * 8);
      }
      cmpfill::fill_rows(bits, q.get(), from_byte, n,
                         [&](uint32_t i) { return rel_holds<R>(x[i], y[i]); });
    } else {
      const uint32_t* sa = a.selection;
      const uint32_t* sb = b.selection;
      cmpfill::fill_rows(bits, q.get(), 0, n,
                         [&](uint32_t i) { return rel_holds<R>(x[sa[i]], y[sb[i]]); });
    }
    // q moves into the result as its validity.
    return cmp_bool_result(std::move(out), std::move(q), n);
  });
}

}  // namespace

VecResult i8_compare_scalar(const TolvekVector& v, int64_t s, int op) {
  return fixed_int_compare_scalar<signed char>(v, s, op);
}
VecResult i16_compare_scalar(const TolvekVector& v, int64_t s, int op) {
  return fixed_int_compare_scalar<short>(v, s, op);
}
VecResult i32_compare_scalar(const TolvekVector& v, int64_t s, int op) {
  return fixed_int_compare_scalar<int>(v, s, op);
}
VecResult u8_compare_scalar(const TolvekVector& v, int64_t s, int op) {
  return fixed_int_compare_scalar<unsigned char>(v, s, op);
}
VecResult u16_compare_scalar(const TolvekVector& v, int64_t s, int op) {
  return fixed_int_compare_scalar<unsigned short>(v, s, op);
}
VecResult u32_compare_scalar(const TolvekVector& v, int64_t s, int op) {
  return fixed_int_compare_scalar<unsigned int>(v, s, op);
}

VecResult i8_compare_vector(const TolvekVector& a, const TolvekVector& b, int op) {
  return fixed_int_compare_vector<signed char>(a, b, op);
}
VecResult i16_compare_vector(const TolvekVector& a, const TolvekVector& b, int op) {
  return fixed_int_compare_vector<short>(a, b, op);
}
VecResult i32_compare_vector(const TolvekVector& a, const TolvekVector& b, int op) {
  return fixed_int_compare_vector<int>(a, b, op);
}
VecResult u8_compare_vector(const TolvekVector& a, const TolvekVector& b, int op) {
  return fixed_int_compare_vector<unsigned char>(a, b, op);
}
VecResult u16_compare_vector(const TolvekVector& a, const TolvekVector& b, int op) {
  return fixed_int_compare_vector<unsigned short>(a, b, op);
}
VecResult u32_compare_vector(const TolvekVector& a, const TolvekVector& b, int op) {
  return fixed_int_compare_vector<unsigned int>(a, b, op);
}

void register_int_compare_kernels(OpsTable& t) {
  struct Entry {
    uint32_t row;
    CompareScalarI64Fn scalar;
    CompareVectorFn vector;
  };
  // Each entry places both compare slots of one row.
  static constexpr Entry kEntries[] = {
      {INT8, i8_compare_scalar, i8_compare_vector},     {INT16, i16_compare_scalar, i16_compare_vector},
      {INT32, i32_compare_scalar, i32_compare_vector},  {UINT8, u8_compare_scalar, u8_compare_vector},
      {UINT16, u16_compare_scalar, u16_compare_vector}, {UINT32, u32_compare_scalar, u32_compare_vector},
  };
  for (const Entry& e : kEntries) {
    t.rows[e.row].compare_scalar_i64 = e.scalar;
    t.rows[e.row].compare_vector = e.vector;
  }
}

}  // namespace tolvek::ops
