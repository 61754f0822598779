// Sum, minimum, maximum and ordinal keys of the int8, int16 and int32 rows
// against the row rules over the shape x validity x length table.
#include <gtest/gtest.h>

#include <limits>

#include "kernels/kit.h"
#include "kernels/narrow_oracle.h"
#include "tolvek/core/ops_table.h"
#include "tolvek/kernels/narrow_kernels.h"

using narrow_oracle::Agg;

namespace {

template <class T>
void check_aggregates(uint32_t type) {
  const OpsRow& r = *g_ops_table().row(type);
  const struct {
    Agg agg;
    tolvek::ops::AggI64Fn fn;
  } kernels[] = {{Agg::kSum, r.sum_i64}, {Agg::kMin, r.min_i64}, {Agg::kMax, r.max_i64}};
  kit::for_each_simd_path([&](bool) {
    for (const kit::Case& c : kit::all_cases(9)) {
      SCOPED_TRACE(c.name());
      kit::Column<T> v(c);
      for (const auto& k : kernels) {
        const auto [want, count] = narrow_oracle::aggregate<T>(v.view, k.agg);
        int64_t got = 12345;
        EXPECT_EQ(k.fn(v.view, &got), count);
        EXPECT_EQ(got, want) << "aggregate " << static_cast<int>(k.agg);
      }
    }
  });
  // Long dense columns of the extremes: the block sums of the narrow widths
  // must not overflow, and the sum must not wrap.
  for (T x : {std::numeric_limits<T>::max(), std::numeric_limits<T>::min()}) {
    std::vector<T> data(300000, x);
    TolvekVector v;
    v.data = data.data();
    v.selection = tolvek_identity_sel(static_cast<uint32_t>(data.size()));
    v.length = v.data_length = static_cast<uint32_t>(data.size());
    v.flags = SEL_IDENTITY | SEL_PERMUTATION;
    int64_t s = 0;
    EXPECT_EQ(r.sum_i64(v, &s), data.size());
    EXPECT_EQ(s, static_cast<int64_t>(x) * static_cast<int64_t>(data.size()));
  }
}

template <class T>
void check_ordinal_keys(uint32_t type) {
  const OpsRow& r = *g_ops_table().row(type);
  for (const kit::Case& c : kit::all_cases(13)) {
    SCOPED_TRACE(c.name());
    kit::Column<T> v(c);
    for (uint32_t n : {c.length, c.length / 2}) {
      std::vector<int64_t> out(n + 1, 77);  // one past n: must stay untouched
      r.ordinalize(v.view, out.data(), n);
      std::vector<int64_t> want = narrow_oracle::ordinal_keys<T>(v.view, n);
      want.push_back(77);
      EXPECT_EQ(out, want);
    }
  }
}

}  // namespace

TEST(NarrowAggregates, MatchTheRowRules) {
  check_aggregates<int8_t>(INT8);
  check_aggregates<int16_t>(INT16);
  check_aggregates<int32_t>(INT32);
  check_aggregates<int32_t>(INT32_ALIAS_30);
  check_aggregates<int32_t>(INT32_ALIAS_41);
}

TEST(NarrowAggregates, OrdinalKeysMatchTheRowRule) {
  check_ordinal_keys<int8_t>(INT8);
  check_ordinal_keys<int16_t>(INT16);
  check_ordinal_keys<int32_t>(INT32);
  check_ordinal_keys<int32_t>(INT32_ALIAS_41);
}

TEST(NarrowAggregates, EmptyConstantAndIdentityColumns) {
  using namespace tolvek::ops;
  TolvekVector empty;
  empty.selection = tolvek_identity_sel(0);
  int64_t out = 1;
  EXPECT_EQ(i8_sum(empty, &out), 0u);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(i16_min(empty, &out), 0u);
  EXPECT_EQ(out, 32767);
  EXPECT_EQ(i32_max(empty, &out), 0u);
  EXPECT_EQ(out, INT32_MIN);

  // A constant -5 over 10 rows with rows 3 and 7 null.
  const int8_t five = -5;
  const uint32_t zeros[10] = {};
  const uint8_t validity[2] = {0x77, 0x03};
  TolvekVector c;
  c.data = &five;
  c.selection = zeros;
  c.data_length = 1;
  c.length = 10;
  c.validity = validity;
  EXPECT_EQ(i8_sum(c, &out), 8u);
  EXPECT_EQ(out, -40);
  EXPECT_EQ(i8_min(c, &out), 8u);
  EXPECT_EQ(out, -5);
  EXPECT_EQ(i8_max(c, &out), 8u);
  EXPECT_EQ(out, -5);

  // SEL_IDENTITY is trusted by the aggregates (data[i]); the keys always follow the selection.
  const int16_t data[3] = {1, 2, 3};
  const uint32_t reversed[3] = {2, 1, 0};
  TolvekVector v;
  v.data = data;
  v.selection = reversed;
  v.data_length = v.length = 3;
  v.flags = SEL_IDENTITY;
  EXPECT_EQ(i16_min(v, &out), 3u);
  EXPECT_EQ(out, 1);
  int64_t keys[3];
  g_ops_table().row(INT16)->ordinalize(v, keys, 3);
  EXPECT_EQ(keys[0], 3);
}
