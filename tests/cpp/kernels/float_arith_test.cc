// Float32 and float64 arithmetic and negation against the row rules, bit for
// bit (NaN payloads, signed zeros, subnormals, float32 single precision), over
// the shape x validity x length table.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "kernels/float_arith_oracle.h"
#include "kernels/kit.h"
#include "kernels/narrow_oracle.h"
#include "tolvek/core/ops_table.h"
#include "tolvek/kernels/float_arith_canonical.h"
#include "tolvek/kernels/narrow_kernels.h"

using float_oracle::from_bits;
using float_oracle::Op;
using float_oracle::to_bits;

namespace {

// Returns a reference so callers can chain `.neg(...)` or hand the row to the kit slot helpers.
// The only types passed in this file are FLOAT32 and FLOAT64.
const OpsRow& row(uint32_t type) { return *g_ops_table().row(type); }


template <class F>
void check_table(uint32_t type) {
  // There are ten scalars, and each case takes one by `c.seed % 10`; for example, seed 23 gives
  // index 3, which is -3.0. 1e300 and -1e-300 lie outside float32's range, so the float32 row must
  // narrow them.
  const std::vector<double> scalars = {0.0, -0.0, 1.5, -3.0, 1e300, -1e-300, 1e-45,
                                       std::numeric_limits<double>::infinity(),
                                       from_bits<double>(0xFFF8000000000001ull),  // a negative NaN with a payload
                                       std::numeric_limits<double>::denorm_min()};
  // The lambda ignores the path flag; every path reruns the whole table, so each path must produce
  // the same bits.
  kit::for_each_simd_path([&](bool) {
    for (const kit::Case& c : kit::all_cases(21)) {
      SCOPED_TRACE(c.name());
      kit::Column<F> a(c, float_oracle::values<F>());
      // The second operand comes from the partner of c, so the binary kernels meet a different
      // shape and validity on each side while drawing from the same value generator.
      kit::Column<F> b(narrow_oracle::partner(c), float_oracle::values<F>());
      for (Op op : kit::kArithOps) {
        SCOPED_TRACE(static_cast<int>(op));
        kit::Result r(kit::binary_slot(row(type), op)(a.view, b.view));
        // A binary result's validity combines both inputs. The scalar and negation results below
        // expect a copy of a's validity instead.
        narrow_oracle::expect_dense(r.r, float_oracle::binary<F>(a.view, b.view, op),
                                    narrow_oracle::combined(a.view, b.view, true), type);
        const double s = scalars[c.seed % scalars.size()];
        kit::Result rs(kit::scalar_f64_slot(row(type), op)(a.view, s));
        narrow_oracle::expect_dense(rs.r, float_oracle::with_scalar<F>(a.view, s, op),
                                    narrow_oracle::copied(a.view), type);
      }
      // Negation takes no op, so it is checked once per case, outside the op loop.
      kit::Result neg(row(type).neg(a.view));
      narrow_oracle::expect_dense(neg.r, float_oracle::negation<F>(a.view), narrow_oracle::copied(a.view), type);
    }
  });
}

// Reads element 0 of the result's data directly. This matches the One inputs used below, which
// have one row and selection 0.
template <class F>
F first(const VecResult& r) {
  return static_cast<const F*>(r.data)[0];
}

// One-row dense column.
template <class F>
struct One {
  // x lives inside the object and view.data points at it, so view is only valid while this One is
  // alive. A temporary like `One<float>(1.0f).view` lasts until the end of the full expression,
  // which covers the kernel call.
  F x;
  // A single selection entry, 0, maps the one row onto x.
  uint32_t sel = 0;
  TolvekVector view;
  explicit One(F value) : x(value) {
    view.data = &x;
    view.selection = &sel;
    view.data_length = view.length = 1;
    view.flags = SEL_IDENTITY | SEL_PERMUTATION;
  }
};

}  // namespace

