// The row rules of the narrow integer kernels (and the result validity forms
// the narrow, float and bitwise families share), written plainly: every value
// in 128-bit arithmetic, every row through kit::row_value.
#pragma once
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kernels/arith_slots.h"
#include "kernels/kit.h"

namespace narrow_oracle {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- validity forms

inline size_t bitmap_bytes(uint32_t n) { return (static_cast<size_t>(n) + 7) / 8; }

// One operand: null without a bitmap, else its first ceil(n / 8) bytes unchanged.
inline std::optional<Bytes> copied(const TolvekVector& v) {
  if (v.validity == nullptr) return std::nullopt;
  return Bytes(v.validity, v.validity + bitmap_bytes(v.length));
}

// Two operands: the copy of the one present or the AND of both. The arithmetic
// kernels drop it when n is 0 or when it marks exactly the n rows valid; the
// bitwise kernels keep it.
inline std::optional<Bytes> combined(const TolvekVector& a, const TolvekVector& b, bool drop_when_all_valid) {
  if (a.validity == nullptr && b.validity == nullptr) return std::nullopt;
  const uint32_t n = a.length;
  Bytes out(bitmap_bytes(n));
  for (size_t j = 0; j < out.size(); ++j) {
    const uint8_t x = a.validity ? a.validity[j] : 0xFF, y = b.validity ? b.validity[j] : 0xFF;
    out[j] = static_cast<uint8_t>(x & y);
  }
  if (!drop_when_all_valid) return out;
  if (n == 0) return std::nullopt;
  bool all = true;
  for (size_t j = 0; j < n / 8; ++j) all = all && out[j] == 0xFF;
  if (n % 8 != 0) all = all && out[n / 8] == static_cast<uint8_t>((1u << (n % 8)) - 1);
  if (all) return std::nullopt;
  return out;
}

inline bool valid_both(const TolvekVector& a, const TolvekVector& b, uint32_t i) {
  return kit::row_valid(a, i) && kit::row_valid(b, i);
}

// A dense result against its expected values (null rows' stored values
// included) and validity, byte for byte. The cheap comparison runs first; the
// kit's check, which prints both sides, only when something differs.
template <class W>
void expect_dense(const VecResult& r, const std::vector<W>& values, const std::optional<Bytes>& validity,
                  uint32_t type) {
  const uint32_t n = static_cast<uint32_t>(values.size());
  bool same = r.type == type && r.length == n && r.data_length == n && r.owns_selection == 0 &&
              r.flags == (SEL_IDENTITY | SEL_PERMUTATION) && r.data != nullptr && r.selection != nullptr &&
              (n == 0 || std::memcmp(r.data, values.data(), n * sizeof(W)) == 0) &&
              (validity.has_value() == (r.validity != nullptr)) &&
              (!validity || validity->empty() || std::memcmp(r.validity, validity->data(), validity->size()) == 0);
  const VecResult fresh{};
  same = same && r.reserved_a == fresh.reserved_a && r.reserved_b == fresh.reserved_b &&
         r.reserved_c == fresh.reserved_c && r.reserved_d == fresh.reserved_d;
  for (uint32_t i = 0; same && i < n; ++i) same = r.selection[i] == i;
  if (!same) kit::expect_dense_bytes(r, values, validity ? &*validity : nullptr, type);
}

// ---------------------------------------------------------------- integer arithmetic

using Op = kit::ArithOp;

inline const char* op_word(Op op) {
  switch (op) {
    case Op::kAdd: return "addition";
    case Op::kSub: return "subtraction";
    case Op::kMul: return "multiplication";
    case Op::kDiv: return "division";
    case Op::kMod: return "modulo";
  }
  return "?";
}

// What a kernel call must do: either fail with this exception kind and
// message, or give these values.
template <class W>
struct Outcome {
  enum class Kind { kValues, kOverflow, kZeroDivisor } kind = Kind::kValues;
  std::string message;
  std::vector<W> values;
};

template <class W>
std::string width_word() {
  return "INT" + std::to_string(sizeof(W) * 8);
}
template <class W>
std::string overflow_message(Op op) {
  return width_word<W>() + " " + op_word(op) + " overflow: exact integer result exceeds " + width_word<W>() +
         " \xE2\x80\x94 fail loud, never a wrapped answer";
}
template <class W>
std::string zero_divisor_message(Op op) {
  return width_word<W>() + " " + op_word(op) + " by zero: the divisor is 0 \xE2\x80\x94 fail loud, never a silent 0";
}

// x OP y, exact; division truncates toward zero, the remainder takes the
// dividend's sign; a zero divisor gives 0.
inline __int128 exact(Op op, __int128 x, __int128 y) {
  switch (op) {
    case Op::kAdd: return x + y;
    case Op::kSub: return x - y;
    case Op::kMul: return x * y;
    case Op::kDiv: return y == 0 ? 0 : x / y;
    case Op::kMod: return y == 0 ? 0 : x % y;
  }
  return 0;
}

// The value modulo 2^width read as a signed W (what a failing null row keeps).
template <class W>
W reduced(__int128 r) {
  return static_cast<W>(static_cast<std::make_unsigned_t<W>>(static_cast<unsigned __int128>(r)));
}
template <class W>
bool fits(__int128 r) {
  return r >= std::numeric_limits<W>::min() && r <= std::numeric_limits<W>::max();
}

// Two columns of element T into the wider W.
template <class T, class W>
Outcome<W> binary(const TolvekVector& a, const TolvekVector& b, Op op) {
  Outcome<W> o;
  for (uint32_t i = 0; i < a.length; ++i) {
    const __int128 x = kit::row_value<T>(a, i), y = kit::row_value<T>(b, i);
    if ((op == Op::kDiv || op == Op::kMod) && y == 0 && valid_both(a, b, i) &&
        o.kind == Outcome<W>::Kind::kValues) {
      o.kind = Outcome<W>::Kind::kZeroDivisor;
      o.message = zero_divisor_message<W>(op);
    }
    o.values.push_back(reduced<W>(exact(op, x, y)));
  }
  return o;
}

// A column of T with the int64 scalar on the right.
template <class T, class W>
Outcome<W> with_scalar(const TolvekVector& v, int64_t s, Op op) {
  Outcome<W> o;
  const uint32_t n = v.length;
  if ((op == Op::kDiv || op == Op::kMod) && s == 0) {
    for (uint32_t i = 0; i < n; ++i)
      if (kit::row_valid(v, i)) {
        o.kind = Outcome<W>::Kind::kZeroDivisor;
        o.message = zero_divisor_message<W>(op);
        break;
      }
  }
  for (uint32_t i = 0; i < n; ++i) {
    const __int128 x = kit::row_value<T>(v, i);
    const __int128 r = exact(op, x, s);
    // The 64-bit step of the row rule: a product or sum that leaves int64 is
    // out of range too, and its stored value is the 64-bit wrap reduced.
    if (!fits<W>(r) && kit::row_valid(v, i) && o.kind == Outcome<W>::Kind::kValues) {
      o.kind = Outcome<W>::Kind::kOverflow;
      o.message = overflow_message<W>(op);
    }
    o.values.push_back(reduced<W>(r));
  }
  return o;
}

// ---------------------------------------------------------------- aggregates and keys

enum class Agg { kSum, kMin, kMax };

template <class T>
std::pair<int64_t, uint32_t> aggregate(const TolvekVector& v, Agg agg) {
  int64_t acc = agg == Agg::kSum ? 0 : agg == Agg::kMin ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  uint32_t count = 0;
  for (uint32_t i = 0; i < v.length; ++i) {
    if (!kit::row_valid(v, i)) continue;
    ++count;
    // Rows read as the aggregates read them: data[i] under SEL_IDENTITY.
    const T x = (v.flags & SEL_IDENTITY) ? static_cast<const T*>(v.data)[i] : kit::row_value<T>(v, i);
    if (agg == Agg::kSum) acc += x;
    else if (agg == Agg::kMin) acc = std::min<int64_t>(acc, x);
    else acc = std::max<int64_t>(acc, x);
  }
  return {acc, count};
}

template <class T>
std::vector<int64_t> ordinal_keys(const TolvekVector& v, uint32_t n) {
  std::vector<int64_t> out(n);
  for (uint32_t i = 0; i < n; ++i) out[i] = kit::row_valid(v, i) ? int64_t{kit::row_value<T>(v, i)} : INT64_MIN;
  return out;
}

// ---------------------------------------------------------------- second operands

// The partner of a case in a two-operand table: the same length, another
// shape, validity and seed, so every pairing of paths turns up.
inline kit::Case partner(const kit::Case& c) {
  const auto& shapes = kit::shapes();
  const auto& validities = kit::validities();
  kit::Case p = c;
  p.shape = shapes[(static_cast<size_t>(c.shape) + c.seed / 3) % shapes.size()];
  p.validity = validities[(static_cast<size_t>(c.validity) + c.seed / 5) % validities.size()];
  p.seed = c.seed + 100000;
  return p;
}

}  // namespace narrow_oracle
