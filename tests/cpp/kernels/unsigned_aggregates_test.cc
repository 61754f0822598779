/*
 * Checks the sum, minimum, maximum and ordinal-key kernels of the four unsigned rows of the ops
 * table against unsigned_oracle. The table sweep runs every kit case through check_aggregates
 * under each SIMD path, then compares the ordinal keys of all rows and of a half-length prefix
 * while watching one slot past the end. The fixed tests pin values the sweep may not reach: sums
 * at the top of each range, start values on empty and all-null columns, unsigned uint64 order and
 * its keys, and which kernels follow the selection rather than SEL_IDENTITY.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kernels/kit.h"
#include "kernels/unsigned_oracle.h"
#include "tolvek/core/ops_table.h"

using unsigned_oracle::Agg;

namespace {

// Chooses the row by width alone, so it is meant only for the unsigned element types used here.
template <class T>
constexpr uint32_t type_of() {
  return sizeof(T) == 1 ? UINT8 : sizeof(T) == 2 ? UINT16 : sizeof(T) == 4 ? UINT32 : UINT64;
}

template <class T>
TolvekVector vec(const T* data, const uint32_t* sel, uint32_t d, uint32_t n, const uint8_t* valid, uint8_t flags) {
  // Zero-initialising the view leaves any field not set below at zero.
  TolvekVector v{};
  v.data = data;
  v.selection = sel;
  v.data_length = d;
  v.length = n;
  v.validity = valid;
  v.type = type_of<T>();
  v.flags = flags;
  return v;
}

template <class T>
void check_aggregates(const OpsRow& row, const TolvekVector& v) {
  // Each kernel is paired with the oracle aggregate it must match, so one loop checks all three.
  const struct {
    tolvek::ops::AggI64Fn fn;
    Agg agg;
  } members[] = {{row.sum_i64, Agg::kSum}, {row.min_i64, Agg::kMin}, {row.max_i64, Agg::kMax}};
  for (const auto& m : members) {
    const auto want = unsigned_oracle::aggregate<T>(m.agg, v);
    // The output starts at 7 rather than 0, so a kernel that leaves it unwritten cannot pass where
    // the answer is 0.
    int64_t got = 7;
    // The return value is the count of rows taken into the aggregate, checked apart from the value
    // written.
    EXPECT_EQ(m.fn(v, &got), want.count);
    EXPECT_EQ(got, want.value) << "aggregate " << static_cast<int>(m.agg);
  }
}

template <class T>
void aggregates_over_the_table() {
  const OpsRow& row = *g_ops_table().row(type_of<T>());
  kit::for_each_simd_path([&](bool) {
    for (const kit::Case& c : kit::all_cases(static_cast<uint64_t>(sizeof(T)) * 1000)) {
      kit::Column<T> col(c, kit::default_values<T>(), type_of<T>());
      SCOPED_TRACE(c.name());
      check_aggregates<T>(row, col.view);
      if (c.shape == kit::Shape::kDense) {
        // The shared identity buffer as the selection, without the flag that
        // promises it: the uint64 members read the values in place.
        TolvekVector shared = col.view;
        shared.selection = tolvek_identity_sel(c.length);
        shared.flags = 0;
        SCOPED_TRACE("shared identity selection");
        check_aggregates<T>(row, shared);
      }
    }
  });
  for (const kit::Case& c : kit::all_cases(static_cast<uint64_t>(sizeof(T)) * 1000)) {
    kit::Column<T> col(c, kit::default_values<T>(), type_of<T>());
    SCOPED_TRACE(c.name());
    // Keys of every row, and of a shorter prefix (nothing past n written).
    for (uint32_t n : {c.length, c.length / 2}) {
      // One extra slot holds the 0x5A5A5A5A sentinel; if it changes, the kernel wrote a key past
      // n.
      std::vector<int64_t> keys(n + 1, 0x5A5A5A5A);
      row.ordinalize(col.view, keys.data(), n);
      const std::vector<int64_t> want = unsigned_oracle::ordinalize<T>(col.view, n);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), keys.begin())) << "keys of " << n << " rows";
      EXPECT_EQ(keys[n], 0x5A5A5A5A);
    }
  }
}

}  // namespace

TEST(UnsignedAggregates, AgreeWithTheOracleOverTheTable) {
  aggregates_over_the_table<uint8_t>();
  aggregates_over_the_table<uint16_t>();
  aggregates_over_the_table<uint32_t>();
  aggregates_over_the_table<uint64_t>();
}

// Long dense columns at the top of each range: the narrow sums widen before
// they add (the vector blocks must not carry out of their lanes), and the
// uint64 sum wraps modulo 2^64.
TEST(UnsignedAggregates, LongColumnsAtTheTopOfTheRange) {
  // Worked sums: 255 × 200000 = 51000000 fits easily, and even 4294967295 × 200000 stays below
  // 2^64, so only the uint64 case wraps.
  const uint32_t n = 200000;
  std::vector<uint32_t> sel(n);
  for (uint32_t i = 0; i < n; ++i) sel[i] = i;
  auto check = [&](auto top, uint64_t want_sum) {
    using T = decltype(top);
    std::vector<T> d(n, top);
    // The vector claims identity and permutation and gives a true identity array, so every kernel
    // path reads the same rows.
    const TolvekVector v = vec<T>(d.data(), sel.data(), n, n, nullptr, SEL_IDENTITY | SEL_PERMUTATION);
    const OpsRow& row = *g_ops_table().row(type_of<T>());
    int64_t out = 0;
    EXPECT_EQ(row.sum_i64(v, &out), n);
    // A sum above INT64_MAX comes back as its bit pattern, so the comparison is made as uint64.
    EXPECT_EQ(static_cast<uint64_t>(out), want_sum) << sizeof(T);
    EXPECT_EQ(row.max_i64(v, &out), n);
    EXPECT_EQ(static_cast<uint64_t>(out), static_cast<uint64_t>(top));
  };
  check(uint8_t{255}, uint64_t{255} * n);
  check(uint16_t{65535}, uint64_t{65535} * n);
  check(uint32_t{4294967295u}, uint64_t{4294967295u} * n);
  // UINT64_MAX × n is -n modulo 2^64, written as 0 - n.
  check(uint64_t{UINT64_MAX}, static_cast<uint64_t>(0) - n);
}

TEST(UnsignedAggregates, EmptyAndAllNullColumnsWriteTheStartValues) {
  const uint32_t sel[2] = {0, 1};
  const uint8_t none[1] = {0};
  const uint8_t d8[2] = {7, 9};
  const uint16_t d16[2] = {7, 9};
  const uint32_t d32[2] = {7, 9};
  const uint64_t d64[2] = {7, 9};
  struct Want {
    uint32_t type;
    const void* data;
    int64_t min;
  } wants[] = {{UINT8, d8, 255}, {UINT16, d16, 65535}, {UINT32, d32, 4294967295}, {UINT64, d64, -1}};
  for (const Want& w : wants) {
    const OpsRow& row = *g_ops_table().row(w.type);
    // n = 0 has no bitmap, and n = 2 has a bitmap with no valid bit, so both give a count of 0 and
    // the start values.
    for (uint32_t n : {0u, 2u}) {
      TolvekVector v{};
      v.data = w.data;
      v.selection = sel;
      v.data_length = 2;
      v.length = n;
      v.validity = n == 0 ? nullptr : none;
      v.type = w.type;
      v.flags = SEL_IDENTITY | SEL_PERMUTATION;
      int64_t out = 5;
      EXPECT_EQ(row.min_i64(v, &out), 0u);
      EXPECT_EQ(out, w.min) << w.type;
      out = 5;
      EXPECT_EQ(row.max_i64(v, &out), 0u);
      EXPECT_EQ(out, 0);
      out = 5;
      EXPECT_EQ(row.sum_i64(v, &out), 0u);
      EXPECT_EQ(out, 0);
    }
  }
}

// d holds 1, the uint64 maximum, 2^63 and 0; the first view sees only the first two rows.
TEST(UnsignedAggregates, Uint64ComparesUnsignedAndKeysFlipTheTopBit) {
  const uint64_t d[4] = {1, UINT64_MAX, uint64_t{1} << 63, 0};
  const uint32_t sel[4] = {0, 1, 2, 3};
  const OpsRow& row = *g_ops_table().row(UINT64);
  const TolvekVector two = vec<uint64_t>(d, sel, 4, 2, nullptr, SEL_IDENTITY | SEL_PERMUTATION);
  int64_t out = 0;
  row.min_i64(two, &out);
  EXPECT_EQ(out, 1);
  row.max_i64(two, &out);
  EXPECT_EQ(out, -1);  // all bits set
  const uint64_t halves[2] = {uint64_t{1} << 63, uint64_t{1} << 63};
  // 2^63 + 2^63 = 2^64, which wraps to 0.
  row.sum_i64(vec<uint64_t>(halves, sel, 2, 2, nullptr, 0x03), &out);
  EXPECT_EQ(out, 0);

  const uint8_t valid[1] = {0x07};  // row 3 null
  int64_t keys[4];
  row.ordinalize(vec<uint64_t>(d, sel, 4, 4, valid, 0x03), keys, 4);
  // Keys flip the top bit: 1 becomes 0x8000000000000001 = INT64_MIN + 1, UINT64_MAX becomes
  // INT64_MAX, and 2^63 becomes 0.
  EXPECT_EQ(keys[0], INT64_MIN + 1);
  EXPECT_EQ(keys[1], INT64_MAX);
  EXPECT_EQ(keys[2], 0);
  EXPECT_EQ(keys[3], INT64_MIN);  // null, as a valid 0 would be

  // A uint32 maximum of 2^32 - 1 is that number, not -1.
  const uint32_t top[1] = {4294967295u};
  g_ops_table().row(UINT32)->max_i64(vec<uint32_t>(top, sel, 1, 1, nullptr, 0x03), &out);
  EXPECT_EQ(out, 4294967295);
}

// The narrow aggregates trust SEL_IDENTITY and read data[i]; the uint64 ones
// and every ordinal kernel read the selection.
TEST(UnsignedAggregates, WhoReadsTheSelection) {
  // Row 0 is the only valid row, and the reversed selection maps it to physical element 2.
  const uint32_t rev[3] = {2, 1, 0};
  const uint8_t d8[3] = {1, 2, 200};
  const uint64_t d64[3] = {1, 2, 200};
  const uint8_t valid[1] = {0x01};  // row 0 only
  int64_t out = 0;
  g_ops_table().row(UINT8)->sum_i64(vec<uint8_t>(d8, rev, 3, 3, valid, SEL_IDENTITY), &out);
  // The uint8 sum follows SEL_IDENTITY and reads d8[0] = 1.
  EXPECT_EQ(out, 1);
  g_ops_table().row(UINT64)->sum_i64(vec<uint64_t>(d64, rev, 3, 3, valid, SEL_IDENTITY), &out);
  // The uint64 sum reads through the selection: d64[rev[0]] = d64[2] = 200.
  EXPECT_EQ(out, 200);
  int64_t key = 0;
  g_ops_table().row(UINT8)->ordinalize(vec<uint8_t>(d8, rev, 3, 3, valid, SEL_IDENTITY), &key, 1);
  // The uint8 key also reads through the selection, and a uint8 key is the value itself, 200.
  EXPECT_EQ(key, 200);
}
