#include <gtest/gtest.h>

#include "kernels/int64_oracle.h"
#include "kernels/kit.h"
#include "tolvek/core/ops_table.h"

namespace {
const OpsRow& row4() { return *g_ops_table().row(INT64); }

TolvekVector vec(const int64_t* data, const uint32_t* sel, uint32_t d, uint32_t n, const uint8_t* valid,
                 uint8_t flags) {
  TolvekVector v;
  v.data = data;
  v.selection = sel;
  v.data_length = d;
  v.length = n;
  v.validity = valid;
  v.type = INT64;
  v.flags = flags;
  return v;
}
}  // namespace

TEST(Int64Aggregates, AgreeWithTheOracleOverTheTable) {
  kit::for_each_simd_path([](bool) {
    for (const kit::Case& c : kit::all_cases()) {
      kit::Column<int64_t> col(c);
      SCOPED_TRACE(c.name());
      int64_t got = 7;
      // The shortcut of the extremes is only true to the rows when the flags
      // are; the kit claims 0x0C only then.
      const auto s = int64_oracle::sum(col.view);
      EXPECT_EQ(row4().sum_i64(col.view, &got), s.count);
      EXPECT_EQ(got, s.value);
      const auto mn = int64_oracle::min(col.view);
      got = 7;
      EXPECT_EQ(row4().min_i64(col.view, &got), mn.count);
      EXPECT_EQ(got, mn.value);
      const auto mx = int64_oracle::max(col.view);
      got = 7;
      EXPECT_EQ(row4().max_i64(col.view, &got), mx.count);
      EXPECT_EQ(got, mx.value);
    }
  });
}

TEST(Int64Aggregates, NullsWrapAndEmptyColumns) {
  const int64_t d[3] = {1, 2, 3};
  const uint32_t sel[3] = {0, 1, 2};
  const uint8_t valid[1] = {0x05};  // row 1 null
  const TolvekVector v = vec(d, sel, 3, 3, valid, 0x03);
  int64_t out = 0;
  EXPECT_EQ(row4().sum_i64(v, &out), 2u);
  EXPECT_EQ(out, 4);
  EXPECT_EQ(row4().min_i64(v, &out), 2u);
  EXPECT_EQ(out, 1);
  EXPECT_EQ(row4().max_i64(v, &out), 2u);
  EXPECT_EQ(out, 3);

  const uint8_t none[1] = {0};
  const TolvekVector all_null = vec(d, sel, 3, 3, none, 0x03);
  const TolvekVector empty = vec(d, sel, 0, 0, nullptr, 0x03);
  for (const TolvekVector& e : {all_null, empty}) {
    EXPECT_EQ(row4().sum_i64(e, &out), 0u);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(row4().min_i64(e, &out), 0u);
    EXPECT_EQ(out, INT64_MAX);
    EXPECT_EQ(row4().max_i64(e, &out), 0u);
    EXPECT_EQ(out, INT64_MIN);
  }

  const int64_t big[2] = {INT64_MAX, 1};
  EXPECT_EQ(row4().sum_i64(vec(big, sel, 2, 2, nullptr, 0x03), &out), 2u);
  EXPECT_EQ(out, INT64_MIN);
}

TEST(Int64Aggregates, OrderedShortcutOnlyWhenTheFlagsAllowIt) {
  const int64_t d[3] = {5, 7, 9};
  const uint32_t codes[10] = {1, 1, 2, 0, 1, 2, 1, 0, 1, 1};
  const uint8_t valid[2] = {0xB7, 0x03};  // rows 3 and 6 null: 8 of 10 valid
  int64_t out = 0;
  // Flags 0x0C: the ends without a scan, counting the valid rows.
  const TolvekVector ordered = vec(d, codes, 3, 10, valid, 0x0C);
  EXPECT_EQ(row4().min_i64(ordered, &out), 8u);
  EXPECT_EQ(out, 5);
  EXPECT_EQ(row4().max_i64(ordered, &out), 8u);
  EXPECT_EQ(out, 9);
  // Ascending only: scanned, so the least selected value of a valid row.
  const uint32_t no_five[10] = {1, 1, 2, 1, 1, 2, 1, 1, 1, 1};
  const TolvekVector asc = vec(d, no_five, 3, 10, valid, 0x04);
  EXPECT_EQ(row4().min_i64(asc, &out), 8u);
  EXPECT_EQ(out, 7);
  // data_length equal to length: scanned.
  const uint32_t id3[3] = {1, 1, 1};
  EXPECT_EQ(row4().min_i64(vec(d, id3, 3, 3, nullptr, 0x0C), &out), 3u);
  EXPECT_EQ(out, 7);
}