// Each width runs against its own row; the float instantiation uses FLOAT32.
TEST(FloatArith, MatchesTheRowRulesBitForBit) {
  check_table<float>(FLOAT32);
  check_table<double>(FLOAT64);
}

// x86's invalid operations give a negative NaN (0xFFC00000 / 0xFFF8...);
// every path must write the positive canonical one.
TEST(FloatArith, EveryProducedNaNIsCanonical) {
  using namespace tolvek::ops;
  const double inf = std::numeric_limits<double>::infinity();
  // The pairs are inf with -inf, 0 with 0, inf with 0, 5 with 0, and -inf with inf. Each pair
  // yields a NaN from at least one of the five ops: for example, inf + -inf, 0 / 0, inf * 0,
  // fmod(5, 0) and -inf / inf.
  std::vector<double> xs = {inf, 0.0, inf, 5.0, -inf};
  std::vector<double> ys = {-inf, 0.0, 0.0, 0.0, inf};
  for (size_t i = 0; i < xs.size(); ++i) {
    One<double> x(xs[i]), y(ys[i]);
    for (auto fn : {f64_add, f64_sub, f64_mul, f64_div, f64_mod}) {
      kit::Result r(fn(x.view, y.view));
      const double v = first<double>(r.r);
      // Only NaN outputs are checked. Finite or infinite results such as 5 / 0 pass without
      // comparison.
      if (std::isnan(v)) {
        EXPECT_EQ(to_bits(v), 0x7FF8000000000000ull) << i;
      }
    }
    // Infinities and zeros convert to float exactly, so the float kernels see the same pairs.
    One<float> xf(static_cast<float>(xs[i])), yf(static_cast<float>(ys[i]));
    for (auto fn : {f32_add, f32_sub, f32_mul, f32_div, f32_mod}) {
      kit::Result r(fn(xf.view, yf.view));
      const float v = first<float>(r.r);
      if (std::isnan(v)) {
        EXPECT_EQ(to_bits(v), 0x7FC00000u) << i;
      }
    }
  }
  // The processor's own NaN, negated and as a scalar: still canonical.
  One<double> neg_nan(from_bits<double>(0xFFF8000000000000ull));
  // Negating a NaN must not just flip the sign bit: the result must still carry the canonical
  // positive bits.
  kit::Result n(f64_neg(neg_nan.view));
  EXPECT_EQ(to_bits(first<double>(n.r)), 0x7FF8000000000000ull);
  // The float32 row narrows the double NaN scalar, and 1 + NaN must come out canonical.
  kit::Result s(f32_add_scalar(One<float>(1.0f).view, from_bits<double>(0xFFF8000000000000ull)));
  EXPECT_EQ(to_bits(first<float>(s.r)), 0x7FC00000u);
  kit::Result inf_minus_inf(f64_sub_scalar(One<double>(inf).view, inf));
  EXPECT_EQ(to_bits(first<double>(inf_minus_inf.r)), 0x7FF8000000000000ull);
}

