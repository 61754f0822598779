// The floating-point comparisons: the NaN-greatest order, the scalar and
// vector kernels of the float32 and float64 rows, through the kernel table.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "kernels/compare_isa_paths.h"
#include "kernels/compare_pair_check.h"
#include "kernels/float_compare_oracle.h"
#include "kernels/kit.h"
#include "kernels/type_row.h"
#include "tolvek/core/ops_table.h"
#include "tolvek/kernels/float_compare.h"
#include "tolvek/kernels/float_compare_order.h"

namespace {

template <class T, class U>
T from_bits(U bits) {
  // The sizes must match, so callers pass uint64_t for double and uint32_t for float. memcpy
  // reinterprets the bits without breaking aliasing rules.
  static_assert(sizeof(T) == sizeof(U));
  T x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

// Every NaN kind the order must treat alike, both zeros, both infinities,
// the smallest subnormals and a few numbers.
template <class T>
std::vector<T> patterns();
template <>
std::vector<double> patterns<double>() {
  // Each list has 14 entries, so the tests that index it with `seed % p.size()` wrap at 14.
  return {from_bits<double>(0x7FF8000000000000ULL), from_bits<double>(0xFFF8000000000000ULL),
          from_bits<double>(0x7FF0000000000001ULL), from_bits<double>(0x7FF0000100000000ULL),
          from_bits<double>(0xFFFFFFFFFFFFFFFFULL), 0.0, -0.0, std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity(), from_bits<double>(uint64_t{1}),
          from_bits<double>(0x8000000000000001ULL), 1.0, -2.5, std::numeric_limits<double>::max()};
}
template <>
std::vector<float> patterns<float>() {
  return {from_bits<float>(0x7FC00000u), from_bits<float>(0xFFC00000u), from_bits<float>(0x7F800001u),
          from_bits<float>(0x7F810000u), from_bits<float>(0xFFFFFFFFu), 0.0f, -0.0f,
          std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
          from_bits<float>(uint32_t{1}), from_bits<float>(0x80000001u), 1.0f, -2.5f,
          std::numeric_limits<float>::max()};
}

std::vector<int> ops_for(uint64_t seed) {
  // The six valid ops are always included, plus one value outside 0..5 chosen by `seed % 4`; for
  // example, seed 6 gives INT_MAX. The oracle's default branch treats any such op as <=, so the
  // kernels must share that fallback.
  static const int kOthers[] = {6, -1, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()};
  return {0, 1, 2, 3, 4, 5, kOthers[seed % 4]};
}

template <class T>
class FloatCompare : public ::testing::Test {};
using Widths = ::testing::Types<float, double>;
// Every typed test below runs once for float and once for double.
TYPED_TEST_SUITE(FloatCompare, Widths);

// The six tags against the order, for every pair of patterns, directly and
// mirrored.
TYPED_TEST(FloatCompare, TagsFollowTheOrderForEveryPairOfPatterns) {
  using T = TypeParam;
  using namespace tolvek::ops;
  for (T x : patterns<T>()) {
    for (T y : patterns<T>()) {
      SCOPED_TRACE(testing::Message() << x << " vs " << y);
      // The op list includes 6, 255, INT_MAX and -1, all outside the six tags, and each must
      // follow the oracle's <= fallback.
      for (int op : {0, 1, 2, 3, 4, 5, 6, 255, 0x7FFFFFFF, -1}) {
        const bool want = float_compare_oracle::holds(x, y, op);
        EXPECT_EQ(fp_tag_holds(fp_direct_tag(op), x, y), want) << "op " << op;
        // The mirrored tag with swapped operands must give the same answer as the direct tag, for
        // example y < x standing for x > y.
        EXPECT_EQ(fp_tag_holds(fp_mirrored_tag(op), y, x), want) << "mirrored op " << op;
      }
      EXPECT_EQ(FpCmpEq::holds(x, y), !FpCmpNe::holds(x, y));
      EXPECT_EQ(FpCmpGe::holds(x, y), !FpCmpLt::holds(x, y));
      EXPECT_EQ(FpCmpLe::holds(x, y), !FpCmpGt::holds(x, y));
      // Exactly one of lt, eq and gt holds for every pair. This is true even with NaNs, because
      // NaN equals NaN in this order.
      EXPECT_EQ(FpCmpLt::holds(x, y) + FpCmpEq::holds(x, y) + FpCmpGt::holds(x, y), 1);
    }
  }
}

// Every pattern as a column against every pattern as the scalar (slot 33,
// canonicalised), as a constant operand on either side (handed over as
// stored) and as the other column's rows (the general path).
TYPED_TEST(FloatCompare, TruthTablesThroughEveryKernelPath) {
  using T = TypeParam;
  const std::vector<T> p = patterns<T>();
  const uint32_t n = static_cast<uint32_t>(p.size());
  kit::Case c{kit::Shape::kDense, kit::Validity::kNone, n, 1};
  // The lambda returns p's entries in the order it is called, using its own mutable index.
  kit::Column<T> col(c, [&, i = size_t{0}](kit::Rng&) mutable { return p[i++]; });
  for (T s : p) {
    SCOPED_TRACE(testing::Message() << "against " << s);
    kit::Case one{kit::Shape::kConstant, kit::Validity::kNone, n, 2};
    kit::Column<T> konst(one, [s](kit::Rng&) { return s; });
    kit::Case dense{kit::Shape::kDense, kit::Validity::kAllValid, n, 3};
    // A dense, all-valid column holding s in every row keeps the kernel off the constant shortcut.
    kit::Column<T> same(dense, [s](kit::Rng&) { return s; });
    for (int op = 0; op < 6; ++op) {
      SCOPED_TRACE(op);
      const kit::BoolRows want = float_compare_oracle::compare_scalar<T>(col.view, s, op);
      // The scalar slot takes a double, so s is widened; the float32 row narrows it back.
      kit::Result scalar(kit::type_row<T>().compare_scalar_f64(col.view, static_cast<double>(s), op));
      kit::expect_bool_result(scalar.r, want, false);
      kit::Result right(kit::type_row<T>().compare_vector(col.view, konst.view, op));
      kit::expect_bool_result(right.r, want, false);
      kit::Result general(kit::type_row<T>().compare_vector(col.view, same.view, op));
      // The general path's validity is the constant column's validity combined with col's, which
      // has none.
      compare_pair_check::expect_pair_result(general.r, want, compare_pair_check::and_validity(nullptr, same.view.validity, n, true));
      kit::Result left(kit::type_row<T>().compare_vector(konst.view, col.view, op));
      // With the constant on the left, the expected value comes from the vector oracle with the
      // operands in that order, not from compare_scalar.
      kit::expect_bool_result(left.r, float_compare_oracle::compare_vector<T>(konst.view, col.view, op), false);
    }
  }
}

TYPED_TEST(FloatCompare, ScalarMatchesOracleOverEveryShapeValidityAndLength) {
  using T = TypeParam;
  const std::vector<T> p = patterns<T>();
  for (const kit::Case& c : kit::all_cases()) {
    kit::Column<T> col(c);
    SCOPED_TRACE(c.name());
    T from_data = 0.25;
    // Taking a stored value as the scalar makes equality hold on at least one row. 0.25 is the
    // fallback when the column stores nothing.
    if (col.view.data_length > 0) from_data = col.data[c.seed % col.view.data_length];
    compare_isa_paths::for_each_level(c.shape == kit::Shape::kDense, [&] {
      // The three scalars are a stored value and the patterns at `seed` and `seed + 5`, each
      // modulo 14.
      for (T s : {from_data, p[c.seed % p.size()], p[(c.seed + 5) % p.size()]}) {
        for (int op : ops_for(c.seed)) {
          SCOPED_TRACE(testing::Message() << "scalar " << s << " op " << op);
          kit::Result r(kit::type_row<T>().compare_scalar_f64(col.view, static_cast<double>(s), op));
          kit::expect_bool_result(r.r, float_compare_oracle::compare_scalar<T>(col.view, s, op),
                                  col.view.validity != nullptr);
          // This return leaves only the lambda; the check after for_each_level ends the test.
          if (testing::Test::HasFailure()) return;
        }
      }
    });
    if (testing::Test::HasFailure()) return;
  }
}

TYPED_TEST(FloatCompare, VectorMatchesOracleOverEveryShapePair) {
  using T = TypeParam;
  const std::vector<kit::Case> cases = kit::all_cases();
  for (size_t k = 0; k < cases.size(); ++k) {
    const kit::Case& c = cases[k];
    const kit::Case other = compare_pair_check::partner_case(c, k, 104729);
    kit::Column<T> a(c);
    kit::Column<T> b(other);
    SCOPED_TRACE(c.name() + " vs " + other.name());
    // A constant without validity on either side goes to the scalar kernel,
    // whose validity is the other side's masked copy.
    const bool handover = (b.view.data_length == 1 && b.view.validity == nullptr) ||
                          (a.view.data_length == 1 && a.view.validity == nullptr);
    // The validity is computed once per case, because it depends on the shapes and not on the op.
    const auto validity = compare_pair_check::and_validity(a.view.validity, b.view.validity, c.length, handover);
    for (int op : ops_for(c.seed)) {
      SCOPED_TRACE(testing::Message() << "op " << op);
      kit::Result r(kit::type_row<T>().compare_vector(a.view, b.view, op));
      compare_pair_check::expect_pair_result(r.r, float_compare_oracle::compare_vector<T>(a.view, b.view, op), validity);
      if (testing::Test::HasFailure()) return;
    }
    // Dense pairs are rerun on shared identity selections at every level.
    if (c.shape == kit::Shape::kDense && other.shape == kit::Shape::kDense) {
      const TolvekVector x = compare_isa_paths::on_shared_identity(a.view);
      const TolvekVector y = compare_isa_paths::on_shared_identity(b.view);
      compare_isa_paths::for_each_level(true, [&] {
        for (int op : ops_for(c.seed)) {
          SCOPED_TRACE(testing::Message() << "shared identity, op " << op);
          kit::Result r(kit::type_row<T>().compare_vector(x, y, op));
          compare_pair_check::expect_pair_result(r.r, float_compare_oracle::compare_vector<T>(x, y, op), validity);
        }
      });
      if (testing::Test::HasFailure()) return;
    }
  }
}

// GT and LE against a NaN scalar are answered without reading one element:
// the data lies on a page that cannot be read.
TYPED_TEST(FloatCompare, NanScalarShortcutReadsNoElement) {
  using T = TypeParam;
  const long page = sysconf(_SC_PAGESIZE);
  // Any read through a PROT_NONE page faults, so the test crashes if a kernel touches an element.
  void* blocked = mmap(nullptr, static_cast<size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(blocked, MAP_FAILED);
  T nan;
  // The oracle only asks std::isnan of this value, so its payload leaves the expected rows
  // unchanged.
  if constexpr (sizeof(T) == 8) nan = from_bits<T>(uint64_t{0xFFF8000000000123ULL});
  else nan = from_bits<T>(uint32_t{0xFFC00123u});
  for (kit::Shape shape : {kit::Shape::kDense, kit::Shape::kConstant, kit::Shape::kDictionary, kit::Shape::kPermutation}) {
    for (kit::Validity validity : {kit::Validity::kNone, kit::Validity::kRandom}) {
      kit::Case c{shape, validity, 200, 9};
      kit::Column<T> col(c);
      SCOPED_TRACE(c.name());
      TolvekVector v = col.view;
      // Only data is redirected; selection and validity still point at the column's own buffers.
      v.data = blocked;
      // Op 2 is GT, 5 is LE, and 6 falls back to LE.
      for (int op : {2, 5, 6}) {
        kit::BoolRows want(c.length);
        for (uint32_t i = 0; i < c.length; ++i) {
          // No row lies above NaN (NaN equals NaN), so GT is false; every row is at or below NaN,
          // so LE is true.
          if (kit::row_valid(v, i)) want.set(i, op != 2);
          else want.set_null(i);
        }
        kit::Result scalar(kit::type_row<T>().compare_scalar_f64(v, static_cast<double>(nan), op));
        kit::expect_bool_result(scalar.r, want, v.validity != nullptr);
        // A NaN constant on the right hands over as stored, sign and payload kept.
        kit::Case k{kit::Shape::kConstant, kit::Validity::kNone, c.length, 3};
        kit::Column<T> konst(k, [nan](kit::Rng&) { return nan; });
        kit::Result vec(kit::type_row<T>().compare_vector(v, konst.view, op));
        kit::expect_bool_result(vec.r, want, v.validity != nullptr);
      }
    }
  }
  // The loop uses only EXPECT, so it always reaches this unmap once the mapping has succeeded.
  munmap(blocked, static_cast<size_t>(page));
}

// A constant on the left is the scalar with the op mirrored: 3 > row.
TYPED_TEST(FloatCompare, ConstantOnTheLeftIsMirrored) {
  using T = TypeParam;
  kit::Case c{kit::Shape::kDense, kit::Validity::kRandom, 129, 4};
  kit::Column<T> col(c);
  // Both columns are 129 rows long, so the lengths match and the constant may take the mirrored
  // scalar route.
  kit::Column<T> three(kit::Case{kit::Shape::kConstant, kit::Validity::kNone, 129, 5}, [](kit::Rng&) { return T(3); });
  for (int op = 0; op < 7; ++op) {
    kit::Result r(kit::type_row<T>().compare_vector(three.view, col.view, op));
    kit::BoolRows want(c.length);
    for (uint32_t i = 0; i < c.length; ++i) {
      // The expected value comes from holds(3, row) directly, for example 3 > row for op 2,
      // including op 6.
      if (kit::row_valid(col.view, i)) want.set(i, float_compare_oracle::holds(T(3), kit::row_value<T>(col.view, i), op));
      else want.set_null(i);
    }
    kit::expect_bool_result(r.r, want, true);
  }
}

TYPED_TEST(FloatCompare, LengthMismatchIsRefusedByteForByte) {
  using T = TypeParam;
  kit::Column<T> five(kit::Case{kit::Shape::kDense, kit::Validity::kNone, 5, 1});
  kit::Column<T> four(kit::Case{kit::Shape::kDense, kit::Validity::kNone, 4, 2});
  kit::Column<T> four_const(kit::Case{kit::Shape::kConstant, kit::Validity::kNone, 4, 3});
  // Every pairing must throw the same message, including a constant on either side, so the
  // constant routes refuse too.
  for (auto pair : {std::pair{&five, &four}, std::pair{&four, &five}, std::pair{&five, &four_const},
                      std::pair{&four_const, &five}}) {
    kit::expect_throw<std::invalid_argument>([&] { kit::Result r(kit::type_row<T>().compare_vector(pair.first->view, pair.second->view, 2)); },
                                             "fp_compare_vector: operand lengths must match");
  }
}

TYPED_TEST(FloatCompare, AllocationFailuresLeaveNothingBehind) {
  using T = TypeParam;
  kit::Column<T> dense(kit::Case{kit::Shape::kDense, kit::Validity::kRandom, 200, 5});
  kit::Column<T> dict(kit::Case{kit::Shape::kDictionary, kit::Validity::kRandom, 200, 6});
  kit::Column<T> konst(kit::Case{kit::Shape::kConstant, kit::Validity::kRandom, 200, 7});
  for (kit::Column<T>* c : {&dense, &dict, &konst}) {
    // A NaN scalar is included beside 1.5, so any NaN-specific route also runs under failing
    // allocations.
    for (double s : {1.5, std::nan("")}) {
      kit::expect_alloc_failures_clean([&] { kit::Result r(kit::type_row<T>().compare_scalar_f64(c->view, s, 5)); });
    }
    // Each shape is also compared as a vector against the dense column.
    kit::expect_alloc_failures_clean([&] { kit::Result r(kit::type_row<T>().compare_vector(c->view, dense.view, 3)); });
  }
}

// The float32 scalar is narrowed to float before it compares.
TEST(Float32CompareScalar, ScalarIsNarrowedFirst) {
  const std::vector<float> values = {16777216.0f, 16777218.0f, std::numeric_limits<float>::infinity(),
                                     std::numeric_limits<float>::max(), 0.0f, -0.0f,
                                     std::numeric_limits<float>::quiet_NaN(), 0.1f};
  // The result's first byte holds one bit per row, least significant first. The rows are 2^24,
  // 2^24+2, +inf, max, 0, -0, NaN and 0.1f.
  kit::Case c{kit::Shape::kDense, kit::Validity::kNone, static_cast<uint32_t>(values.size()), 1};
  kit::Column<float> col(c, [&, i = size_t{0}](kit::Rng&) mutable { return values[i++]; });
  auto bits = [&](double s, int op) {
    kit::Result r(g_ops_table().row(FLOAT32)->compare_scalar_f64(col.view, s, op));
    // The byte is copied out before r is destroyed at the end of the lambda.
    return static_cast<const uint8_t*>(r->data)[0];
  };
  // 16777217 is a tie between floats and rounds to even, 2^24, so only row 0 is equal. In double,
  // no row would match.
  EXPECT_EQ(bits(16777217.0, 0), 0x01);  // 2^24 + 1 narrows to 2^24
  EXPECT_EQ(bits(1e300, 0), 0x04);       // +infinity
  // LT against +inf is every row except +inf itself and NaN, which are rows 2 and 6.
  EXPECT_EQ(bits(1e300, 4), 0x08 | 0x10 | 0x20 | 0x80 | 0x01 | 0x02);
  EXPECT_EQ(bits(1e300, 2), 0x40);       // only the NaN row lies above +infinity
  EXPECT_EQ(bits(-1e-50, 0), 0x30);      // -0, then +0: both zero rows
  EXPECT_EQ(bits(0.1, 0), 0x80);         // 0.1 narrowed equals the float 0.1
  // 0.1 narrows to exactly row 7's value, so row 7 is not greater.
  EXPECT_EQ(bits(0.1, 2), 0x01 | 0x02 | 0x04 | 0x08 | 0x40);
}

TEST(FloatCompareTable, SlotsOfTheFloatRows) {
  using namespace tolvek::ops;
  const OpsTable& t = g_ops_table();
  EXPECT_EQ(t.row(FLOAT32)->compare_scalar_f64, f32_compare_scalar);
  EXPECT_EQ(t.row(FLOAT32)->compare_vector, f32_compare_vector);
  EXPECT_EQ(t.row(FLOAT64)->compare_scalar_f64, f64_compare_scalar);
  EXPECT_EQ(t.row(FLOAT64)->compare_vector, f64_compare_vector);
  // Neither float row has an int64 scalar comparison.
  EXPECT_EQ(t.row(FLOAT32)->compare_scalar_i64, nullptr);
  EXPECT_EQ(t.row(FLOAT64)->compare_scalar_i64, nullptr);
}

}  // namespace
