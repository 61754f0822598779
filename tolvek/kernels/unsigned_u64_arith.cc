// Checked uint64 arithmetic. There is no wider type to widen into, so every
// value is computed modulo 2^64 while a sticky flag notes any value whose exact
// result does not exist; only when the flag is set are the rows scanned for the
// first failing row that is valid on every side. A constant operand (one value,
// no validity) or a scalar is applied to the other side's physical values, so
// a dictionary keeps its shape and costs one operation per distinct value.
// Divisions test the divisor before dividing, on every computed value: x86
// traps on a zero divisor.
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "tolvek/kernels/arith_failure.h"
#include "tolvek/kernels/compare_results.h"
#include "tolvek/kernels/kernel_results.h"
#include "tolvek/kernels/unsigned_kernels.h"

namespace tolvek::ops {

// ---------------------------------------------------------------- support

template <class Tag>
void u64c_throw(void* values, unsigned long bits) {
  tolvek_free(values);
  const std::string w = "UINT" + std::to_string(bits);
  if constexpr (std::is_same_v<Tag, U64OvfAdd>) {
    throw std::overflow_error(arith_overflow_message(w, "addition", true));
  } else if constexpr (std::is_same_v<Tag, U64OvfSub>) {
    throw std::overflow_error(arith_overflow_message(w, "subtraction", true));
  } else if constexpr (std::is_same_v<Tag, U64OvfMul>) {
    throw std::overflow_error(arith_overflow_message(w, "multiplication", true));
  } else if constexpr (std::is_same_v<Tag, U64OvfDiv>) {
    throw std::domain_error(arith_zero_divisor_message(w, "division"));
  } else {
    static_assert(std::is_same_v<Tag, U64OvfMod>);
    throw std::domain_error(arith_zero_divisor_message(w, "modulo"));
  }
}

template void u64c_throw<U64OvfAdd>(void*, unsigned long);
template void u64c_throw<U64OvfSub>(void*, unsigned long);
template void u64c_throw<U64OvfMul>(void*, unsigned long);
template void u64c_throw<U64OvfDiv>(void*, unsigned long);
template void u64c_throw<U64OvfMod>(void*, unsigned long);

// The int64 family's shaped result already keeps S's selection kind and
// validity and only the flags that survive arithmetic; the values are the
// same eight bytes per physical value.
VecResult u64a_make_shaped_result(uint64_t* values, const TolvekVector& S) {
  VecResult r = make_shaped_result(reinterpret_cast<int64_t*>(values), S);
  r.type = UINT64;
  return r;
}

uint8_t* u64a_combine_validity(const uint8_t* a, const uint8_t* b, uint32_t n) {
  return combine_validity(a, b, n);
}

uint8_t* u64c_and_validity(const uint8_t* a, const uint8_t* b, uint32_t n) {
  // One bitmap (or none): its masked copy, kept even when every row is valid.
  if (a == nullptr || b == nullptr) return cmp_validity_copy(a != nullptr ? a : b, n).release();
  KernelBuf<uint8_t> out = cmp_bitmap(n);
  const uint64_t bytes = bitmap_bytes(n);
  for (uint64_t k = 0; k < bytes; ++k) out[k] = static_cast<uint8_t>(a[k] & b[k]);
  if (bytes > 0) out[bytes - 1] &= tail_mask(n);
  if (bitmap_all_rows_set(out.get(), n)) return nullptr;
  return out.release();
}

namespace {

// ---------------------------------------------------------------- operations

// apply(x, y, fail): the stored value of x OP y; fail is set when the exact
// result does not exist.
struct AddOp {
  using Tag = U64OvfAdd;
  static constexpr const char* kMismatch = "u64_add: length mismatch";
  static uint64_t apply(uint64_t x, uint64_t y, bool& fail) {
    uint64_t r;
    fail = __builtin_add_overflow(x, y, &r);
    return r;
  }
};
struct SubOp {
  using Tag = U64OvfSub;
  static constexpr const char* kMismatch = "u64_sub: length mismatch";
  static uint64_t apply(uint64_t x, uint64_t y, bool& fail) {
    fail = x < y;
    return x - y;
  }
};
struct MulOp {
  using Tag = U64OvfMul;
  static constexpr const char* kMismatch = "u64_mul: length mismatch";
  static uint64_t apply(uint64_t x, uint64_t y, bool& fail) {
    uint64_t r;
    fail = __builtin_mul_overflow(x, y, &r);
    return r;
  }
};
struct DivOp {
  using Tag = U64OvfDiv;
  static constexpr const char* kMismatch = "u64_div: length mismatch";
  static uint64_t apply(uint64_t x, uint64_t y, bool& fail) {
    fail = y == 0;
    return y == 0 ? 0 : x / y;
  }
};
struct ModOp {
  using Tag = U64OvfMod;
  static constexpr const char* kMismatch = "u64_mod: length mismatch";
  static uint64_t apply(uint64_t x, uint64_t y, bool& fail) {
    fail = y == 0;
    return y == 0 ? 0 : x % y;
  }
};

template <class Op>
constexpr bool divides() {
  return std::is_same_v<Op, DivOp> || std::is_same_v<Op, ModOp>;
}

inline bool row_valid(const uint8_t* validity, uint32_t i) {
  return validity == nullptr || ((validity[i >> 3] >> (i & 7)) & 1) != 0;
}

// out[j] = in[j] OP c (or c OP in[j] when kConstLeft); returns whether any
// value failed.
template <class Op, bool kConstLeft>
bool values_with_constant(const uint64_t* in, uint64_t count, uint64_t c, uint64_t* out) {
  bool any = false;
  if constexpr (!kConstLeft && divides<Op>()) {
    // A divisor that is not 0 cannot fail; the compiler hoists the test.
    if (c != 0) {
      for (uint64_t j = 0; j < count; ++j) out[j] = std::is_same_v<Op, DivOp> ? in[j] / c : in[j] % c;
      return false;
    }
  }
  for (uint64_t j = 0; j < count; ++j) {
    bool f;
    out[j] = kConstLeft ? Op::apply(c, in[j], f) : Op::apply(in[j], c, f);
    any |= f;
  }
  return any;
}

template <class Op>
VecResult binary(const TolvekVector& a, const TolvekVector& b) {
  if (a.length != b.length) throw std::invalid_argument(Op::kMismatch);
  const uint32_t n = a.length;
  // A side is a constant only without a bitmap: a constant with nulls varies
  // per row in its validity.
  const bool b_const = b.data_length == 1 && b.validity == nullptr;
  const bool a_const = !b_const && a.data_length == 1 && a.validity == nullptr;
  const uint64_t* ad = static_cast<const uint64_t*>(a.data);
  const uint64_t* bd = static_cast<const uint64_t*>(b.data);
  const bool zero_divisor = divides<Op>() && b_const && bd[0] == 0;
  if ((b_const || a_const) && !zero_divisor) {
    const TolvekVector& side = b_const ? a : b;
    const uint64_t c = b_const ? bd[0] : ad[0];
    const uint64_t count = side.data_length;
    KernelBuf<uint64_t> values = kernel_buf<uint64_t>(count == 0 ? 1 : count);
    if (count == 0) values[0] = 0;
    const uint64_t* in = static_cast<const uint64_t*>(side.data);
    const bool failed = b_const ? values_with_constant<Op, false>(in, count, c, values.get())
                                : values_with_constant<Op, true>(in, count, c, values.get());
    if (!failed) return u64a_make_shaped_result(values.release(), side);
    // Some physical value failed: the row walk below finds out whether a
    // valid row uses it.
  }

  KernelBuf<uint64_t> out = kernel_buf<uint64_t>(n == 0 ? 1 : n);
  if (n == 0) out[0] = 0;
  const uint32_t* as = a.selection;
  const uint32_t* bs = b.selection;
  bool failed = false;
  if ((a.flags & SEL_IDENTITY) && (b.flags & SEL_IDENTITY)) {
    for (uint32_t i = 0; i < n; ++i) {
      bool f;
      out[i] = Op::apply(ad[i], bd[i], f);
      failed |= f;
    }
  } else {
    for (uint32_t i = 0; i < n; ++i) {
      bool f;
      out[i] = Op::apply(ad[as[i]], bd[bs[i]], f);
      failed |= f;
    }
  }
  if (failed) {
    for (uint32_t i = 0; i < n; ++i) {
      if (!row_valid(a.validity, i) || !row_valid(b.validity, i)) continue;
      bool f;
      (void)Op::apply(ad[as[i]], bd[bs[i]], f);
      if (f) u64c_throw<typename Op::Tag>(out.release(), 64);
    }
  }
  uint8_t* validity = u64a_combine_validity(a.validity, b.validity, n);
  return dense_result(out.release(), validity, n, UINT64);
}

template <class Op>
VecResult with_scalar(const TolvekVector& v, int64_t scalar) {
  const uint64_t s = static_cast<uint64_t>(scalar);
  const uint64_t count = v.data_length;
  KernelBuf<uint64_t> values = kernel_buf<uint64_t>(count == 0 ? 1 : count);
  if (count == 0) values[0] = 0;
  const uint64_t* d = static_cast<const uint64_t*>(v.data);
  if constexpr (divides<Op>()) {
    if (s == 0) {
      std::memset(values.get(), 0, (count == 0 ? 1 : count) * sizeof(uint64_t));
      bool any_valid = false;
      if (count > 0) {
        for (uint32_t i = 0; i < v.length && !any_valid; ++i) any_valid = row_valid(v.validity, i);
      }
      if (any_valid) u64c_throw<typename Op::Tag>(values.release(), 64);
      return u64a_make_shaped_result(values.release(), v);
    }
  }
  const bool failed = values_with_constant<Op, false>(d, count, s, values.get());
  if (failed) {
    for (uint32_t i = 0; i < v.length; ++i) {
      if (!row_valid(v.validity, i)) continue;
      bool f;
      (void)Op::apply(d[v.selection[i]], s, f);
      if (f) u64c_throw<typename Op::Tag>(values.release(), 64);
    }
  }
  return u64a_make_shaped_result(values.release(), v);
}

}  // namespace

VecResult u64_add(const TolvekVector& a, const TolvekVector& b) { return binary<AddOp>(a, b); }
VecResult u64_sub(const TolvekVector& a, const TolvekVector& b) { return binary<SubOp>(a, b); }
VecResult u64_mul(const TolvekVector& a, const TolvekVector& b) { return binary<MulOp>(a, b); }
VecResult u64_div(const TolvekVector& a, const TolvekVector& b) { return binary<DivOp>(a, b); }
VecResult u64_mod(const TolvekVector& a, const TolvekVector& b) { return binary<ModOp>(a, b); }

VecResult u64_add_scalar(const TolvekVector& v, int64_t s) { return with_scalar<AddOp>(v, s); }
VecResult u64_sub_scalar(const TolvekVector& v, int64_t s) { return with_scalar<SubOp>(v, s); }
VecResult u64_mul_scalar(const TolvekVector& v, int64_t s) { return with_scalar<MulOp>(v, s); }
VecResult u64_div_scalar(const TolvekVector& v, int64_t s) { return with_scalar<DivOp>(v, s); }
VecResult u64_mod_scalar(const TolvekVector& v, int64_t s) { return with_scalar<ModOp>(v, s); }

}  // namespace tolvek::ops
