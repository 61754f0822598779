// The INTERVAL row's comparisons, range, list membership and ordinal keys.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "kernels/compare_isa_paths.h"
#include "kernels/interval_compare_oracle.h"
#include "kernels/kit.h"
#include "kernels/unread_null_rows.h"
#include "tolvek/core/kestrum_set.h"
#include "tolvek/core/ops_table.h"
#include "tolvek/core/row_hash.h"
#include "tolvek/kernels/interval_compare.h"

namespace {

using interval_compare_oracle::Interval;
// Microseconds per month in the normalised value N that the oracle compares.
constexpr int64_t kMonth = 2592000000000;

const OpsRow& row() { return *g_ops_table().row(INTERVAL); }

// Intervals that often share a normalised value through different lanes,
// and now and then lanes whose normalised value wraps.
kit::ValueSource<Interval> intervals() {
  // m lies in -2..2.
  return [](kit::Rng& rng) -> Interval {
    const int64_t m = static_cast<int64_t>(rng() % 5) - 2;
    switch (rng() % 8) {
      // Only micros, a whole number of months of them, so this row shares its N with {m, 0} from
      // the default case.
      case 0: return {0, m * kMonth};
      // 2^62 months times kMonth wraps modulo 2^64.
      case 1: return {int64_t{1} << 62, static_cast<int64_t>(rng())};
      case 2: return {static_cast<int64_t>(rng()), static_cast<int64_t>(rng())};
      // Five draws in eight land here: a few months, and micros from -3 to 3.
      default: return {m, static_cast<int64_t>(rng() % 7) - 3};
    }
  };
}

// The validity these kernels build: present when an input has one and there are rows.
void expect_interval_result(const VecResult& r, const kit::BoolRows& want, bool input_had_validity) {
  // With zero rows no bitmap is expected, even if the input had one.
  kit::expect_bool_result(r, want, input_had_validity && want.size() > 0);
}

TEST(IntervalKernels, MatchOracleOverEveryShapeValidityAndLength) {
  std::vector<kit::Case> cases = kit::all_cases();
  // Two longer dense columns of 2049 rows, one with random nulls and one without, are added to the
  // kit's table.
  for (kit::Validity val : {kit::Validity::kRandom, kit::Validity::kNone}) cases.push_back(kit::Case{kit::Shape::kDense, val, 2049, 31});
  for (size_t k = 0; k < cases.size(); ++k) {
    const kit::Case& c = cases[k];
    kit::Column<Interval> col(c, intervals());
    kit::Case other = c;
    other.seed += 5003;
    // Even k keeps the left shape for the right operand; for odd k the shape steps through the
    // kit's shapes, and the validity always steps through the kit's validities.
    other.shape = k % 2 == 0 ? c.shape : kit::shapes()[(k / 3) % kit::shapes().size()];
    other.validity = kit::validities()[(k / 5) % kit::validities().size()];
    kit::Column<Interval> rhs(other, intervals());
    SCOPED_TRACE(c.name() + " vs " + other.name());
    const bool has_validity = col.view.validity != nullptr;
    // s is the N of a row chosen by the seed, so equality and membership find matches; an empty
    // column uses 3.
    const int64_t s = c.length > 0 ? interval_compare_oracle::row_n(col.view, static_cast<uint32_t>(c.seed % c.length)) : 3;
    const int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
    // Bounds around s, the whole int64 range, and the two one-value ranges at the extremes, which
    // select nothing when either end is exclusive.
    const int64_t bounds[][2] = {{s - 3, s + kMonth}, {kMin, kMax}, {kMax, kMax}, {kMin, kMin}};
    std::set<int64_t> wanted = {s, kMonth, -1};
    KestrumSet set(wanted.size());
    // The set holds mix_hash of each wanted N taken as uint64, the form in which in_list probes
    // it.
    for (int64_t x : wanted) set.insert(tolvek::ops::mix_hash(static_cast<uint64_t>(x)));
    // The kit's columns read through their selections; dense ones also run on
    // the shared identity selection, read directly, on every level of the
    // comparison steps.
    auto check = [&](const TolvekVector& x, const TolvekVector& y) {
      // x and y are what the kernels get, while the oracle always reads col.view and rhs.view, so
      // the shared-identity views must give the same rows. Op codes 0 to 5 are each checked.
      for (int op = 0; op < 6; ++op) {
        kit::Result scalar(row().compare_scalar_i64(x, s, op));
        expect_interval_result(scalar.r, interval_compare_oracle::compare_scalar(col.view, s, op), has_validity);
        kit::Result vec(row().compare_vector(x, y, op));
        // The vector comparison's bitmap is expected when either side has one.
        expect_interval_result(vec.r, interval_compare_oracle::compare_vector(col.view, rhs.view, op),
                               has_validity || rhs.view.validity != nullptr);
      }
      for (const auto& b : bounds) {
        for (int flags = 0; flags < 4; ++flags) {
          // flags & 1 and flags & 2 pass lo and hi inclusivity in all four combinations.
          kit::Result r(row().between_i64(x, b[0], b[1], flags & 1, flags & 2));
          expect_interval_result(r.r, interval_compare_oracle::between(col.view, b[0], b[1], flags & 1, flags & 2),
                                 has_validity);
        }
      }
      kit::Result in(row().in_list(x, set));
      expect_interval_result(in.r, interval_compare_oracle::in_list(col.view, wanted), has_validity);
    };
    check(col.view, rhs.view);
    // The identity run needs both operands dense, since compare_vector reads both.
    if (c.shape == kit::Shape::kDense && other.shape == kit::Shape::kDense) {
      compare_isa_paths::for_each_level(true, [&] {
        check(compare_isa_paths::on_shared_identity(col.view), compare_isa_paths::on_shared_identity(rhs.view));
      });
    }

    // Keys start at 42 so that a row the kernel skipped would show. Valid rows must get N and null
    // rows INT64_MIN.
    std::vector<int64_t> keys(c.length, 42);
    row().ordinalize(col.view, keys.data(), c.length);
    for (uint32_t i = 0; i < c.length; ++i) {
      const int64_t want = kit::row_valid(col.view, i) ? interval_compare_oracle::row_n(col.view, i)
                                                       : std::numeric_limits<int64_t>::min();
      ASSERT_EQ(keys[i], want) << "row " << i;
    }
    // Stops at the first failing case.
    if (testing::Test::HasFailure()) return;
  }
}

// An unknown op code is refused when the first row is compared: a vector
// with no row to compare answers all zero whatever the code.
TEST(IntervalKernels, UnknownOpCodeIsRefusedAtTheFirstComparedRow) {
  // Codes outside 0..5: one past the end, a negative code and the largest int.
  for (int op : {6, -1, std::numeric_limits<int>::max()}) {
    SCOPED_TRACE(op);
    kit::Column<Interval> three(kit::Case{kit::Shape::kDense, kit::Validity::kNone, 3, 1}, intervals());
    kit::expect_throw<std::invalid_argument>([&] { kit::Result r(row().compare_scalar_i64(three.view, 0, op)); },
                                             "interval_compare_scalar: unknown op code");
    kit::expect_throw<std::invalid_argument>([&] { kit::Result r(row().compare_vector(three.view, three.view, op)); },
                                             "interval_compare_vector: unknown op code");
    // The same refusal is checked on a 200-row column whose nulls come in runs.
    kit::Column<Interval> valid_late(kit::Case{kit::Shape::kDense, kit::Validity::kRuns64, 200, 2}, intervals());
    kit::expect_throw<std::invalid_argument>([&] { kit::Result r(row().compare_scalar_i64(valid_late.view, 0, op)); },
                                             "interval_compare_scalar: unknown op code");
    // Zero rows with and without a bitmap, and 70 all-null rows: no row is compared, so nothing is
    // refused.
    for (auto shape : {std::pair{0u, kit::Validity::kNone}, std::pair{0u, kit::Validity::kRandom},
                       std::pair{70u, kit::Validity::kAllNull}}) {
      kit::Column<Interval> none(kit::Case{kit::Shape::kDense, shape.second, shape.first, 3}, intervals());
      kit::Result s(row().compare_scalar_i64(none.view, 0, op));
      // The oracle is given op 0, since with no compared row the code changes nothing.
      expect_interval_result(s.r, interval_compare_oracle::compare_scalar(none.view, 0, 0), none.view.validity != nullptr);
      kit::Result v(row().compare_vector(none.view, none.view, op));
      expect_interval_result(v.r, interval_compare_oracle::compare_vector(none.view, none.view, 0), none.view.validity != nullptr);
    }
  }
}

// No kernel of the row reads a null row's value, on any level: a null row's
// code points past the elements, or, on the shared identity selection, past
// their end.
TEST(IntervalKernels, NullRowsAreNeverRead) {
  kit::Rng rng(8);
  std::vector<Interval> values(100);
  for (Interval& x : values) x = intervals()(rng);
  // 100 values under 300 rows; both views carry a bitmap, hence true in the checks below.
  const unread_null_rows::UnreadableNulls<Interval> cols(values, 300, 13);
  const std::set<int64_t> wanted = {0, kMonth, 1};
  KestrumSet set(wanted.size());
  // The set is filled the same way as in the table test.
  for (int64_t x : wanted) set.insert(tolvek::ops::mix_hash(static_cast<uint64_t>(x)));
  compare_isa_paths::for_each_level(true, [&] {
    // Both views go through every kernel of the row on each level.
    for (const TolvekVector* v : {&cols.coded, &cols.identity}) {
      for (int op = 0; op < 6; ++op) {
        kit::Result s(row().compare_scalar_i64(*v, 0, op));
        expect_interval_result(s.r, interval_compare_oracle::compare_scalar(*v, 0, op), true);
        kit::Result p(row().compare_vector(*v, *v, op));
        expect_interval_result(p.r, interval_compare_oracle::compare_vector(*v, *v, op), true);
      }
      kit::Result b(row().between_i64(*v, -kMonth, kMonth, true, false));
      expect_interval_result(b.r, interval_compare_oracle::between(*v, -kMonth, kMonth, true, false), true);
      kit::Result in(row().in_list(*v, set));
      expect_interval_result(in.r, interval_compare_oracle::in_list(*v, wanted), true);
    }
  });
}

TEST(IntervalKernels, LengthMismatchAndBrokenSets) {
  kit::Column<Interval> three(kit::Case{kit::Shape::kDense, kit::Validity::kNone, 3, 1}, intervals());
  kit::Column<Interval> four(kit::Case{kit::Shape::kDense, kit::Validity::kNone, 4, 2}, intervals());
  // Lengths 3 and 4 must be refused before anything is compared.
  kit::expect_throw<std::invalid_argument>([&] { kit::Result r(row().compare_vector(three.view, four.view, 0)); },
                                           "interval_compare_vector: operand lengths must match");
  // A default KestrumSet has no room, so the first probe throws.
  KestrumSet empty;
  kit::expect_throw<std::runtime_error>([&] { kit::Result r(row().in_list(three.view, empty)); },
                                        "KestrumSet probe exhausted table capacity");
  kit::Column<Interval> all_null(kit::Case{kit::Shape::kDense, kit::Validity::kAllNull, 9, 3}, intervals());
  // All rows are null, so nothing is probed; the empty set is never touched and the answer is all
  // null.
  kit::Result r(row().in_list(all_null.view, empty));
  expect_interval_result(r.r, interval_compare_oracle::in_list(all_null.view, {}), true);
}

TEST(IntervalKernels, EqualNormalisedValuesAreEqualEverywhere) {
  // The N of these rows are kMonth, kMonth, 0, 0, -1 and INT64_MIN.
  const std::vector<Interval> values = {{1, 0}, {0, kMonth}, {-1, kMonth}, {0, 0}, {0, -1}, {0, std::numeric_limits<int64_t>::min()}};
  kit::Column<Interval> col(kit::Case{kit::Shape::kDense, kit::Validity::kNone, 6, 1},
                            [&, i = size_t{0}](kit::Rng&) mutable { return values[i++]; });
  kit::Result eq(row().compare_scalar_i64(col.view, kMonth, 0));
  // Op 0 with s = kMonth matches rows 0 and 1, bits 0x03.
  EXPECT_EQ(static_cast<const uint8_t*>(eq->data)[0], 0x03);
  kit::Result zero(row().compare_scalar_i64(col.view, 0, 0));
  EXPECT_EQ(static_cast<const uint8_t*>(zero->data)[0], 0x0C);  // {-1, 30 days} is {0, 0}
  kit::Result lt(row().compare_scalar_i64(col.view, 0, 4));
  // Op 4 against 0 picks rows 4 and 5, the two negative N.
  EXPECT_EQ(static_cast<const uint8_t*>(lt->data)[0], 0x30);
  kit::Result in_range(row().between_i64(col.view, kMonth, kMonth, true, true));
  EXPECT_EQ(static_cast<const uint8_t*>(in_range->data)[0], 0x03);
  int64_t keys[6];
  row().ordinalize(col.view, keys, 6);
  EXPECT_EQ(keys[0], keys[1]);
  // Row 5 is valid, yet its key INT64_MIN is the key null rows get.
  EXPECT_EQ(keys[5], std::numeric_limits<int64_t>::min());
}

TEST(IntervalKernels, AllocationFailuresLeaveNothingBehind) {
  kit::Column<Interval> a(kit::Case{kit::Shape::kDense, kit::Validity::kRandom, 100, 1}, intervals());
  // Holds one value so that in_list has something to probe.
  KestrumSet set(4);
  set.insert(tolvek::ops::mix_hash(0));
  kit::expect_alloc_failures_clean([&] { kit::Result r(row().compare_scalar_i64(a.view, 0, 3)); });
  kit::expect_alloc_failures_clean([&] { kit::Result r(row().compare_vector(a.view, a.view, 3)); });
  kit::expect_alloc_failures_clean([&] { kit::Result r(row().between_i64(a.view, 0, 9, true, true)); });
  kit::expect_alloc_failures_clean([&] { kit::Result r(row().in_list(a.view, set)); });
}

TEST(IntervalKernels, SlotsOfTheIntervalRow) {
  using namespace tolvek::ops;
  // Each slot must hold exactly these functions.
  EXPECT_EQ(row().compare_scalar_i64, interval_compare_scalar);
  EXPECT_EQ(row().compare_vector, interval_compare_vector);
  EXPECT_EQ(row().between_i64, interval_between);
  EXPECT_EQ(row().in_list, interval_in_list);
  EXPECT_EQ(row().ordinalize, ordinalize_interval);
}

}  // namespace