// The remainder is fmod's, bit for bit, where the quotient is an integer
// away from rounding up (5.0 by 0.1 truncates 49.99999999999999722 to 49),
// near the 2^52 reach of the quick path and beyond it, and at every scale.
template <class F>
void expect_fmod(uint64_t seed) {
  kit::Rng rng(seed);
  // max_exponent is 1024 for double and 128 for float. The exponents drawn below therefore run
  // from -span to span - 1.
  const int span = std::numeric_limits<F>::max_exponent;
  auto any_scale = [&](bool positive_only) {
    // m lies in [0.5, 1.5] in steps of 1e-6. Even at the top exponent, m * 2^(span-1) stays below
    // 0.75 * 2^span, which is finite; the bottom reaches subnormals.
    const F m = static_cast<F>(static_cast<double>(rng() % 1000001) / 1000000.0 + 0.5);
    const F x = std::ldexp(m, static_cast<int>(rng() % (2 * span)) - span);
    return !positive_only && rng() % 2 ? -x : x;
  };
  // The fixed pairs cover the 0.1 case from the comment above, 2^52, 2^53 and 2^60 by 3, 7 by -0
  // (a NaN), -0 by 2, and 3 by 2^-40, where 3 is an exact multiple so the remainder is zero.
  std::vector<F> xs = {F(5.0), F(-5.0), F(1.0), F(0x1p52), F(0x1p53), F(0x1p60), F(7.0), F(-0.0), F(3.0)};
  std::vector<F> ys = {F(0.1), F(0.1), F(0.1), F(3.0), F(3.0), F(3.0), F(-0.0), F(2.0), F(0x1p-40)};
  for (int k = 0; k < 2000; ++k) {
    xs.push_back(any_scale(false));
    // Every third divisor is x divided by an integer from 1 to 100000. This puts the quotient near
    // an integer, where truncating it is most delicate; the other divisors are drawn at
    // independent scales.
    ys.push_back(k % 3 == 0 ? static_cast<F>(xs.back() / static_cast<F>(rng() % 100000 + 1)) : any_scale(false));
  }
  // n is 9 fixed pairs plus 2000 drawn ones, 2009 in all.
  const uint32_t n = static_cast<uint32_t>(xs.size());
  // `{}` zeroes every member, so fields not set below (such as validity) start at zero.
  TolvekVector a{}, b{};
  a.data = xs.data();
  b.data = ys.data();
  a.selection = b.selection = tolvek_identity_sel(n);
  a.length = a.data_length = b.length = b.data_length = n;
  a.flags = b.flags = SEL_IDENTITY | SEL_PERMUTATION;
  const OpsRow& row = *g_ops_table().row(sizeof(F) == 4 ? FLOAT32 : FLOAT64);
  kit::for_each_simd_path([&](bool) {
    kit::Result got(row.mod(a, b));
    for (uint32_t i = 0; i < n; ++i) {
      // fmod's NaN is passed through canonical, because the kernels must write the canonical NaN
      // where fmod may not.
      const F want = tolvek::ops::narrow::canonical(std::fmod(xs[i], ys[i]));
      // Bits are compared so that signed zeros and NaN bits count. ASSERT stops at the first
      // mismatch rather than logging thousands.
      ASSERT_EQ(to_bits(static_cast<const F*>(got->data)[i]), to_bits(want)) << xs[i] << " mod " << ys[i];
    }
    // Each scalar is widened to double for the slot. A float such as 0.1f widens exactly and
    // narrows back to itself, so the expected value is fmod against the same F value.
    for (F s : {F(0.1), F(3), F(-7.5), F(0x1p-30)}) {
      kit::Result by(row.mod_scalar_f64(a, s));
      for (uint32_t i = 0; i < n; ++i) {
        const F want = tolvek::ops::narrow::canonical(std::fmod(xs[i], s));
        ASSERT_EQ(to_bits(static_cast<const F*>(by->data)[i]), to_bits(want)) << xs[i] << " mod " << s;
      }
    }
  });
}

TEST(FloatArith, RemainderIsFmodAtEveryScale) {
  expect_fmod<double>(1);
  expect_fmod<float>(2);
}

