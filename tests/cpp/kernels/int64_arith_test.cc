/*
 * Checks the INT64 row's arithmetic kernels (add, sub, mul, div and mod, their scalar forms, and
 * neg) against int64_oracle, which works out each row exactly. expect_arith is the shared check.
 * When the oracle reports a first failing row, it rebuilds that row's operands and expects the
 * matching exception type and message. Otherwise it compares every result row with the oracle's
 * values. The table tests sweep kit's generated cases on each SIMD path with small or extreme
 * values. Hand-built Owned columns then pin exact cases: length mismatch, null rows that store
 * wrapped or zero values without raising, dictionary and constant shapes kept in the result, and
 * allocation failure.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "kernels/int64_messages.h"
#include "kernels/int64_oracle.h"
#include "kernels/kit.h"
#include "tolvek/core/ops_table.h"
#include "tolvek/core/sentinels.h"

using int64_oracle::Op;
using namespace int64_messages;

namespace {
// Every kernel under test is reached through the ops table's INT64 row, so another type code would
// exercise other kernels.
const OpsRow& row4() { return *g_ops_table().row(INT64); }

// Small values, and (for divisors) never 0: the paths without failures.
kit::ValueSource<int64_t> small(bool nonzero) {
  // Draws from -20 to 20, since rng() % 41 gives 0..40. With nonzero set, a drawn 0 becomes 3:
  // rng() = 61 gives 61 % 41 - 20 = 0, which is returned as 3. Divisors from this source therefore
  // never take the by-zero path.
  return [nonzero](kit::Rng& rng) -> int64_t {
    int64_t x = static_cast<int64_t>(rng() % 41) - 20;
    if (nonzero && x == 0) x = 3;
    return x;
  };
}

// Used only to label SCOPED_TRACE output; "?" covers a value outside the five ops.
const char* op_name(Op op) {
  switch (op) {
    case Op::kAdd: return "add";
    case Op::kSub: return "sub";
    case Op::kMul: return "mul";
    case Op::kDiv: return "div";
    case Op::kMod: return "mod";
  }
  return "?";
}

// The message of a failing row x op y.
std::string failure_message(Op op, int64_t x, int64_t y) {
  // Sub with a left 0 can only fail on 0 - INT64_MIN, which reports the negation text. Div fails
  // on a 0 divisor or on INT64_MIN / -1. Mod fails only on a 0 divisor, because the oracle gives 0
  // for any divisor of -1.
  switch (op) {
    case Op::kAdd: return kAddOverflow;
    case Op::kSub: return x == 0 ? kSubFromZero : kSubOverflow;
    case Op::kMul: return kMulOverflow;
    case Op::kDiv: return y == 0 ? kDivByZero : kDivOverflow;
    case Op::kMod: return kModByZero;
  }
  return "";
}

// b is null for a scalar kernel, and then s is the right operand of the failing row. Only the
// oracle's first failing row decides the expected error, so the kernel must report that row's
// error even when later rows fail differently.
template <class Fn>
void expect_arith(const int64_oracle::ArithOutcome& want, Fn run, Op op, const TolvekVector& a,
                  const TolvekVector* b, int64_t s) {
  if (want.first_failure) {
    const uint32_t i = *want.first_failure;
    const int64_t x = int64_oracle::value(a, i);
    const int64_t y = b ? int64_oracle::value(*b, i) : s;
    const std::string msg = failure_message(op, x, y);
    // Zero divisors and every mod failure are domain errors, and all other failures are overflows:
    // INT64_MIN / -1 expects std::overflow_error, while 5 % 0 expects std::domain_error.
    const bool domain = (op == Op::kDiv && y == 0) || op == Op::kMod;
    if (domain) {
      kit::expect_throw<std::domain_error>([&] { kit::Result r(run()); }, msg);
    } else {
      kit::expect_throw<std::overflow_error>([&] { kit::Result r(run()); }, msg);
    }
    return;
  }
  // With no failure, each row must match the oracle, null rows included as nullopt.
  kit::Result r(run());
  kit::expect_value_rows<int64_t>(r.r, want.rows, INT64);
}
}  // namespace

TEST(Int64Arith, TwoColumnsAgreeWithTheOracleOverTheTable) {
  const std::vector<kit::Case> cases = kit::all_cases(11);
  // The body runs once per SIMD path; the path flag itself is not used here.
  kit::for_each_simd_path([&](bool) {
    for (size_t k = 0; k < cases.size(); ++k) {
      const kit::Case& ca = cases[k];
      // The right side: every shape and validity in turn, at the same length.
      kit::Case cb = cases[(k * 7 + 3) % cases.size()];
      // (k * 7 + 3) % cases.size() picks the partner: k = 0 pairs with case 3 and k = 1 with case
      // 10. The binary kernels throw on unequal lengths, so the partner takes the left length.
      cb.length = ca.length;
      for (bool extremes : {false, true}) {
        for (Op op : kit::kArithOps) {
          // Only div and mod need a nonzero right side, and only in small mode; extreme values can
          // still reach the zero-divisor failures.
          const bool divides = op == Op::kDiv || op == Op::kMod;
          kit::Column<int64_t> a(ca, extremes ? kit::default_values<int64_t>() : small(false));
          kit::Column<int64_t> b(cb, extremes ? kit::default_values<int64_t>() : small(divides));
          SCOPED_TRACE(std::string(op_name(op)) + " " + ca.name() + " with " + cb.name());
          expect_arith(int64_oracle::binary(op, a.view, b.view), [&] { return kit::binary_slot(row4(), op)(a.view, b.view); },
                       op, a.view, &b.view, 0);
          // The swapped call runs b op a, so sub, div and mod are checked with each column on the
          // left.
          expect_arith(int64_oracle::binary(op, b.view, a.view), [&] { return kit::binary_slot(row4(), op)(b.view, a.view); },
                       op, b.view, &a.view, 0);
        }
      }
    }
  });
}

// Dense pairs take the vector paths of add, sub and mul; values near the int32
// and int64 limits send single lanes down the exact test.
TEST(Int64Arith, DensePairsOnBothPaths) {
  // The first seven entries stay within one step of the int32 range; the last five add 2^32, both
  // int64 limits and two large magnitudes.
  const int64_t edges[] = {0, 1, -1, INT32_MAX, INT32_MIN, int64_t{INT32_MAX} + 1, int64_t{INT32_MIN} - 1,
                           int64_t{1} << 32, INT64_MAX, INT64_MIN, 3037000499, -3037000500};
  kit::for_each_simd_path([&](bool) {
    for (uint32_t n : kit::lengths()) {
      for (kit::Validity validity : {kit::Validity::kNone, kit::Validity::kRandom}) {
        // mix 0 draws only small values. mix 1 and 2 replace about one draw in four with an edge:
        // mix 1 from the first seven edges, mix 2 from all twelve.
        for (int mix = 0; mix < 3; ++mix) {
          auto values = [&](kit::Rng& rng) -> int64_t {
            // When mix is 0, the || skips the extra rng() call; small values span -1000..1000.
            if (mix == 0 || rng() % 4 != 0) return static_cast<int64_t>(rng() % 2001) - 1000;
            return edges[rng() % (mix == 1 ? 7 : 12)];
          };
          // Seeds 500 + n + mix and 700 + n + mix give the two sides the same length and validity
          // kind but different values.
          kit::Column<int64_t> a(kit::Case{kit::Shape::kDense, validity, n, 500u + n + mix}, values);
          kit::Column<int64_t> b(kit::Case{kit::Shape::kDense, validity, n, 700u + n + mix}, values);
          for (Op op : {Op::kAdd, Op::kSub, Op::kMul}) {
            SCOPED_TRACE(std::string(op_name(op)) + " n=" + std::to_string(n) + " mix=" + std::to_string(mix));
            expect_arith(int64_oracle::binary(op, a.view, b.view), [&] { return kit::binary_slot(row4(), op)(a.view, b.view); },
                         op, a.view, &b.view, 0);
            // Each edge is also the scalar right operand, so 0 and INT64_MIN as scalars reach the
            // failure paths of the scalar kernels.
            for (int64_t s : edges) {
              expect_arith(int64_oracle::scalar(op, a.view, s), [&] { return kit::scalar_i64_slot(row4(), op)(a.view, s); }, op,
                           a.view, nullptr, s);
            }
          }
        }
      }
    }
  });
}

TEST(Int64Arith, ScalarsAndNegationAgreeWithTheOracleOverTheTable) {
  // The scalars are: 0 for the zero-divisor cases, -1 and INT64_MIN for the signed-limit cases,
  // and 7 and -3 as ordinary values.
  const int64_t scalars[] = {0, 1, -1, 7, -3, INT64_MAX, INT64_MIN};
  kit::for_each_simd_path([&](bool) {
    for (const kit::Case& c : kit::all_cases(29)) {
      for (bool extremes : {false, true}) {
        kit::Column<int64_t> col(c, extremes ? kit::default_values<int64_t>() : small(false));
        SCOPED_TRACE(c.name());
        for (Op op : kit::kArithOps) {
          for (int64_t s : scalars) {
            SCOPED_TRACE(std::string(op_name(op)) + " " + std::to_string(s));
            expect_arith(int64_oracle::scalar(op, col.view, s), [&] { return kit::scalar_i64_slot(row4(), op)(col.view, s); }, op,
                         col.view, nullptr, s);
          }
        }
        // neg fails only on a valid INT64_MIN row, and it must then report kNegOverflow.
        const auto want = int64_oracle::neg(col.view);
        if (want.first_failure) {
          kit::expect_throw<std::overflow_error>([&] { kit::Result r(row4().neg(col.view)); }, kNegOverflow);
        } else {
          kit::Result r(row4().neg(col.view));
          kit::expect_value_rows<int64_t>(r.r, want.rows, INT64);
        }
      }
    }
  });
}

namespace {
// view holds raw pointers into data, sel and valid. Moving an Owned keeps those buffers where they
// are, but a copy would leave view pointing at the source's vectors.
struct Owned {
  kit::Case c;
  std::vector<int64_t> data;
  std::vector<uint32_t> sel;
  std::vector<uint8_t> valid;
  TolvekVector view;
};
// A dense column; `nulls` lists null rows.
Owned dense(std::vector<int64_t> values, std::vector<uint32_t> nulls = {}) {
  // The selection is the identity 0..n-1, flagged as identity and permutation.
  Owned o;
  o.data = std::move(values);
  const uint32_t n = static_cast<uint32_t>(o.data.size());
  for (uint32_t i = 0; i < n; ++i) o.sel.push_back(i);
  // A bitmap is built only when some row is null: all n bits are set, then the null rows are
  // cleared. For n = 4 with nulls {2, 3}, the byte goes from 0x0F to 0x03.
  if (!nulls.empty()) {
    o.valid.assign((n + 7) / 8, 0);
    for (uint32_t i = 0; i < n; ++i) o.valid[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    for (uint32_t i : nulls) o.valid[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8)));
  }
  o.view.data = o.data.data();
  o.view.selection = o.sel.data();
  o.view.data_length = n;
  o.view.length = n;
  o.view.validity = o.valid.empty() ? nullptr : o.valid.data();
  o.view.type = INT64;
  o.view.flags = SEL_IDENTITY | SEL_PERMUTATION;
  return o;
}
// values become the dictionary and codes the per-row selection. dense is called with codes.size()
// zeros only to get a bitmap sized by the row count and the other view fields, and length stays
// codes.size(). So {5} with codes {0, 0, 0} is a three-row constant.
Owned coded(std::vector<int64_t> values, std::vector<uint32_t> codes, std::vector<uint32_t> nulls = {}) {
  Owned o = dense(std::vector<int64_t>(codes.size(), 0), nulls);
  o.data = std::move(values);
  o.sel = std::move(codes);
  // The moves free the buffers view still points at, so data, selection and data_length must be
  // reset here, and the identity flags are cleared.
  o.view.data = o.data.data();
  o.view.selection = o.sel.data();
  o.view.data_length = static_cast<uint32_t>(o.data.size());
  o.view.flags = 0;
  return o;
}
// Reads data_length values, which are the physical values: one per dictionary entry for a
// dictionary result, not one per row.
std::vector<int64_t> dense_values(const VecResult& r) {
  const auto* d = static_cast<const int64_t*>(r.data);
  return std::vector<int64_t>(d, d + r.data_length);
}
}  // namespace

TEST(Int64Arith, LengthMismatchAndNullRowsNeverRaise) {
  Owned three = dense({1, 2, 3}), four = dense({1, 2, 3, 4});
  // Each binary kernel rejects 3 rows against 4 with its own message.
  kit::expect_throw<std::invalid_argument>([&] { row4().add(three.view, four.view); }, kAddLengthMismatch);
  kit::expect_throw<std::invalid_argument>([&] { row4().sub(three.view, four.view); }, kSubLengthMismatch);
  kit::expect_throw<std::invalid_argument>([&] { row4().mul(three.view, four.view); }, kMulLengthMismatch);
  kit::expect_throw<std::invalid_argument>([&] { row4().div(three.view, four.view); }, kDivLengthMismatch);
  kit::expect_throw<std::invalid_argument>([&] { row4().mod(three.view, four.view); }, kModLengthMismatch);

  // [MAX, 1] + [1, 1], row 0 null on either side: MIN stored, row 0 null.
  for (int side = 0; side < 2; ++side) {
    Owned a = dense({INT64_MAX, 1}, side == 0 ? std::vector<uint32_t>{0} : std::vector<uint32_t>{});
    Owned b = dense({1, 1}, side == 1 ? std::vector<uint32_t>{0} : std::vector<uint32_t>{});
    kit::Result r(row4().add(a.view, b.view));
    EXPECT_EQ(dense_values(r.r), (std::vector<int64_t>{INT64_MIN, 2}));
    ASSERT_NE(r->validity, nullptr);
    // Only the two row bits are checked: 0b10 means row 0 is null and row 1 is valid.
    EXPECT_EQ(r->validity[0] & 3, 2);
  }
  Owned a = dense({INT64_MAX, 1}), b = dense({1, 1});
  // The same operands without nulls must raise, so the loop above shows that the null row alone
  // suppressed the overflow.
  kit::expect_throw<std::overflow_error>([&] { row4().add(a.view, b.view); }, kAddOverflow);

  // Division and modulo guard every computed row, null rows included: x86
  // would trap on the zero divisor and on INT64_MIN / -1 in a null row.
  Owned x = dense({6, -7, 7, INT64_MIN}), y = dense({4, 2, 0, -1}, {2, 3});
  // 6 / 4 = 1 and -7 / 2 = -3, truncating toward zero. The null rows store 0 for the zero divisor
  // and INT64_MIN for INT64_MIN / -1, without raising.
  kit::Result q(row4().div(x.view, y.view));
  EXPECT_EQ(dense_values(q.r), (std::vector<int64_t>{1, -3, 0, INT64_MIN}));
  // The remainder takes the dividend's sign: 6 % 4 = 2 and -7 % 2 = -1. Both null rows store 0.
  kit::Result m(row4().mod(x.view, y.view));
  EXPECT_EQ(dense_values(m.r), (std::vector<int64_t>{2, -1, 0, 0}));
  Owned n7 = dense({-7}), two = dense({2}), five = dense({5}), minus1 = dense({-1});
  kit::Result r1(row4().mod(n7.view, two.view));
  EXPECT_EQ(dense_values(r1.r), std::vector<int64_t>{-1});
  kit::Result r2(row4().mod(five.view, minus1.view));
  EXPECT_EQ(dense_values(r2.r), std::vector<int64_t>{0});
  Owned zero = dense({0}), min = dense({INT64_MIN});
  kit::expect_throw<std::domain_error>([&] { row4().div(five.view, zero.view); }, kDivByZero);
  kit::expect_throw<std::overflow_error>([&] { row4().div(min.view, minus1.view); }, kDivOverflow);
  kit::expect_throw<std::domain_error>([&] { row4().mod(five.view, zero.view); }, kModByZero);
  // 0 - INT64_MIN raises with the negation text, while 1 - INT64_MIN uses the plain subtraction
  // text; the scalar form follows the same split.
  kit::expect_throw<std::overflow_error>([&] { row4().sub(zero.view, min.view); }, kSubFromZero);
  Owned one = dense({1});
  kit::expect_throw<std::overflow_error>([&] { row4().sub(one.view, min.view); }, kSubOverflow);
  kit::expect_throw<std::overflow_error>([&] { row4().sub_scalar_i64(zero.view, INT64_MIN); }, kSubFromZero);
  kit::expect_throw<std::overflow_error>([&] { row4().neg(min.view); }, kNegOverflow);
}

TEST(Int64Arith, ScalarKernelsKeepTheInputsShape) {
  // Dictionary with an unused INT64_MAX plus 1: no exception, dictionary kept.
  Owned d = coded({1, INT64_MAX}, {0, 0, 0}, {});
  // The dictionary's INT64_MAX is selected by no row, yet adding 1 wraps it to INT64_MIN without a
  // raise, so only values reached by valid rows are checked.
  kit::Result r(row4().add_scalar_i64(d.view, 1));
  EXPECT_EQ(r->owns_selection, 1);
  // The result keeps the two-entry dictionary but carries its own selection buffer rather than the
  // input's pointer.
  EXPECT_NE(r->selection, d.view.selection);
  EXPECT_EQ(r->data_length, 2u);
  EXPECT_EQ(dense_values(r.r), (std::vector<int64_t>{2, INT64_MIN}));
  // The same value selected only by a null row.
  Owned dn = coded({1, INT64_MAX}, {0, 1, 0}, {1});
  kit::Result rn(row4().add_scalar_i64(dn.view, 1));
  // 0b101 means rows 0 and 2 are valid; the null row 1 selects INT64_MAX and raises nothing.
  EXPECT_EQ(rn->validity[0] & 7, 5);

  // Division by a scalar 0: all-null rows raise nothing and keep the shape;
  // one valid row raises.
  Owned all_null = coded({4, 5}, {0, 1, 1}, {0, 1, 2});
  kit::Result z(row4().div_scalar_i64(all_null.view, 0));
  // Every row is null, so both dictionary values become 0 and the dictionary shape is kept.
  EXPECT_EQ(dense_values(z.r), (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(z->owns_selection, 1);
  // Nulls on rows 0 and 1 leave row 2 valid, selecting 5 / 0, so the call throws.
  Owned one_valid = coded({4, 5}, {0, 1, 1}, {0, 1});
  kit::expect_throw<std::domain_error>([&] { row4().div_scalar_i64(one_valid.view, 0); }, kDivByZero);
  // By -1 with INT64_MIN only in a null row.
  Owned min_null = dense({3, INT64_MIN}, {1});
  kit::Result neg1(row4().div_scalar_i64(min_null.view, -1));
  // In the null row, INT64_MIN / -1 stores INT64_MIN, mod stores 0 and neg stores INT64_MIN, with
  // no raise.
  EXPECT_EQ(dense_values(neg1.r), (std::vector<int64_t>{-3, INT64_MIN}));
  kit::Result mod1(row4().mod_scalar_i64(min_null.view, -1));
  EXPECT_EQ(dense_values(mod1.r), (std::vector<int64_t>{0, 0}));
  kit::Result negn(row4().neg(min_null.view));
  EXPECT_EQ(dense_values(negn.r), (std::vector<int64_t>{-3, INT64_MIN}));

  // Any type code sharing the kernels gives an INT64 result.
  Owned aliased = dense({1, 2});
  aliased.view.type = INT64_ALIAS_42;
  kit::Result t(g_ops_table().row(INT64_ALIAS_42)->mul_scalar_i64(aliased.view, 3));
  // The alias row runs kernels that return INT64 as the result type, not the alias code.
  EXPECT_EQ(t->type, static_cast<uint32_t>(INT64));
}

TEST(Int64Arith, ConstantSidesWithoutNullsKeepTheOtherSidesShape) {
  // Dense plus a constant 5: input-shaped like the dense side.
  Owned a = dense({1, 2, 3}, {1});
  Owned five = coded({5}, {0, 0, 0});
  kit::Result r(row4().add(a.view, five.view));
  // The result takes the dense side's flags and the shared selection from tolvek_identity_sel
  // rather than an owned one.
  EXPECT_EQ(r->flags, 0x03);
  EXPECT_EQ(r->selection, tolvek_identity_sel(3));
  // Null row 1 still holds 2 + 5 = 7; only the validity, copied from a, marks it null.
  EXPECT_EQ(dense_values(r.r), (std::vector<int64_t>{6, 7, 8}));
  ASSERT_NE(r->validity, nullptr);
  EXPECT_EQ(r->validity[0], a.valid[0]);
  // Constant on the left of a dictionary: the dictionary's shape and values.
  Owned dict = coded({10, 20}, {1, 0, 1, 1});
  Owned c4 = coded({4}, {0, 0, 0, 0});
  kit::Result s(row4().sub(c4.view, dict.view));
  EXPECT_EQ(s->owns_selection, 1);
  // 4 - 10 = -6 and 4 - 20 = -16 are computed once per dictionary entry, and the result owns its
  // selection.
  EXPECT_EQ(dense_values(s.r), (std::vector<int64_t>{-6, -16}));
  // A constant with a validity bitmap: the dense result with the AND of both.
  Owned cn = coded({5}, {0, 0, 0}, {0});
  Owned b = dense({1, 2, 3}, {2});
  kit::Result d(row4().add(cn.view, b.view));
  EXPECT_EQ(d->flags, 0x03);
  EXPECT_EQ(d->data_length, 3u);
  ASSERT_NE(d->validity, nullptr);
  // The constant's null row 0 and b's null row 2 leave only row 1 valid: 0b010.
  EXPECT_EQ(d->validity[0] & 7, 2);
  // A constant divisor 0 whose dividend rows are all null: the row path, no raise.
  Owned nulls = dense({1, 2}, {0, 1});
  Owned zero = coded({0}, {0, 0});
  kit::Result q(row4().div(nulls.view, zero.view));
  // Every dividend row is null, so 1 / 0 and 2 / 0 are never checked and both store 0.
  EXPECT_EQ(dense_values(q.r), (std::vector<int64_t>{0, 0}));
}

TEST(Int64Arith, NothingLeaksWhenAllocationFails) {
  kit::Column<int64_t> a(kit::Case{kit::Shape::kDictionary, kit::Validity::kRandom, 100, 3}, small(false));
  kit::Column<int64_t> b(kit::Case{kit::Shape::kDense, kit::Validity::kRandom, 100, 4}, small(true));
  // Each call goes through kit::expect_alloc_failures_clean with a dictionary left and a dense
  // right, both with random nulls. The calls cover the binary, division, scalar and negation
  // paths.
  kit::expect_alloc_failures_clean([&] { kit::Result r(row4().add(a.view, b.view)); });
  kit::expect_alloc_failures_clean([&] { kit::Result r(row4().div(a.view, b.view)); });
  kit::expect_alloc_failures_clean([&] { kit::Result r(row4().mul_scalar_i64(a.view, 3)); });
  kit::expect_alloc_failures_clean([&] { kit::Result r(row4().neg(a.view)); });
}