// Flags that claim ascending, fully referenced values over an empty buffer
// must not send the shortcut to data[-1] (data_length 0 would read
// data[0xFFFFFFFF] for the maximum): the kernels scan instead.
TEST(Int64Aggregates, OrderedFlagsOverNoPhysicalValueAreScanned) {
  const uint32_t sel[4] = {0, 0, 0, 0};
  const uint8_t none[1] = {0};
  std::unique_ptr<int64_t[]> empty(new int64_t[0]);
  const TolvekVector v = vec(empty.get(), sel, 0, 4, none, 0x0C);
  int64_t out = 0;
  EXPECT_EQ(row4().max_i64(v, &out), 0u);
  EXPECT_EQ(out, INT64_MIN);
  EXPECT_EQ(row4().min_i64(v, &out), 0u);
  EXPECT_EQ(out, INT64_MAX);
}

TEST(Int64OrdinalKeys, IntNullAndBoolRows) {
  for (const kit::Case& c : kit::all_cases()) {
    kit::Column<int64_t> col(c);
    SCOPED_TRACE(c.name());
    for (uint32_t n : {c.length, c.length / 2}) {
      std::vector<int64_t> out(n + 1, 42);
      row4().ordinalize(col.view, out.data(), n);
      const auto want = int64_oracle::ordinalize(col.view, n);
      EXPECT_EQ(std::vector<int64_t>(out.begin(), out.begin() + n), want);
      EXPECT_EQ(out[n], 42);  // nothing past n
    }
  }
  const int64_t d[4] = {5, -3, 9, INT64_MIN};
  const uint32_t sel[4] = {0, 1, 2, 3};
  const uint8_t valid[1] = {0x0B};
  int64_t out[4];
  row4().ordinalize(vec(d, sel, 4, 4, valid, 0x03), out, 4);
  EXPECT_EQ(std::vector<int64_t>(out, out + 4), (std::vector<int64_t>{5, -3, INT64_MIN, INT64_MIN}));

  // Null row: INT64_MIN whatever v holds; nothing with n = 0.
  const OpsRow& null_row = *g_ops_table().row(NULL_TYPE);
  int64_t keys[4] = {1, 1, 1, 1};
  null_row.ordinalize(TolvekVector{}, keys, 3);
  EXPECT_EQ(std::vector<int64_t>(keys, keys + 4), (std::vector<int64_t>{INT64_MIN, INT64_MIN, INT64_MIN, 1}));
  null_row.ordinalize(TolvekVector{}, keys + 3, 0);
  EXPECT_EQ(keys[3], 1);

  // Bool rows [true, false, null] and a constant true over four rows.
  const OpsRow& bool_row = *g_ops_table().row(BOOL);
  const uint8_t bits[1] = {0x05};
  const uint8_t bvalid[1] = {0x03};
  TolvekVector b;
  b.data = bits;
  b.selection = sel;
  b.data_length = 3;
  b.length = 3;
  b.validity = bvalid;
  b.type = BOOL;
  bool_row.ordinalize(b, out, 3);
  EXPECT_EQ(std::vector<int64_t>(out, out + 3), (std::vector<int64_t>{1, 0, INT64_MIN}));
  const uint8_t one[1] = {0x01};
  const uint32_t zeros[4] = {0, 0, 0, 0};
  b.data = one;
  b.selection = zeros;
  b.data_length = 1;
  b.length = 4;
  b.validity = nullptr;
  bool_row.ordinalize(b, out, 4);
  EXPECT_EQ(std::vector<int64_t>(out, out + 4), (std::vector<int64_t>{1, 1, 1, 1}));
}
