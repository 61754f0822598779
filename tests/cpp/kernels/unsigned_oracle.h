// The unsigned and UUID rows' row rules, one row at a time in exact 128-bit
// arithmetic and without any shortcut: what every fast path must agree with.
#pragma once
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kernels/arith_slots.h"
#include "kernels/kit.h"

namespace unsigned_oracle {

template <class T>
uint64_t value(const TolvekVector& v, uint32_t i) {
  return kit::row_value<T>(v, i);
}

struct Aggregate {
  int64_t value;
  uint32_t count;
};

enum class Agg { kSum, kMin, kMax };

template <class T>
Aggregate aggregate(Agg agg, const TolvekVector& v) {
  uint64_t acc = agg == Agg::kMin ? std::numeric_limits<T>::max() : 0;
  uint32_t count = 0;
  for (uint32_t i = 0; i < v.length; ++i) {
    if (!kit::row_valid(v, i)) continue;
    const uint64_t x = value<T>(v, i);
    ++count;
    if (agg == Agg::kSum) acc += x;
    else if (agg == Agg::kMin) acc = x < acc ? x : acc;
    else acc = x > acc ? x : acc;
  }
  return {static_cast<int64_t>(acc), count};
}

// Keys: the narrow rows zero-extend, the uint64 row flips the top bit.
template <class T>
std::vector<int64_t> ordinalize(const TolvekVector& v, uint32_t n) {
  std::vector<int64_t> out(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (!kit::row_valid(v, i)) {
      out[i] = INT64_MIN;
    } else if constexpr (sizeof(T) == 8) {
      out[i] = static_cast<int64_t>(value<T>(v, i) - (uint64_t{1} << 63));
    } else {
      out[i] = static_cast<int64_t>(value<T>(v, i));
    }
  }
  return out;
}

// ---------------------------------------------------------------- arithmetic

using Op = kit::ArithOp;

inline const char* op_word(Op op) {
  switch (op) {
    case Op::kAdd: return "addition";
    case Op::kSub: return "subtraction";
    case Op::kMul: return "multiplication";
    case Op::kDiv: return "division";
    case Op::kMod: return "modulo";
  }
  return "";
}

enum class Failure { kNone, kOverflow, kZeroDivisor };

// One row: the exact result of x OP y (both exact integers; y may be negative
// for the narrow rows' int64 scalar) against the result range [0, max].
struct Exact {
  Failure failure = Failure::kNone;
  __int128 value = 0;  // meaningful when failure is kNone or kOverflow
};
inline Exact exact(Op op, __int128 x, __int128 y, __int128 max) {
  Exact e;
  switch (op) {
    case Op::kAdd: e.value = x + y; break;
    case Op::kSub: e.value = x - y; break;
    case Op::kMul:
      if (x >= 0 && y >= 0) {
        // Two uint64 operands can pass 2^127: multiply unsigned, keep the low
        // 64 bits (all that any result width stores) when it cannot fit.
        const unsigned __int128 p = static_cast<unsigned __int128>(x) * static_cast<unsigned __int128>(y);
        if (p > static_cast<unsigned __int128>(max)) {
          e.failure = Failure::kOverflow;
          e.value = static_cast<__int128>(static_cast<uint64_t>(p));
          return e;
        }
        e.value = static_cast<__int128>(p);
      } else {
        e.value = x * y;  // a narrow value times a negative int64 scalar: below 2^96 in magnitude
      }
      break;
    case Op::kDiv:
    case Op::kMod:
      if (y == 0) {
        e.failure = Failure::kZeroDivisor;
        return e;
      }
      e.value = op == Op::kDiv ? x / y : x % y;  // truncated, as C++ divides
      break;
  }
  if (e.value < 0 || e.value > max) e.failure = Failure::kOverflow;
  return e;
}

// The value a row stores whatever its validity: the exact result modulo
// 2^bits, 0 for a zero divisor.
template <class R>
R stored(const Exact& e) {
  return e.failure == Failure::kZeroDivisor ? R{0} : static_cast<R>(static_cast<unsigned __int128>(e.value));
}

// What a kernel must do: the rows of its result (nullopt for a null row) and
// the value stored in every row, or the first failing row valid on every side
// with its message.
template <class R>
struct Outcome {
  kit::ValueRows<R> rows;
  std::vector<R> stored;
  std::optional<uint32_t> first_failure;
  Failure failure = Failure::kNone;
  std::string message;
};

inline std::string message(Failure f, Op op, unsigned bits) {
  const std::string w = "UINT" + std::to_string(bits);
  if (f == Failure::kZeroDivisor)
    return w + " " + op_word(op) + " by zero: the divisor is 0 " + kit::kEmDash + " fail loud, never a silent 0";
  return w + " " + op_word(op) + " overflow: exact integer result is outside " + w + " " + kit::kEmDash +
         " fail loud, never a wrapped answer";
}

// Row i of the right operand: a column's value, or the scalar (read with its
// sign for the narrow rows, as its 64 bits for uint64).
template <class T, class R, class Right>
Outcome<R> arith(Op op, const TolvekVector& a, Right right, const TolvekVector* b) {
  Outcome<R> out;
  const __int128 max = static_cast<__int128>(std::numeric_limits<R>::max());
  for (uint32_t i = 0; i < a.length; ++i) {
    const Exact e = exact(op, value<T>(a, i), right(i), max);
    out.stored.push_back(stored<R>(e));
    const bool valid = kit::row_valid(a, i) && (b == nullptr || kit::row_valid(*b, i));
    if (!valid) {
      out.rows.push_back(std::nullopt);
      continue;
    }
    if (e.failure != Failure::kNone && !out.first_failure) {
      out.first_failure = i;
      out.failure = e.failure;
      out.message = message(e.failure, op, sizeof(R) * 8);
    }
    out.rows.push_back(static_cast<R>(static_cast<unsigned __int128>(e.value)));
  }
  return out;
}

template <class T, class R>
Outcome<R> binary(Op op, const TolvekVector& a, const TolvekVector& b) {
  return arith<T, R>(op, a, [&](uint32_t i) -> __int128 { return value<T>(b, i); }, &b);
}

template <class T, class R>
Outcome<R> scalar(Op op, const TolvekVector& v, int64_t s) {
  const __int128 y = sizeof(T) == 8 ? static_cast<__int128>(static_cast<uint64_t>(s)) : static_cast<__int128>(s);
  return arith<T, R>(op, v, [&](uint32_t) { return y; }, nullptr);
}

// ---------------------------------------------------------------- comparisons

inline kit::BoolRows u64_compare_scalar(const TolvekVector& v, int64_t s, int op) {
  kit::BoolRows want(v.length);
  for (uint32_t i = 0; i < v.length; ++i) {
    if (kit::row_valid(v, i)) want.set(i, kit::compare_rows(value<uint64_t>(v, i), static_cast<uint64_t>(s), op));
    else want.set_null(i);
  }
  return want;
}

inline kit::BoolRows u64_compare_vector(const TolvekVector& a, const TolvekVector& b, int op) {
  kit::BoolRows want(a.length);
  for (uint32_t i = 0; i < a.length; ++i) {
    if (kit::row_valid(a, i) && kit::row_valid(b, i))
      want.set(i, kit::compare_rows(value<uint64_t>(a, i), value<uint64_t>(b, i), op));
    else want.set_null(i);
  }
  return want;
}

// A UUID value: 16 bytes, ordered byte by byte from byte 0.
struct Uuid {
  uint8_t b[16];
};
inline int uuid_order(const Uuid& x, const Uuid& y) { return std::memcmp(x.b, y.b, 16); }

inline kit::BoolRows uuid_compare_vector(const TolvekVector& a, const TolvekVector& b, int op) {
  kit::BoolRows want(a.length);
  for (uint32_t i = 0; i < a.length; ++i) {
    if (kit::row_valid(a, i) && kit::row_valid(b, i))
      want.set(i, kit::compare_rows(uuid_order(kit::row_value<Uuid>(a, i), kit::row_value<Uuid>(b, i)), 0, op));
    else want.set_null(i);
  }
  return want;
}

}  // namespace unsigned_oracle
