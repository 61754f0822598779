// The fixed-width integer comparisons, reached through the kernel table as
// every caller reaches them.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/compare_isa_paths.h"
#include "kernels/compare_pair_check.h"
#include "kernels/int_compare_oracle.h"
#include "kernels/kit.h"
#include "kernels/type_row.h"
#include "tolvek/core/ops_table.h"
#include "tolvek/kernels/int_compare.h"

namespace {

// Every op code, with one code beyond LE (alternating kinds).
std::vector<int> ops_for(uint64_t seed) {
  // Codes 0 to 5 are the six comparisons. The seventh entry, picked by seed % 4, is an
  // out-of-range code: just past 5, negative, or at either int limit.
  static const int kOthers[] = {6, -1, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()};
  return {0, 1, 2, 3, 4, 5, kOthers[seed % 4]};
}

// Scalars that fit T (extremes, a value of the column) and that do not
// (one past each end, -1 and 2^32 for the unsigned types).
template <class T>
std::vector<int64_t> scalars_for(const TolvekVector& v, uint64_t seed) {
  // lo and hi are T's limits widened to int64, so lo - 1 and hi + 1 cannot overflow for any of
  // these widths.
  const int64_t lo = std::numeric_limits<T>::min();
  const int64_t hi = std::numeric_limits<T>::max();
  int64_t from_data = 7;
  // A stored value is read as T and widened, so this scalar equals some stored value; with no
  // stored values, 7 is used.
  if (v.data_length > 0) from_data = static_cast<int64_t>(static_cast<const T*>(v.data)[seed % v.data_length]);
  const int64_t beyond[] = {lo - 1, hi + 1, -1, int64_t{1} << 32, std::numeric_limits<int64_t>::min()};
  const int64_t at_ends[] = {lo, hi};
  // Three scalars per case: a stored value, one end of T chosen by seed % 2, and one value beyond
  // T's range chosen by seed % 5. For example, T = uint8 with seed 7 gives data[7 % D], 255 and
  // -1.
  return {from_data, at_ends[seed % 2], beyond[seed % 5]};
}

template <class T>
class IntCompare : public ::testing::Test {};
using Widths = ::testing::Types<int8_t, int16_t, int32_t, uint8_t, uint16_t, uint32_t>;
// Each typed test below runs once for each of the six element types in Widths.
TYPED_TEST_SUITE(IntCompare, Widths);

TYPED_TEST(IntCompare, ScalarMatchesOracleOverEveryShapeValidityAndLength) {
  using T = TypeParam;
  for (const kit::Case& c : kit::all_cases()) {
    kit::Column<T> col(c);
    SCOPED_TRACE(c.name());
    // The oracle check runs inside for_each_level, which is told only whether the column is dense.
    compare_isa_paths::for_each_level(c.shape == kit::Shape::kDense, [&] {
      for (int64_t s : scalars_for<T>(col.view, c.seed)) {
        for (int op : ops_for(c.seed)) {
          SCOPED_TRACE(testing::Message() << "scalar " << s << " op " << op);
          kit::Result r(kit::type_row<T>().compare_scalar_i64(col.view, s, op));
          kit::expect_bool_result(r.r, int_compare_oracle::compare_scalar<T>(col.view, s, op),
                                  col.view.validity != nullptr);
          // This return only leaves the lambda, so the check after for_each_level is what stops
          // the case loop at the first failure.
          if (testing::Test::HasFailure()) return;
        }
      }
    });
    if (testing::Test::HasFailure()) return;
  }
}

TYPED_TEST(IntCompare, VectorMatchesOracleOverEveryShapePair) {
  using T = TypeParam;
  const std::vector<kit::Case> cases = kit::all_cases();
  for (size_t k = 0; k < cases.size(); ++k) {
    const kit::Case& c = cases[k];
    // Each case is paired with a second case, chosen by compare_pair_check from its position and
    // 7919, as the right-hand operand.
    const kit::Case other = compare_pair_check::partner_case(c, k, 7919);
    kit::Column<T> a(c);
    kit::Column<T> b(other);
    SCOPED_TRACE(c.name() + " vs " + other.name());
    const bool both_constant = a.view.data_length == 1 && b.view.data_length == 1;
    // The expected validity is computed once per pair, before the level loop, and is told whether
    // both sides hold a single stored value.
    const auto validity = compare_pair_check::and_validity(a.view.validity, b.view.validity, c.length, both_constant);
    compare_isa_paths::for_each_level(c.shape == kit::Shape::kDense && other.shape == kit::Shape::kDense, [&] {
      for (int op : ops_for(c.seed)) {
        SCOPED_TRACE(testing::Message() << "op " << op);
        kit::Result r(kit::type_row<T>().compare_vector(a.view, b.view, op));
        compare_pair_check::expect_pair_result(r.r, int_compare_oracle::compare_vector<T>(a.view, b.view, op), validity);
        if (testing::Test::HasFailure()) return;
      }
    });
    if (testing::Test::HasFailure()) return;
  }
}

TYPED_TEST(IntCompare, LengthMismatchIsRefusedByteForByte) {
  using T = TypeParam;
  kit::Column<T> five(kit::Case{kit::Shape::kDense, kit::Validity::kNone, 5, 1});
  kit::Column<T> four(kit::Case{kit::Shape::kConstant, kit::Validity::kNone, 4, 2});
  kit::Column<T> four_const(kit::Case{kit::Shape::kConstant, kit::Validity::kNone, 4, 3});
  kit::Column<T> five_const(kit::Case{kit::Shape::kConstant, kit::Validity::kNone, 5, 4});
  // Lengths 5 and 4 must be refused in both operand orders and also when both sides are constant,
  // with exactly this exception text.
  for (auto pair : {std::pair{&five, &four}, std::pair{&four, &five}, std::pair{&five_const, &four_const}}) {
    kit::expect_throw<std::invalid_argument>([&] { kit::Result r(kit::type_row<T>().compare_vector(pair.first->view, pair.second->view, 0)); },
                                             "fi_compare_vector: operand lengths must match");
  }
}

TYPED_TEST(IntCompare, AllocationFailuresLeaveNothingBehind) {
  using T = TypeParam;
  kit::Column<T> dense(kit::Case{kit::Shape::kDense, kit::Validity::kRandom, 200, 5});
  kit::Column<T> dict(kit::Case{kit::Shape::kDictionary, kit::Validity::kRandom, 200, 6});
  kit::Column<T> konst(kit::Case{kit::Shape::kConstant, kit::Validity::kRandom, 200, 7});
  for (kit::Column<T>* c : {&dense, &dict, &konst}) {
    // Each shape is tried in a scalar comparison and as the left operand of a vector comparison
    // against the dense column; the last call compares the constant column with itself.
    kit::expect_alloc_failures_clean([&] { kit::Result r(kit::type_row<T>().compare_scalar_i64(c->view, 3, 2)); });
    kit::expect_alloc_failures_clean([&] { kit::Result r(kit::type_row<T>().compare_vector(c->view, dense.view, 3)); });
  }
  kit::expect_alloc_failures_clean([&] { kit::Result r(kit::type_row<T>().compare_vector(konst.view, konst.view, 0)); });
}

// The scalar beyond the element's range answers by where it lies, on every
// shape (the table holds the fitting cases too).
TEST(IntCompareScalar, ScalarsAtAndBeyondTheTypeRange) {
  struct Row {
    uint32_t type;
    int64_t scalar;
    const char* holds;  // the ops (EQ NE GT GE LT LE) that hold for every valid row: 1, none: 0, mixed: '?'
  };
  // Scalars just past T's range give one answer for every valid row. For UINT16 with 65536, above
  // every value, EQ 0, NE 1, GT 0, GE 0, LT 1, LE 1 reads "010011". A scalar below the minimum,
  // such as -1 or -129, reads "011100".
  const Row rows[] = {
      {UINT16, 65536, "010011"}, {UINT16, -1, "011100"},  {INT8, -129, "011100"},
      {INT8, 128, "010011"},     {UINT32, int64_t{1} << 32, "010011"}, {INT32, int64_t{1} << 31, "010011"},
      {INT32, -(int64_t{1} << 31) - 1, "011100"},          {UINT8, 256, "010011"}, {UINT8, -1, "011100"},
  };
  for (const Row& t : rows) {
    for (kit::Shape shape : kit::shapes()) {
      // 1025 rows with random nulls, one row past 1024.
      kit::Case c{shape, kit::Validity::kRandom, 1025, 11};
      SCOPED_TRACE(testing::Message() << "type " << t.type << " scalar " << t.scalar << " " << c.name());
      // One column per row width, its rows read as that type.
      auto run = [&](auto tag) {
        using T = decltype(tag);
        kit::Column<T> col(c);
        for (int op = 0; op < 6; ++op) {
          // The row is looked up by type code rather than through type_row, so the dispatch on
          // t.type is exercised as well.
          kit::Result r(g_ops_table().row(t.type)->compare_scalar_i64(col.view, t.scalar, op));
          kit::BoolRows want(c.length);
          for (uint32_t i = 0; i < c.length; ++i) {
            // Every valid row expects the op's character in holds; null rows stay null.
            if (kit::row_valid(col.view, i)) want.set(i, t.holds[op] == '1');
            else want.set_null(i);
          }
          kit::expect_bool_result(r.r, want, true);
        }
      };
      // Each t.type must reach its own width; the default branch serves UINT8, the only other type
      // in rows.
      switch (t.type) {
        case UINT16: run(uint16_t{}); break;
        case INT8: run(int8_t{}); break;
        case UINT32: run(uint32_t{}); break;
        case INT32: run(int32_t{}); break;
        default: run(uint8_t{}); break;
      }
    }
  }
}

// Unsigned lanes compare exactly across the sign bit of the lane: the values
// that a signed compare would order differently.
TEST(IntCompareScalar, Uint32DenseStepsAreExactAcrossTheSignBoundary) {
  // The cycle straddles bit 31: 2147483647 and 2147483648 sit on either side of it, so a signed
  // 32-bit compare would put 2147483648 and 4294967295 below 0.
  const uint32_t cycle[] = {0, 1, 2147483647u, 2147483648u, 4294967295u};
  std::vector<uint32_t> values(200);
  for (size_t i = 0; i < values.size(); ++i) values[i] = cycle[i % 5];
  kit::Case c{kit::Shape::kDense, kit::Validity::kNone, 200, 1};
  // The generator ignores the Rng and hands out values in order, so row i holds cycle[i % 5].
  kit::Column<uint32_t> col(c, [&, i = size_t{0}](kit::Rng&) mutable { return values[i++]; });
  compare_isa_paths::for_each_level(true, [&] {
    // The scalars are cycle members at and around the boundary, each tried with all six ops.
    for (int64_t s : {int64_t{2147483648}, int64_t{4294967295}, int64_t{0}, int64_t{2147483647}}) {
      for (int op = 0; op < 6; ++op) {
        kit::Result r(g_ops_table().row(UINT32)->compare_scalar_i64(col.view, s, op));
        kit::expect_bool_result(r.r, int_compare_oracle::compare_scalar<uint32_t>(col.view, s, op), false);
      }
    }
    // The right operand starts three steps further into values and wraps at 200. Row 0 compares 0
    // with 2147483648, and row 1 compares 1 with 4294967295.
    kit::Column<uint32_t> flipped(c, [&, i = size_t{3}](kit::Rng&) mutable { return values[i++ % 200]; });
    for (int op = 0; op < 6; ++op) {
      kit::Result r(g_ops_table().row(UINT32)->compare_vector(col.view, flipped.view, op));
      // Neither side has nulls, so no expected validity is passed.
      compare_pair_check::expect_pair_result(r.r, int_compare_oracle::compare_vector<uint32_t>(col.view, flipped.view, op),
                                             std::nullopt);
    }
  });
}

// The byte 0xC8 is 200 in a UINT8 row and -56 in an INT8 row.
TEST(IntCompareVector, SignednessFollowsTheRow) {
  // One dense row; op 2 is GT and op 4 is LT in the EQ NE GT GE LT LE order. Unsigned, 200 > 100
  // gives 1; signed, -56 > 100 gives 0 and -56 < 100 gives 1.
  kit::Case c{kit::Shape::kDense, kit::Validity::kNone, 1, 1};
  kit::Column<uint8_t> left(c, [](kit::Rng&) { return uint8_t{0xC8}; });
  kit::Column<uint8_t> right(c, [](kit::Rng&) { return uint8_t{100}; });
  kit::Result gt_unsigned(g_ops_table().row(UINT8)->compare_vector(left.view, right.view, 2));
  kit::Result gt_signed(g_ops_table().row(INT8)->compare_vector(left.view, right.view, 2));
  kit::Result lt_signed(g_ops_table().row(INT8)->compare_vector(left.view, right.view, 4));
  EXPECT_EQ(static_cast<const uint8_t*>(gt_unsigned->data)[0], 1);
  EXPECT_EQ(static_cast<const uint8_t*>(gt_signed->data)[0], 0);
  EXPECT_EQ(static_cast<const uint8_t*>(lt_signed->data)[0], 1);
}

TEST(IntCompareTable, SlotsOfTheIntegerRows) {
  const OpsTable& t = g_ops_table();
  using namespace tolvek::ops;
  struct Want {
    uint32_t row;
    CompareScalarI64Fn scalar;
    CompareVectorFn vector;
  };
  // Both INT32 aliases must share the int32 functions, and no integer row may fill the float
  // scalar slot.
  const Want wants[] = {
      {INT8, i8_compare_scalar, i8_compare_vector},       {INT16, i16_compare_scalar, i16_compare_vector},
      {INT32, i32_compare_scalar, i32_compare_vector},    {INT32_ALIAS_30, i32_compare_scalar, i32_compare_vector},
      {INT32_ALIAS_41, i32_compare_scalar, i32_compare_vector}, {UINT8, u8_compare_scalar, u8_compare_vector},
      {UINT16, u16_compare_scalar, u16_compare_vector},   {UINT32, u32_compare_scalar, u32_compare_vector},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.row);
    EXPECT_EQ(t.row(w.row)->compare_scalar_i64, w.scalar);
    EXPECT_EQ(t.row(w.row)->compare_vector, w.vector);
    EXPECT_EQ(t.row(w.row)->compare_scalar_f64, nullptr);
  }
}

}  // namespace
