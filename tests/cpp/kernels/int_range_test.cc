// Range predicates of the integer rows, through the kernel table.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/compare_isa_paths.h"
#include "kernels/int_range_oracle.h"
#include "kernels/kit.h"
#include "kernels/type_row.h"
#include "tolvek/core/ops_table.h"
#include "tolvek/kernels/int_range.h"

namespace {

// One pair of bounds handed to between_i64 as it stands; the caller varies whether each end is
// inclusive.
struct Bounds {
  int64_t lo, hi;
};

// Bounds inside, at and beyond the type's range, reversed, and the int64
// extremes (which the UINT64 row reads as 2^63 and 2^64 - 1).
template <class T>
std::vector<Bounds> bounds_for(const TolvekVector& v, uint64_t seed) {
  // For UINT64 the minimum 0 fits; for the other widths both limits fit in int64 unchanged.
  const int64_t tmin = static_cast<int64_t>(std::numeric_limits<T>::min());
  // UINT64's maximum does not fit in int64, so the bit pattern -1 is used: read unsigned, as
  // between_u64 and the UINT64 row read it, it is 2^64 - 1.
  const int64_t tmax = std::is_same_v<T, uint64_t> ? -1 : static_cast<int64_t>(std::numeric_limits<T>::max());
  int64_t a = -3, b = 40;
  // Two bounds are taken from the stored elements, not from the rows through the selection, so
  // some bounds equal values that are present. An empty element buffer keeps -3 and 40. A UINT64
  // element of 2^63 or more becomes a negative int64 with the same bits.
  if (v.data_length > 0) {
    a = static_cast<int64_t>(static_cast<const T*>(v.data)[seed % v.data_length]);
    b = static_cast<int64_t>(static_cast<const T*>(v.data)[(seed * 7 + 1) % v.data_length]);
  }
  const int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  // Reversed pairs such as {b, a} and {0, -1} select nothing on the narrow rows. On UINT64, {0,
  // -1} spans every value and {kMin, -1} spans 2^63 to 2^64 - 1.
  const std::vector<Bounds> all = {{a, b},          {b, a},          {a, a},           {tmin, tmax},
                                   {-1000, 1000},   {kMin, kMax},    {40000, 50000},   {-5, 300},
                                   {kMin, -1},      {0, -1},         {tmax, tmax},     {-1, 0}};
  // Offsets 0, 3 and 7 modulo the 12 entries give three different bounds per case, and the seed
  // rotates which ones.
  return {all[seed % all.size()], all[(seed + 3) % all.size()], all[(seed + 7) % all.size()]};
}

template <class T>
class IntRange : public ::testing::Test {};
using Widths = ::testing::Types<int8_t, int16_t, int32_t, uint8_t, uint16_t, uint32_t, uint64_t>;
// Seven element widths; each test body runs once per width with T bound to it.
TYPED_TEST_SUITE(IntRange, Widths);

TYPED_TEST(IntRange, MatchesOracleOverEveryShapeValidityAndLength) {
  using T = TypeParam;
  const OpsRow& row = kit::type_row<T>();
  for (const kit::Case& c : kit::all_cases()) {
    kit::Column<T> col(c);
    SCOPED_TRACE(c.name());
    // UINT64 reads through its selection: its steps run on the shared identity.
    const bool dense = c.shape == kit::Shape::kDense;
    // The oracle keeps reading col.view, so the shared-identity view must describe the same rows
    // for the check to hold.
    const TolvekVector view =
        dense && std::is_same_v<T, uint64_t> ? compare_isa_paths::on_shared_identity(col.view) : col.view;
    // Repeats the bounds loop on each level of the comparison steps that compare_isa_paths offers
    // for this shape.
    compare_isa_paths::for_each_level(dense, [&] {
      for (const Bounds& b : bounds_for<T>(col.view, c.seed)) {
        for (int flags = 0; flags < 4; ++flags) {
          // Bit 0 of flags makes lo inclusive and bit 1 makes hi inclusive, so 0..3 covers all
          // four combinations of ends.
          const bool li = flags & 1, hi = flags & 2;
          SCOPED_TRACE(testing::Message() << "[" << b.lo << ", " << b.hi << "] " << li << hi);
          kit::Result r(row.between_i64(view, b.lo, b.hi, li, hi));
          const kit::BoolRows want = std::is_same_v<T, uint64_t>
                                         ? int_range_oracle::between_u64(col.view, b.lo, b.hi, li, hi)
                                         : int_range_oracle::between<T>(col.view, b.lo, b.hi, li, hi);
          // A validity bitmap is expected exactly when the input carried one.
          kit::expect_bool_result(r.r, want, col.view.validity != nullptr);
          // This return leaves only the lambda; the check after for_each_level then ends the test,
          // so one failure is not followed by a flood of others.
          if (testing::Test::HasFailure()) return;
        }
      }
    });
    if (testing::Test::HasFailure()) return;
  }
}

TYPED_TEST(IntRange, AllocationFailuresLeaveNothingBehind) {
  using T = TypeParam;
  const OpsRow& row = kit::type_row<T>();
  for (kit::Shape s : {kit::Shape::kDense, kit::Shape::kDictionary, kit::Shape::kConstant}) {
    kit::Column<T> col(kit::Case{s, kit::Validity::kRandom, 200, 5});
    // Fixed bounds [1, 9) over 200 rows with random nulls, in three shapes; failed allocations
    // must leave nothing allocated.
    kit::expect_alloc_failures_clean([&] { kit::Result r(row.between_i64(col.view, 1, 9, true, false)); });
  }
}

// The cases the rows have always answered this way: unclamped int64 bounds on
// the narrow rows, unsigned bits on UINT64.
TEST(IntRangeRows, BoundsAreReadAsTheRowReadsThem) {
  // T comes from the type of value, so the literal's type picks the element width. The column has
  // one dense valid row, and the low bit of the first result byte is row 0's answer.
  auto one = [](uint32_t type, auto value, int64_t lo, int64_t hi, bool li, bool hi_) {
    using T = decltype(value);
    kit::Column<T> col(kit::Case{kit::Shape::kDense, kit::Validity::kNone, 1, 1}, [value](kit::Rng&) { return value; });
    kit::Result r(g_ops_table().row(type)->between_i64(col.view, lo, hi, li, hi_));
    return static_cast<const uint8_t*>(r->data)[0] == 1;
  };
  // The bounds are not cast to the row's width: 255 stays 255, so -1 lies outside.
  EXPECT_FALSE(one(INT8, int8_t{-1}, 255, 255, true, true));
  EXPECT_TRUE(one(UINT8, uint8_t{3}, -5, 10, false, true));    // a negative lo admits every value
  EXPECT_FALSE(one(UINT8, uint8_t{0}, -5, -1, true, true));     // a negative hi admits none
  // A hi above the type's maximum is kept as it is and admits 255.
  EXPECT_TRUE(one(UINT8, uint8_t{255}, 0, 300, true, true));
  EXPECT_TRUE(one(UINT32, uint32_t{4294967295u}, 0, 4294967295, true, true));
  EXPECT_FALSE(one(UINT32, uint32_t{4294967295u}, 0, 4294967295, true, false));
  EXPECT_FALSE(one(UINT32, uint32_t{5}, 0, -1, true, true));   // narrow rows: -1 is below 0
  EXPECT_TRUE(one(UINT64, uint64_t{5}, 0, -1, true, true));    // UINT64: -1 is 2^64 - 1
  // On UINT64, -1 is 2^64 - 1, so [-1, -1] holds only the maximum, and an exclusive lo drops it.
  EXPECT_TRUE(one(UINT64, ~uint64_t{0}, -1, -1, true, true));
  EXPECT_FALSE(one(UINT64, ~uint64_t{0}, -1, -1, false, true));
  // kMin's bits read as 2^63: 2^63 is in, while 2^63 - 1 just below it is out.
  EXPECT_TRUE(one(UINT64, uint64_t{1} << 63, std::numeric_limits<int64_t>::min(), -1, true, true));
  EXPECT_FALSE(one(UINT64, (uint64_t{1} << 63) - 1, std::numeric_limits<int64_t>::min(), -1, true, true));
  // On UINT64, [-1, 0] is [2^64 - 1, 0], a reversed range, so even 0 is out.
  EXPECT_FALSE(one(UINT64, uint64_t{0}, -1, 0, true, true));
  // Every int8 value is above the int64 minimum, yet -128 is not above -128.
  EXPECT_TRUE(one(INT8, int8_t{-128}, std::numeric_limits<int64_t>::min(), 0, false, true));
  EXPECT_FALSE(one(INT8, int8_t{-128}, -128, 127, false, true));
}

TEST(IntRangeTable, SlotsOfTheIntegerRows) {
  using namespace tolvek::ops;
  const OpsTable& t = g_ops_table();
  // The two INT32 aliases must point at the same kernel as INT32, and the float rows have no
  // integer range slot.
  EXPECT_EQ(t.row(INT8)->between_i64, i8_between);
  EXPECT_EQ(t.row(INT16)->between_i64, i16_between);
  EXPECT_EQ(t.row(INT32)->between_i64, i32_between);
  EXPECT_EQ(t.row(INT32_ALIAS_30)->between_i64, i32_between);
  EXPECT_EQ(t.row(INT32_ALIAS_41)->between_i64, i32_between);
  EXPECT_EQ(t.row(UINT8)->between_i64, u8_between);
  EXPECT_EQ(t.row(UINT16)->between_i64, u16_between);
  EXPECT_EQ(t.row(UINT32)->between_i64, u32_between);
  EXPECT_EQ(t.row(UINT64)->between_i64, u64_between);
  EXPECT_EQ(t.row(FLOAT32)->between_i64, nullptr);
  EXPECT_EQ(t.row(FLOAT64)->between_i64, nullptr);
}

}  // namespace
