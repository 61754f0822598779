// Range predicates of the float rows, through the kernel table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "kernels/compare_isa_paths.h"
#include "kernels/float_range_oracle.h"
#include "kernels/kit.h"
#include "kernels/type_row.h"
#include "tolvek/core/ops_table.h"
#include "tolvek/kernels/float_range.h"

namespace {

struct Bounds {
  // The bounds are kept as doubles, because the range slot takes doubles and the float32 row
  // narrows them.
  double lo, hi;
};

std::vector<Bounds> bounds_for(double a, double b, uint64_t seed) {
  const double nan = std::nan(""), neg_nan = -std::nan("1"), inf = std::numeric_limits<double>::infinity();
  // There are 13 entries. They include reversed bounds, NaN on either side, a negated NaN, signed
  // zeros, infinities, and ±1e300, which lies outside float range.
  const std::vector<Bounds> all = {{a, b},       {b, a},          {a, a},       {-inf, inf},  {0.0, nan},
                                   {nan, nan},   {neg_nan, 3.0},  {-0.0, 1.0},  {0.0, 0.0},   {0.0, inf},
                                   {-10.0, 0.0}, {1e300, -1e300}, {-1e300, 1e300}};
  // The three picks are `seed`, `seed + 4` and `seed + 9`, each modulo 13; for example, seed 0
  // gives {a, b}, {0, NaN} and {0, inf}.
  return {all[seed % all.size()], all[(seed + 4) % all.size()], all[(seed + 9) % all.size()]};
}

template <class T>
class FloatRange : public ::testing::Test {};
using Widths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(FloatRange, Widths);

TYPED_TEST(FloatRange, MatchesOracleOverEveryShapeValidityAndLength) {
  using T = TypeParam;
  const OpsRow& row = kit::type_row<T>();
  for (const kit::Case& c : kit::all_cases()) {
    kit::Column<T> col(c);
    SCOPED_TRACE(c.name());
    double a = 0.5, b = 7.25;
    if (col.view.data_length > 0) {
      // Bounds taken from stored values land exactly on rows, so the inclusive and exclusive flags
      // change the outcome.
      a = col.data[c.seed % col.view.data_length];
      b = col.data[(c.seed * 5 + 2) % col.view.data_length];
    }
    const bool dense = c.shape == kit::Shape::kDense;
    // Dense columns are rerun on a shared identity selection. The oracle still reads col.view,
    // which has the same rows.
    const TolvekVector shared = dense ? compare_isa_paths::on_shared_identity(col.view) : col.view;
    compare_isa_paths::for_each_level(dense, [&] {
      for (const Bounds& bd : bounds_for(a, b, c.seed)) {
        for (int flags = 0; flags < 4; ++flags) {
          // Bit 0 of flags makes the lower bound inclusive and bit 1 the upper, covering all four
          // combinations.
          const bool li = flags & 1, hi = flags & 2;
          SCOPED_TRACE(testing::Message() << "[" << bd.lo << ", " << bd.hi << "] " << li << hi);
          kit::Result r(row.between_f64(shared, bd.lo, bd.hi, li, hi));
          // The float32 row compares with its bounds narrowed to float.
          const kit::BoolRows want =
              float_range_oracle::between<T>(col.view, static_cast<T>(bd.lo), static_cast<T>(bd.hi), li, hi);
          kit::expect_bool_result(r.r, want, col.view.validity != nullptr);
          if (testing::Test::HasFailure()) return;
        }
      }
    });
    if (testing::Test::HasFailure()) return;
  }
}

// The dictionary table of many values takes the vectorised steps.
TYPED_TEST(FloatRange, LargeDictionaryMatchesOracleOnEveryLevel) {
  using T = TypeParam;
  const OpsRow& row = kit::type_row<T>();
  kit::Case c{kit::Shape::kDictionary, kit::Validity::kRandom, 2049, 77};
  kit::Column<T> col(c);
  // The table must hold at least 128 distinct values for the vectorised steps to be taken.
  ASSERT_GE(col.view.data_length, 128u);
  compare_isa_paths::for_each_level(true, [&] {
    // With seed 0, the three bounds are {0, 5}, {0, NaN} and {0, inf}.
    for (const Bounds& bd : bounds_for(0.0, 5.0, 0)) {
      for (int flags = 0; flags < 4; ++flags) {
        kit::Result r(row.between_f64(col.view, bd.lo, bd.hi, flags & 1, flags & 2));
        kit::expect_bool_result(r.r, float_range_oracle::between<T>(col.view, static_cast<T>(bd.lo), static_cast<T>(bd.hi), flags & 1, flags & 2), true);
      }
    }
  });
}

TYPED_TEST(FloatRange, AllocationFailuresLeaveNothingBehind) {
  using T = TypeParam;
  const OpsRow& row = kit::type_row<T>();
  for (kit::Shape s : {kit::Shape::kDense, kit::Shape::kDictionary, kit::Shape::kConstant}) {
    kit::Column<T> col(kit::Case{s, kit::Validity::kRandom, 300, 5});
    // A NaN lower bound is included beside 1.0, so any NaN-bound route also runs under failing
    // allocations.
    for (double lo : {1.0, std::nan("")}) {
      kit::expect_alloc_failures_clean([&] { kit::Result r(row.between_f64(col.view, lo, 9.0, false, true)); });
    }
  }
}

TEST(Float32Range, BoundsAreNarrowedFirst) {
  const std::vector<float> values = {0.1f, std::numeric_limits<float>::infinity(), 5.0f};
  kit::Column<float> col(kit::Case{kit::Shape::kDense, kit::Validity::kNone, 3, 1},
                         [&, i = size_t{0}](kit::Rng&) mutable { return values[i++]; });
  auto bits = [&](double lo, double hi, bool li, bool hi_) {
    kit::Result r(g_ops_table().row(FLOAT32)->between_f64(col.view, lo, hi, li, hi_));
    return static_cast<const uint8_t*>(r->data)[0];
  };
  // The result byte has one bit per row. 0x04 is row 2 (5.0) only: row 0 equals the narrowed bound
  // and is excluded, and +inf lies above 10.
  EXPECT_EQ(bits(0.1, 10.0, false, true), 0x04);  // the float nearest 0.1 is not above itself
  EXPECT_EQ(bits(0.1, 10.0, true, true), 0x05);
  // With the upper bound inclusive at +inf, the +inf row counts, so all three bits are set.
  EXPECT_EQ(bits(0.0, 1e300, true, true), 0x07);  // 1e300 narrows to +infinity
}

TEST(FloatRangeTable, SlotsOfTheFloatRows) {
  using namespace tolvek::ops;
  EXPECT_EQ(g_ops_table().row(FLOAT32)->between_f64, f32_between);
  EXPECT_EQ(g_ops_table().row(FLOAT64)->between_f64, f64_between);
  // The INT32 row has no float range slot.
  EXPECT_EQ(g_ops_table().row(INT32)->between_f64, nullptr);
}

}  // namespace
