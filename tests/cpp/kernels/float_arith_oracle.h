// The row rules of the float32 and float64 kernels, and float values that
// reach every corner: NaNs of both signs with payloads (quiet and signalling),
// infinities, both zeros, subnormals, the extremes and ordinary numbers.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "kernels/arith_slots.h"
#include "kernels/kit.h"

namespace float_oracle {

// Bits is the unsigned integer as wide as F: uint32_t for float and uint64_t for double.
template <class F>
using Bits = std::conditional_t<sizeof(F) == 4, uint32_t, uint64_t>;

// Copying bytes instead of converting keeps every bit, including a NaN's sign and payload and the
// sign of zero.
template <class F>
F from_bits(Bits<F> b) {
  F x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}
template <class F>
Bits<F> to_bits(F x) {
  Bits<F> b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// The canonical form, stated on the bits: any NaN -> the positive quiet NaN
// with only the top fraction bit, -0.0 -> +0.0.
template <class F>
F canonical(F x) {
  if (std::isnan(x)) return from_bits<F>(sizeof(F) == 4 ? Bits<F>(0x7FC00000u) : Bits<F>(0x7FF8000000000000ull));
  // -0.0 == 0 is true, so both zeros come back as +0.0.
  if (x == 0) return F(0);
  return x;
}

template <class F>
kit::ValueSource<F> values() {
  return [](kit::Rng& rng) -> F {
    using B = Bits<F>;
    // digits counts the implicit leading bit, so kFraction is the stored fraction width: 23 for
    // float, 52 for double.
    constexpr int kFraction = std::numeric_limits<F>::digits - 1;
    // For float, 2^31 - 2^23 sets bits 23 through 30 and leaves the sign and fraction bits clear.
    const B exp_all = (B{1} << (sizeof(F) * 8 - 1)) - (B{1} << kFraction);  // exponent bits all ones
    const B sign = B{1} << (sizeof(F) * 8 - 1);
    const B payload = static_cast<B>(rng()) & ((B{1} << kFraction) - 1);
    switch (rng() % 24) {
      case 0: return from_bits<F>(exp_all | (B{1} << (kFraction - 1)) | payload);              // quiet NaN
      case 1: return from_bits<F>(sign | exp_all | (B{1} << (kFraction - 1)) | payload);       // negative quiet
      // Shifting the payload right clears the top fraction bit, and OR-ing in 1 keeps the fraction
      // non-zero, so the value stays a NaN rather than an infinity.
      case 2: return from_bits<F>(exp_all | (payload >> 1) | 1);                               // signalling
      case 3: return from_bits<F>(sign | exp_all | 1);
      case 4: return std::numeric_limits<F>::infinity();
      case 5: return -std::numeric_limits<F>::infinity();
      case 6: return F(0);
      case 7: return F(-0.0);
      case 8: return from_bits<F>((payload & ((B{1} << kFraction) - 1)) | 1);                  // subnormal
      case 9: return -std::numeric_limits<F>::denorm_min();
      case 10: return std::numeric_limits<F>::max();
      case 11: return std::numeric_limits<F>::lowest();
      case 12: return std::numeric_limits<F>::min();
      case 13: return F(16777216);
      case 14: return F(1) / F(3);
      // This default takes 9 of the 24 picks, giving multiples of 1/8 from -12.5 to 12.5.
      default: return static_cast<F>(static_cast<int64_t>(rng() % 201) - 100) / F(8);
    }
  };
}

using Op = kit::ArithOp;

template <class F>
F apply(Op op, F x, F y) {
  switch (op) {
    case Op::kAdd: return x + y;
    case Op::kSub: return x - y;
    case Op::kMul: return x * y;
    case Op::kDiv: return x / y;
    case Op::kMod: return std::fmod(x, y);
  }
  return 0;
}

template <class F>
std::vector<F> binary(const TolvekVector& a, const TolvekVector& b, Op op) {
  std::vector<F> out;
  for (uint32_t i = 0; i < a.length; ++i)
    out.push_back(canonical(apply(op, kit::row_value<F>(a, i), kit::row_value<F>(b, i))));
  return out;
}

template <class F>
std::vector<F> with_scalar(const TolvekVector& v, double scalar, Op op) {
  // The scalar is narrowed to F and made canonical before use, so a -0.0 scalar acts as +0.0.
  const F s = canonical(static_cast<F>(scalar));
  std::vector<F> out;
  for (uint32_t i = 0; i < v.length; ++i) out.push_back(canonical(apply(op, kit::row_value<F>(v, i), s)));
  return out;
}

template <class F>
std::vector<F> negation(const TolvekVector& v) {
  std::vector<F> out;
  for (uint32_t i = 0; i < v.length; ++i) out.push_back(canonical(-kit::row_value<F>(v, i)));
  return out;
}

enum class Agg { kSum, kMin, kMax };

// The aggregates, as the row rules state them (rows read as data[i] under
// SEL_IDENTITY).
template <class F>
std::pair<double, uint32_t> aggregate(const TolvekVector& v, Agg agg) {
  // For min, NaN means no value yet. On an empty column, min gives the canonical NaN, max gives
  // -inf and sum gives +0.0.
  F run = agg == Agg::kMin ? std::numeric_limits<F>::quiet_NaN() : -std::numeric_limits<F>::infinity();
  double sum = 0.0;
  uint32_t count = 0;
  for (uint32_t i = 0; i < v.length; ++i) {
    if (!kit::row_valid(v, i)) continue;
    ++count;
    // Under SEL_IDENTITY the row is read straight from data[i], bypassing the selection.
    const F x = (v.flags & SEL_IDENTITY) ? static_cast<const F*>(v.data)[i] : kit::row_value<F>(v, i);
    if (agg == Agg::kSum) {
      sum += static_cast<double>(x);
    } else if (agg == Agg::kMin) {
      // Min skips NaN rows, so it is NaN only when no valid row is a number.
      if (!std::isnan(x) && (std::isnan(run) || x < run)) run = x;
    } else if (!std::isnan(run) && (std::isnan(x) || run < x)) {
      run = x;
    }
  }
  // run is widened to double before canonical, so a float NaN comes out as the double canonical
  // NaN.
  return {canonical(agg == Agg::kSum ? sum : static_cast<double>(run)), count};
}

template <class F>
std::vector<int64_t> ordinal_keys(const TolvekVector& v, uint32_t n) {
  std::vector<int64_t> out(n);
  for (uint32_t i = 0; i < n; ++i) {
    // Null rows get INT64_MIN, which sorts below every valid key.
    if (!kit::row_valid(v, i)) {
      out[i] = INT64_MIN;
      continue;
    }
    // Widening to double first gives a float32 and a float64 of equal value the same key.
    const int64_t b = static_cast<int64_t>(to_bits(static_cast<double>(kit::row_value<F>(v, i))));
    // Negative bit patterns are XOR-ed with INT64_MAX, which flips all bits but the sign, so
    // larger negatives sort lower. For example, -0.0 has bits INT64_MIN and becomes -1, while +0.0
    // stays 0.
    out[i] = b >= 0 ? b : (b ^ INT64_MAX);
  }
  return out;
}

}  // namespace float_oracle
