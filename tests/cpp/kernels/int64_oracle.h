// The int64 and boolean rows' row rules, one row at a time and without any
// shortcut: what every fast path must agree with.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "kernels/arith_slots.h"
#include "kernels/kit.h"

namespace int64_oracle {

// Reads row i through the view's selection, so dense, dictionary and constant columns are read the
// same way.
inline int64_t value(const TolvekVector& v, uint32_t i) { return kit::row_value<int64_t>(v, i); }

struct Aggregate {
  int64_t value;
  // count is the number of valid rows; when it is 0, value is just the starting value.
  uint32_t count;
};

// Adding in uint64_t makes a sum past INT64 wrap modulo 2^64 instead of being undefined: INT64_MAX
// + 1 comes back as INT64_MIN.
inline Aggregate sum(const TolvekVector& v) {
  uint64_t s = 0;
  uint32_t count = 0;
  for (uint32_t i = 0; i < v.length; ++i) {
    if (!kit::row_valid(v, i)) continue;
    s += static_cast<uint64_t>(value(v, i));
    ++count;
  }
  return {static_cast<int64_t>(s), count};
}

inline Aggregate min(const TolvekVector& v) {
  // An empty or all-null column returns INT64_MAX with count 0.
  int64_t m = INT64_MAX;
  uint32_t count = 0;
  for (uint32_t i = 0; i < v.length; ++i) {
    if (!kit::row_valid(v, i)) continue;
    m = std::min(m, value(v, i));
    ++count;
  }
  return {m, count};
}

inline Aggregate max(const TolvekVector& v) {
  // An empty or all-null column returns INT64_MIN with count 0.
  int64_t m = INT64_MIN;
  uint32_t count = 0;
  for (uint32_t i = 0; i < v.length; ++i) {
    if (!kit::row_valid(v, i)) continue;
    m = std::max(m, value(v, i));
    ++count;
  }
  return {m, count};
}

inline std::vector<int64_t> ordinalize(const TolvekVector& v, uint32_t n) {
  std::vector<int64_t> out(n);
  // Null rows become INT64_MIN, the same as a valid INT64_MIN row.
  for (uint32_t i = 0; i < n; ++i) out[i] = kit::row_valid(v, i) ? value(v, i) : INT64_MIN;
  return out;
}

// ---------------------------------------------------------------- arithmetic

using Op = kit::ArithOp;

// One row's exact outcome: the value, or nullopt when the true result does
// not fit or the divisor is 0.
inline std::optional<int64_t> exact(Op op, int64_t x, int64_t y) {
  int64_t r = 0;
  switch (op) {
    // The GCC and Clang overflow builtins store the wrapped result and report whether the true one
    // fits.
    case Op::kAdd: return __builtin_add_overflow(x, y, &r) ? std::nullopt : std::optional<int64_t>(r);
    case Op::kSub: return __builtin_sub_overflow(x, y, &r) ? std::nullopt : std::optional<int64_t>(r);
    case Op::kMul: return __builtin_mul_overflow(x, y, &r) ? std::nullopt : std::optional<int64_t>(r);
    case Op::kDiv:
      // INT64_MIN / -1 would be 2^63, one past INT64_MAX.
      if (y == 0 || (x == INT64_MIN && y == -1)) return std::nullopt;
      return x / y;
    case Op::kMod:
      if (y == 0) return std::nullopt;
      // Any x % -1 is 0, and returning early keeps INT64_MIN % -1, which is undefined in C++, from
      // being evaluated.
      if (y == -1) return 0;
      // % truncates toward zero, so the sign follows x: -7 % 2 is -1 and 7 % -2 is 1.
      return x % y;
  }
  return std::nullopt;
}

// What an arithmetic kernel must do over two row sequences: the per-row
// values (nullopt for a null row), or the index of the first row valid on both
// sides whose result fails.
struct ArithOutcome {
  kit::ValueRows<int64_t> rows;
  std::optional<uint32_t> first_failure;
};

// Only rows valid on both sides are computed, so a null row never fails. At the first failure it
// returns at once, with rows holding only the earlier rows. b is read at a's indices, so it must
// have at least a.length rows.
inline ArithOutcome binary(Op op, const TolvekVector& a, const TolvekVector& b) {
  ArithOutcome out;
  for (uint32_t i = 0; i < a.length; ++i) {
    const bool valid = kit::row_valid(a, i) && kit::row_valid(b, i);
    if (!valid) {
      out.rows.push_back(std::nullopt);
      continue;
    }
    const auto r = exact(op, value(a, i), value(b, i));
    if (!r) {
      out.first_failure = i;
      return out;
    }
    out.rows.push_back(*r);
  }
  return out;
}

// Works like binary, with s as every row's right operand; s is never null.
inline ArithOutcome scalar(Op op, const TolvekVector& v, int64_t s) {
  ArithOutcome out;
  for (uint32_t i = 0; i < v.length; ++i) {
    if (!kit::row_valid(v, i)) {
      out.rows.push_back(std::nullopt);
      continue;
    }
    const auto r = exact(op, value(v, i), s);
    if (!r) {
      out.first_failure = i;
      return out;
    }
    out.rows.push_back(*r);
  }
  return out;
}

inline ArithOutcome neg(const TolvekVector& v) {
  ArithOutcome out;
  // The only failing value is a valid INT64_MIN, whose negation is 2^63.
  for (uint32_t i = 0; i < v.length; ++i) {
    if (!kit::row_valid(v, i)) {
      out.rows.push_back(std::nullopt);
      continue;
    }
    if (value(v, i) == INT64_MIN) {
      out.first_failure = i;
      return out;
    }
    out.rows.push_back(-value(v, i));
  }
  return out;
}

// ---------------------------------------------------------------- predicates

template <class Pred>
kit::BoolRows predicate(const TolvekVector& v, Pred pred) {
  // Valid rows get the predicate's answer and null rows are marked null.
  kit::BoolRows want(v.length);
  for (uint32_t i = 0; i < v.length; ++i) {
    if (kit::row_valid(v, i)) want.set(i, pred(value(v, i)));
    else want.set_null(i);
  }
  return want;
}

inline kit::BoolRows compare_scalar(const TolvekVector& v, int64_t s, int op) {
  return predicate(v, [&](int64_t x) { return kit::compare_rows(x, s, op); });
}

inline kit::BoolRows between(const TolvekVector& v, int64_t lo, int64_t hi, bool lo_inc, bool hi_inc) {
  // When lo is above hi, or lo equals hi with an exclusive end, no row matches.
  return predicate(v, [&](int64_t x) { return (lo_inc ? lo <= x : lo < x) && (hi_inc ? x <= hi : x < hi); });
}

inline kit::BoolRows compare_vector(const TolvekVector& a, const TolvekVector& b, int op) {
  kit::BoolRows want(a.length);
  for (uint32_t i = 0; i < a.length; ++i) {
    // A row is null when either side is null; b is read at a's indices.
    if (kit::row_valid(a, i) && kit::row_valid(b, i)) want.set(i, kit::compare_rows(value(a, i), value(b, i), op));
    else want.set_null(i);
  }
  return want;
}

// ---------------------------------------------------------------- reshaping

// Rows of a value result the row rule expects (nullopt: null row).
inline kit::ValueRows<int64_t> rows_of(const TolvekVector& v) {
  kit::ValueRows<int64_t> out;
  for (uint32_t i = 0; i < v.length; ++i) {
    // Gives each row's value, or nullopt for a null row, to compare against a value result.
    out.push_back(kit::row_valid(v, i) ? std::optional<int64_t>(value(v, i)) : std::nullopt);
  }
  return out;
}

}  // namespace int64_oracle
