// List membership of the fixed-width rows, through the kernel table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "kernels/compare_isa_paths.h"
#include "kernels/fixed_in_list_oracle.h"
#include "kernels/kit.h"
#include "kernels/type_row.h"
#include "tolvek/core/kestrum_set.h"
#include "tolvek/core/ops_table.h"
#include "tolvek/core/row_hash.h"
#include "tolvek/kernels/fixed_in_list.h"

namespace {

// A set as the engine builds it: the mixed keys of the wanted values.
KestrumSet set_of(const std::set<uint64_t>& keys) {
  KestrumSet s(keys.size());
  for (uint64_t k : keys) s.insert(tolvek::ops::mix_hash(k));
  return s;
}

// Wanted keys: a few of the column's own values and a few it lacks.
template <class T>
std::set<uint64_t> wanted_for(const kit::Column<T>& col, uint64_t seed) {
  std::set<uint64_t> keys;
  for (uint32_t k = 0; k < col.view.data_length; k += 3 + static_cast<uint32_t>(seed % 5)) {
    keys.insert(fixed_in_list_oracle::key(col.data[k]));
  }
  for (uint64_t extra : {uint64_t{12345}, ~uint64_t{0}, uint64_t{7} + seed}) keys.insert(extra);
  return keys;
}

template <class T>
class FixedInList : public ::testing::Test {};
using Types = ::testing::Types<int8_t, int16_t, int32_t, uint8_t, uint16_t, uint32_t, uint64_t, float, double>;
TYPED_TEST_SUITE(FixedInList, Types);

TYPED_TEST(FixedInList, MatchesOracleOverEveryShapeValidityAndLength) {
  using T = TypeParam;
  std::vector<kit::Case> cases = kit::all_cases();
  // Batches of 1,024 keys: one past the second boundary as well.
  for (kit::Shape s : kit::shapes()) cases.push_back(kit::Case{s, kit::Validity::kRandom, 2049, 900 + static_cast<uint64_t>(s)});
  // Byte columns are scanned for their values a stretch of rows at a time.
  for (kit::Validity v : {kit::Validity::kNone, kit::Validity::kRuns64}) cases.push_back(kit::Case{kit::Shape::kDense, v, 9000, 77});
  for (const kit::Case& c : cases) {
    kit::Column<T> col(c);
    SCOPED_TRACE(c.name());
    const std::set<uint64_t> wanted = wanted_for(col, c.seed);
    const KestrumSet set = set_of(wanted);
    const kit::BoolRows want = fixed_in_list_oracle::in_list<T>(col.view, wanted);
    kit::Result r(kit::type_row<T>().in_list(col.view, set));
    kit::expect_bool_result(r.r, want, col.view.validity != nullptr);
    // Dense columns also read row i as element i through the shared identity
    // selection, on every level of the comparison steps.
    if (c.shape == kit::Shape::kDense) {
      compare_isa_paths::for_each_level(true, [&] {
        kit::Result direct(kit::type_row<T>().in_list(compare_isa_paths::on_shared_identity(col.view), set));
        kit::expect_bool_result(direct.r, want, col.view.validity != nullptr);
      });
    }
    if (testing::Test::HasFailure()) return;
  }
}

// A set without slots, or one with no empty slot, is refused at the first
// probe; a call that probes nothing never looks at it.
TYPED_TEST(FixedInList, BrokenSetsAreRefusedAtTheFirstProbe) {
  using T = TypeParam;
  constexpr bool kShortcuts = !std::is_floating_point_v<T>;
  KestrumSet empty;  // capacity 0
  KestrumSet full;
  full.capacity = 16;
  full.ctrl.assign(16 + 15, 0x01);  // every slot holds a tag, none matches what is asked
  full.slot_hashes.assign(16, 0);
  const char* kMessage = "KestrumSet probe exhausted table capacity";
  for (const KestrumSet* s : {&empty, &full}) {
    for (kit::Shape shape : {kit::Shape::kDense, kit::Shape::kConstant, kit::Shape::kDictionary}) {
      kit::Column<T> col(kit::Case{shape, kit::Validity::kRandom, 40, 3}, [](kit::Rng&) { return T(99); });
      SCOPED_TRACE(kit::shape_name(shape));
      kit::expect_throw<std::runtime_error>([&] { kit::Result r(kit::type_row<T>().in_list(col.view, *s)); }, kMessage);
      kit::expect_alloc_failures_clean([&] {
        try {
          kit::Result r(kit::type_row<T>().in_list(col.view, *s));
        } catch (const std::runtime_error&) {
        }
      });
      kit::Column<T> all_null(kit::Case{shape, kit::Validity::kAllNull, 40, 4});
      if (kShortcuts && shape != kit::Shape::kDense) {
        // The constant and dictionary paths probe their values whatever the rows.
        kit::expect_throw<std::runtime_error>([&] { kit::Result r(kit::type_row<T>().in_list(all_null.view, *s)); }, kMessage);
      } else {
        kit::Result r(kit::type_row<T>().in_list(all_null.view, *s));
        kit::expect_bool_result(r.r, fixed_in_list_oracle::in_list<T>(all_null.view, {}), true);
      }
    }
  }
  if constexpr (kShortcuts) {
    kit::Column<T> none(kit::Case{kit::Shape::kConstant, kit::Validity::kNone, 0, 5});
    kit::expect_throw<std::runtime_error>([&] { kit::Result r(kit::type_row<T>().in_list(none.view, empty)); }, kMessage);
  }
}

// Long 16-bit columns are answered from a table of their values, each probed
// once: over values of few kinds (every row scanned for them) and of every
// kind (the scan ends once all are probed), read through codes or directly.
TEST(FixedInListSixteenBit, LongColumnsMatchTheOracle) {
  const uint32_t n = (1u << 20) + 37;
  auto run = [&](auto zero) {
    using T = decltype(zero);
    const kit::ValueSource<T> any = [](kit::Rng& rng) { return static_cast<T>(rng()); };
    struct Config {
      bool every_kind;
      kit::Validity validity;
      kit::Shape shape;
    };
    for (const Config& k : {Config{false, kit::Validity::kNone, kit::Shape::kDense},
                            Config{false, kit::Validity::kRandom, kit::Shape::kPermutation},
                            Config{true, kit::Validity::kRandom, kit::Shape::kDense},
                            Config{true, kit::Validity::kNone, kit::Shape::kPermutation}}) {
      kit::Column<T> col(kit::Case{k.shape, k.validity, n, 21}, k.every_kind ? any : kit::default_values<T>());
      SCOPED_TRACE(col.c.name());
      const bool has_validity = k.validity != kit::Validity::kNone;
      const std::set<uint64_t> wanted = wanted_for(col, 40000);
      const KestrumSet set = set_of(wanted);
      const kit::BoolRows want = fixed_in_list_oracle::in_list<T>(col.view, wanted);
      kit::Result r(kit::type_row<T>().in_list(col.view, set));
      kit::expect_bool_result(r.r, want, has_validity);
      if (k.shape == kit::Shape::kDense) {
        kit::Result direct(kit::type_row<T>().in_list(compare_isa_paths::on_shared_identity(col.view), set));
        kit::expect_bool_result(direct.r, want, has_validity);
      }
      KestrumSet empty;
      kit::expect_throw<std::runtime_error>([&] { kit::Result e(kit::type_row<T>().in_list(col.view, empty)); },
                                            "KestrumSet probe exhausted table capacity");
    }
  };
  run(int16_t{0});
  run(uint16_t{0});
}

TYPED_TEST(FixedInList, AllocationFailuresLeaveNothingBehind) {
  using T = TypeParam;
  const KestrumSet set = set_of({1, 2, 3});
  for (kit::Shape s : {kit::Shape::kDense, kit::Shape::kDictionary, kit::Shape::kConstant}) {
    kit::Column<T> col(kit::Case{s, kit::Validity::kRandom, 300, 5});
    kit::expect_alloc_failures_clean([&] { kit::Result r(kit::type_row<T>().in_list(col.view, set)); });
  }
}

// Keys across the rows: what each row's value matches in a list of int64
// (or float bit) keys.
TEST(FixedInListKeys, KeysFollowTheRowType) {
  auto member = [](uint32_t type, auto value, uint64_t key) {
    using T = decltype(value);
    kit::Column<T> col(kit::Case{kit::Shape::kDense, kit::Validity::kNone, 1, 1}, [value](kit::Rng&) { return value; });
    const KestrumSet set = set_of({key});
    kit::Result r(g_ops_table().row(type)->in_list(col.view, set));
    return static_cast<const uint8_t*>(r->data)[0] == 1;
  };
  const uint64_t minus_one = ~uint64_t{0};
  EXPECT_TRUE(member(INT8, int8_t{-1}, minus_one));
  EXPECT_TRUE(member(INT16, int16_t{-1}, minus_one));
  EXPECT_TRUE(member(INT32, int32_t{-1}, minus_one));
  EXPECT_TRUE(member(UINT8, uint8_t{255}, 255));
  EXPECT_FALSE(member(UINT8, uint8_t{255}, minus_one));
  EXPECT_FALSE(member(INT8, int8_t{-1}, 255));
  EXPECT_TRUE(member(UINT64, ~uint64_t{0}, minus_one));
  EXPECT_FALSE(member(UINT32, uint32_t{4294967295u}, minus_one));
  EXPECT_TRUE(member(UINT32, uint32_t{4294967295u}, 4294967295u));
  // Float keys are the bits as stored: membership by bits, not by order.
  EXPECT_FALSE(member(FLOAT64, -0.0, 0));
  EXPECT_TRUE(member(FLOAT64, 1.0, 0x3FF0000000000000ULL));
  EXPECT_FALSE(member(FLOAT32, 1.0f, 0x3FF0000000000000ULL));
  EXPECT_TRUE(member(FLOAT32, 1.0f, 0x3F800000ULL));
  EXPECT_FALSE(member(FLOAT64, std::nan("1"), 0x7FF8000000000000ULL));
  EXPECT_TRUE(member(FLOAT64, std::nan(""), 0x7FF8000000000000ULL));
}

// A row whose hash shares the stored hash's tag but not its other bits is no
// member: a hand-built set holds a hash one bit away from the row's.
TEST(FixedInListKeys, SameTagDifferentHashIsNoMember) {
  const uint64_t h = tolvek::ops::mix_hash(42);
  KestrumSet set(4);
  set.insert(h ^ 1);
  kit::Column<int32_t> col(kit::Case{kit::Shape::kDense, kit::Validity::kNone, 9, 1}, [](kit::Rng&) { return 42; });
  kit::Result r(g_ops_table().row(INT32)->in_list(col.view, set));
  EXPECT_EQ(static_cast<const uint8_t*>(r->data)[0], 0);
  EXPECT_EQ(static_cast<const uint8_t*>(r->data)[1], 0);
}

TEST(FixedInListTable, SlotsOfTheFixedWidthRows) {
  using namespace tolvek::ops;
  const OpsTable& t = g_ops_table();
  const std::pair<uint32_t, InListFn> wants[] = {
      {INT8, i8_in_list},    {INT16, i16_in_list},   {INT32, i32_in_list},   {INT32_ALIAS_30, i32_in_list},
      {INT32_ALIAS_41, i32_in_list}, {FLOAT32, f32_in_list}, {FLOAT64, f64_in_list}, {UINT8, u8_in_list},
      {UINT16, u16_in_list}, {UINT32, u32_in_list},  {UINT64, u64_in_list}};
  for (const auto& [type, fn] : wants) EXPECT_EQ(t.row(type)->in_list, fn) << type;
}

}  // namespace