TEST(FloatArith, WorkedExamples) {
  using namespace tolvek::ops;
  const double inf = std::numeric_limits<double>::infinity();
  // float32 arithmetic stays single precision.
  kit::Result single(f32_add(One<float>(16777216.0f).view, One<float>(1.0f).view));
  EXPECT_EQ(first<float>(single.r), 16777216.0f);
  // The inputs are not canonicalised, the scalar is.
  kit::Result minus_inf(f64_div(One<double>(1.0).view, One<double>(-0.0).view));
  // The -0.0 operand keeps its sign, so 1 / -0 = -inf.
  EXPECT_EQ(first<double>(minus_inf.r), -inf);
  kit::Result plus_inf(f64_div_scalar(One<double>(1.0).view, -0.0));
  // The scalar -0.0 is canonicalised to +0 first, giving +inf.
  EXPECT_EQ(first<double>(plus_inf.r), inf);
  kit::Result rem(f64_mod(One<double>(-4.0).view, One<double>(2.0).view));
  // fmod(-4, 2) is -0 in C, but the kernel must write the bits of +0.
  EXPECT_EQ(to_bits(first<double>(rem.r)), 0u);
  kit::Result keep(f64_mod(One<double>(5.5).view, One<double>(inf).view));
  // A finite x modulo infinity returns x unchanged.
  EXPECT_EQ(first<double>(keep.r), 5.5);
  // 1e300 narrows to +inf for a float32 kernel.
  kit::Result big(f32_add_scalar(One<float>(1.0f).view, 1e300));
  EXPECT_EQ(first<float>(big.r), std::numeric_limits<float>::infinity());
  for (float z : {0.0f, -0.0f}) {
    kit::Result n(f32_neg(One<float>(z).view));
    // Both zeros negate to +0's bits, not -0.
    EXPECT_EQ(to_bits(first<float>(n.r)), 0u);
  }
  // Subnormals survive: no flush to zero.
  const float tiny = std::numeric_limits<float>::denorm_min();
  kit::Result sub(f32_mul_scalar(One<float>(tiny).view, 3.0));
  // 3 × denorm_min is exactly representable, so the product must equal it; flushing to zero would
  // give 0.
  EXPECT_EQ(first<float>(sub.r), 3 * tiny);
}

TEST(FloatArith, LengthMismatchShapesAndFailures) {
  using namespace tolvek::ops;
  std::vector<double> three(3, 1.0), four(4, 1.0);
  // Both operands share one identity selection of four entries. Only the lengths differ, 3 against
  // 4.
  const uint32_t* sel = tolvek_identity_sel(4);
  TolvekVector a, b;
  a.data = three.data();
  b.data = four.data();
  a.selection = b.selection = sel;
  a.length = a.data_length = 3;
  b.length = b.data_length = 4;
  const struct {
    BinaryFn fn;
    const char* message;
  } cases[] = {{f32_add, "float_add: length mismatch"}, {f64_sub, "float_sub: length mismatch"},
               {f32_mul, "float_mul: length mismatch"}, {f64_mul, "float_mul: length mismatch"},
               {f64_div, "float_div: length mismatch"}, {f32_mod, "float_mod: length mismatch"}};
  for (const auto& c : cases)
    kit::expect_throw<std::invalid_argument>([&] { kit::Result r(c.fn(a, b)); }, c.message);

  // A constant input gives a dense result.
  const double seven = 7.0;
  TolvekVector k;
  k.data = &seven;
  // A zero selection of five entries makes every row read the one stored 7.0.
  k.selection = tolvek_zero_sel(5);
  k.data_length = 1;
  k.length = 5;
  kit::Result r(f64_add_scalar(k, 1.0));
  // The result is materialised as five dense rows with identity flags, not as a constant. Each row
  // holds 8.0, and row 4 is checked.
  EXPECT_EQ(r->data_length, 5u);
  EXPECT_EQ(r->flags, SEL_IDENTITY | SEL_PERMUTATION);
  EXPECT_EQ(static_cast<const double*>(r->data)[4], 8.0);

  // The fields are shape, validity, length and seed. The dense and wide columns of 40 rows give
  // the division two different layouts.
  kit::Column<float> x(kit::Case{kit::Shape::kDense, kit::Validity::kRandom, 40, 2}, float_oracle::values<float>());
  kit::Column<float> y(kit::Case{kit::Shape::kWide, kit::Validity::kRandom, 40, 3}, float_oracle::values<float>());
  // Each kernel kind (binary, scalar and negation) goes through expect_alloc_failures_clean.
  kit::expect_alloc_failures_clean([&] { kit::Result z(f32_div(x.view, y.view)); });
  kit::expect_alloc_failures_clean([&] { kit::Result z(f32_mod_scalar(x.view, 2.0)); });
  kit::expect_alloc_failures_clean([&] { kit::Result z(f32_neg(x.view)); });
}
