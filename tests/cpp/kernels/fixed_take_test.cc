// Take, slice and materialisation of every fixed-width row other than int64
// (and the interval row's take, slice and materialisation), checked against
// the row rules of fixed_take_oracle.h over the shape x validity x length
// table. The input is freed before a result is read, so a result that points
// into its input fails under AddressSanitizer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernels/fixed_take_oracle.h"
#include "kernels/fixed_take_testing.h"
#include "kernels/kit.h"
#include "kernels/shared_identity.h"
#include "tolvek/core/ops_table.h"

namespace {
using fixed_take_oracle::Expected;
using fixed_take_oracle::Rules;
using fixed_take_testing::Pair16;

const OpsRow& row(uint32_t type) { return *g_ops_table().row(type); }

// Row counts to take from a column of L rows and D values: both sides of the
// dictionary path's threshold (n = D - 1 and n = D) and more rows than it has.
std::vector<uint32_t> take_counts(uint32_t L, uint32_t D) {
  std::vector<uint32_t> n = {0, 1, L, 2 * L + 3};
  if (D > 0) n.push_back(D - 1);
  n.push_back(D);
  n.push_back(D + 1);
  return n;
}

// (offset, count) pairs of a column: whole, empty, unaligned, the last row,
// and both sides of the keep-values threshold of width w.
std::vector<std::pair<uint32_t, uint32_t>> slices(uint32_t L, uint32_t D, uint32_t w) {
  std::vector<std::pair<uint32_t, uint32_t>> s = {
      {0, L},         {0, 0}, {L / 3, L - L / 3}, {L / 2, L / 4}, {L ? L - 1 : 0, L ? 1u : 0u},
      {L > 9 ? 3 : 0, L > 9 ? L - 5 : 0}};
  if (w > 4 && D > 0) {
    const uint64_t edge = uint64_t{D} * w / (w - 4);  // the largest count that still copies
    for (uint64_t c : {edge, edge + 1})
      if (c <= L) s.emplace_back(static_cast<uint32_t>(L - c) / 2, static_cast<uint32_t>(c));
  }
  return s;
}

struct Pending {
  std::string what;
  Expected want;
  std::unique_ptr<kit::Result> got;
};

// Every case of the table through take, slice and materialise of `type`'s row.
template <class T>
void check_layout_over_table(uint32_t type, const Rules& rules, uint64_t seed,
                             kit::ValueSource<T> values = kit::default_values<T>()) {
  const OpsRow& ops = row(type);
  for (const kit::Case& c : kit::all_cases(seed)) {
    SCOPED_TRACE(c.name());
    std::vector<Pending> pending;
    {
      kit::Column<T> col(c, values, type);
      const TolvekVector& v = col.view;
      const uint32_t L = v.length, D = v.data_length;
      kit::Rng rng(c.seed + 17);
      if (L > 0) {
        for (uint32_t n : take_counts(L, D)) {
          std::vector<int32_t> idx(n);
          for (auto& i : idx) i = static_cast<int32_t>(rng() % L);
          if (n % 2 == 1) std::sort(idx.begin(), idx.end());
          pending.push_back({"take n=" + std::to_string(n), fixed_take_oracle::take(v, idx.data(), n, rules),
                             std::make_unique<kit::Result>(ops.take(v, idx.data(), n))});
        }
      } else {
        pending.push_back({"take n=0", fixed_take_oracle::take(v, nullptr, 0, rules),
                           std::make_unique<kit::Result>(ops.take(v, nullptr, 0))});
      }
      for (auto [off, n] : slices(L, D, rules.width)) {
        pending.push_back({"slice " + std::to_string(off) + "+" + std::to_string(n),
                           fixed_take_oracle::slice(v, off, n, rules),
                           std::make_unique<kit::Result>(ops.slice(v, off, n))});
      }
      pending.push_back({"materialize", fixed_take_oracle::materialize(v, rules),
                         std::make_unique<kit::Result>(ops.materialize(v))});
    }  // the input is gone before any result is read
    for (const Pending& p : pending) {
      SCOPED_TRACE(p.what);
      fixed_take_oracle::expect_result(p.got->r, p.want);
    }
  }
}

Rules base(uint32_t width, uint32_t type) { return Rules{width, type}; }
Rules sixteen(uint32_t type) { return Rules{16, type, /*dictionary_take=*/false}; }
Rules interval_rules() {
  return Rules{16, INTERVAL, false, /*take_drops_all_valid=*/false, /*empty_keeps_validity=*/false};
}
}  // namespace

TEST(FixedTake, SignedRowsOverTheTable) {
  check_layout_over_table<int8_t>(INT8, base(1, INT8), 1000);
  check_layout_over_table<int16_t>(INT16, base(2, INT16), 2000);
  check_layout_over_table<int32_t>(INT32, base(4, INT32), 3000);
}

TEST(FixedTake, AliasRowsGiveInt32) {
  check_layout_over_table<int32_t>(INT32_ALIAS_30, base(4, INT32), 3500);
  check_layout_over_table<int32_t>(INT32_ALIAS_41, base(4, INT32), 4100);
}

TEST(FixedTake, FloatRowsOverTheTable) {
  check_layout_over_table<float>(FLOAT32, base(4, FLOAT32), 5000);
  check_layout_over_table<double>(FLOAT64, base(8, FLOAT64), 6000);
}

TEST(FixedTake, UnsignedRowsOverTheTable) {
  check_layout_over_table<uint8_t>(UINT8, base(1, UINT8), 7000);
  check_layout_over_table<uint16_t>(UINT16, base(2, UINT16), 8000);
  check_layout_over_table<uint32_t>(UINT32, base(4, UINT32), 9000);
  check_layout_over_table<uint64_t>(UINT64, base(8, UINT64), 10000);
}

TEST(FixedTake, SixteenByteRowsOverTheTable) {
  check_layout_over_table<Pair16>(DECIMAL128, sixteen(DECIMAL128), 11000, fixed_take_testing::pair_values());
  check_layout_over_table<Pair16>(UUID, sixteen(UUID), 12000, fixed_take_testing::pair_values());
  check_layout_over_table<Pair16>(INTERVAL, interval_rules(), 13000, fixed_take_testing::pair_values());
}

// Columns past the size from which a take requests its rows ahead (1 MiB of
// values), read directly and through a selection, with and without nulls.
TEST(FixedTake, LargeColumnsOverEveryGather) {
  struct Member {
    uint32_t type, width;
  };
  uint64_t seed = 14000;
  for (Member m : {Member{UINT64, 8}, Member{DECIMAL128, 16}}) {
    for (kit::Shape shape : {kit::Shape::kDense, kit::Shape::kPermutation, kit::Shape::kWide}) {
      for (kit::Validity val : {kit::Validity::kNone, kit::Validity::kRandom}) {
        const kit::Case c{shape, val, 150000, ++seed};
        SCOPED_TRACE(c.name());
        kit::Column<Pair16> col(c, fixed_take_testing::pair_values(), m.type);
        std::vector<int32_t> idx(100000);
        kit::Rng rng(c.seed);
        for (auto& i : idx) i = static_cast<int32_t>(rng() % c.length);
        const Rules rules = m.width == 16 ? sixteen(m.type) : base(8, m.type);
        std::vector<TolvekVector> views = {col.view};
        if (shared_identity::has_twin(c)) views.push_back(shared_identity::twin(col.view));
        for (const TolvekVector& view : views) {
          kit::Result r(row(m.type).take(view, idx.data(), 100000));
          fixed_take_oracle::expect_result(r.r, fixed_take_oracle::take(view, idx.data(), 100000, rules));
        }
      }
    }
  }
}

// ---------------------------------------------------------------- worked cases

namespace {
using fixed_take_testing::Vec;
using fixed_take_testing::make;

template <class T>
std::vector<T> values_of(const VecResult& r) {
  const T* d = static_cast<const T*>(r.data);
  return std::vector<T>(d, d + std::max<uint32_t>(r.data_length, 1));
}
std::vector<uint32_t> codes_of(const VecResult& r) {
  return std::vector<uint32_t>(r.selection, r.selection + r.length);
}
}  // namespace

TEST(FixedTake, DictionaryTakeRenumbersReferencedValuesOnly) {
  // Four values; valid taken rows reference only 1 and 3, a null row 0.
  Vec<int16_t> d = make<int16_t>({10, 11, 12, 13}, {1, 3, 0, 1, 3, 2, 0, 1}, {0xBF}, INT16, DATA_ASCENDING);
  const int32_t idx[5] = {0, 1, 6, 4, 7};  // row 6 is null, rows 0, 1, 4, 7 reference 1, 3, 3, 1
  kit::Result r(row(INT16).take(d.view, idx, 5));
  EXPECT_EQ(values_of<int16_t>(r.r), (std::vector<int16_t>{11, 13}));
  EXPECT_EQ(codes_of(r.r), (std::vector<uint32_t>{0, 1, 0, 1, 0}));
  EXPECT_EQ(r->flags, DATA_ASCENDING | DATA_ALL_REFERENCED);
  ASSERT_NE(r->validity, nullptr);
  EXPECT_EQ(r->validity[0], 0x1B);

  // One row fewer than the dictionary has values: dense.
  kit::Result dense(row(INT16).take(d.view, idx, 3));
  EXPECT_EQ(dense->flags, SEL_IDENTITY | SEL_PERMUTATION);
  EXPECT_EQ(values_of<int16_t>(dense.r), (std::vector<int16_t>{11, 13, 0}));

  // Every value referenced: the dictionary copied whole, codes as they were.
  const int32_t all[4] = {5, 2, 1, 0};
  kit::Result whole(row(INT16).take(d.view, all, 4));
  EXPECT_EQ(whole->data_length, 4u);
  EXPECT_EQ(codes_of(whole.r), (std::vector<uint32_t>{2, 0, 3, 1}));
  EXPECT_EQ(whole->flags, DATA_ASCENDING | DATA_ALL_REFERENCED);
  EXPECT_EQ(whole->validity, nullptr);
}

TEST(FixedTake, ConstantTakeKeepsOneValue) {
  Vec<float> c = make<float>({-0.0f}, {0, 0, 0, 0}, {0x05}, FLOAT32, DATA_ASCENDING);
  const int32_t valid_rows[3] = {0, 2, 0};
  kit::Result r(row(FLOAT32).take(c.view, valid_rows, 3));
  EXPECT_EQ(r->data_length, 1u);
  EXPECT_TRUE(std::signbit(values_of<float>(r.r)[0]));  // -0.0 kept bit for bit
  EXPECT_EQ(codes_of(r.r), (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_EQ(r->flags, DATA_ASCENDING | DATA_ALL_REFERENCED);
  EXPECT_EQ(r->validity, nullptr);

  const int32_t null_rows[2] = {1, 3};
  kit::Result n(row(FLOAT32).take(c.view, null_rows, 2));
  EXPECT_EQ(n->flags, DATA_ASCENDING);
  EXPECT_FALSE(std::signbit(values_of<float>(n.r)[0]));  // a zero-bits value, not the stored -0.0
  ASSERT_NE(n->validity, nullptr);  // every taken row null: a bitmap of zeros
  EXPECT_EQ(n->validity[0], 0);
}

TEST(FixedTake, SixteenByteTakeIsAlwaysDense) {
  Vec<Pair16> d = make<Pair16>({{1, 2}, {3, 4}}, {0, 1, 1, 0, 1}, {}, UUID, 0);
  const int32_t idx[4] = {1, 1, 0, 4};
  kit::Result r(row(UUID).take(d.view, idx, 4));
  EXPECT_EQ(r->type, static_cast<uint32_t>(UUID));
  EXPECT_EQ(r->flags, SEL_IDENTITY | SEL_PERMUTATION);
  EXPECT_EQ(r->data_length, 4u);
  EXPECT_EQ(values_of<Pair16>(r.r), (std::vector<Pair16>{{3, 4}, {3, 4}, {1, 2}, {3, 4}}));
}

TEST(FixedTake, KeepValuesSliceExactlyAtItsThreshold) {
  // data_length 3: 8-byte rows keep from 7 rows on, 16-byte rows from 5 on.
  std::vector<uint32_t> codes(20);
  for (uint32_t i = 0; i < 20; ++i) codes[i] = (i * 7) % 3;
  struct Edge {
    uint32_t type, copies, keeps;
  };
  for (Edge e : {Edge{FLOAT64, 6, 7}, Edge{UINT64, 6, 7}, Edge{DECIMAL128, 4, 5}, Edge{UUID, 4, 5},
                 Edge{INTERVAL, 4, 5}, Edge{INT32, 18, 18}, Edge{FLOAT32, 18, 18}}) {
    SCOPED_TRACE(e.type);
    Vec<Pair16> v = make<Pair16>({{1, 2}, {3, 4}, {5, 6}}, codes, {}, e.type, DATA_ASCENDING);
    kit::Result copy(row(e.type).slice(v.view, 2, e.copies));
    EXPECT_EQ(copy->owns_selection, 0);
    EXPECT_EQ(copy->flags, SEL_IDENTITY | SEL_PERMUTATION);
    EXPECT_EQ(copy->data_length, e.copies);
    kit::Result keep(row(e.type).slice(v.view, 2, e.keeps));
    const bool wide = e.type != INT32 && e.type != FLOAT32;
    EXPECT_EQ(keep->owns_selection, wide ? 1 : 0);
    EXPECT_EQ(keep->flags, wide ? 0 : SEL_IDENTITY | SEL_PERMUTATION);  // DATA_ASCENDING is not kept
    if (wide) {
      EXPECT_EQ(keep->data_length, 3u);
      EXPECT_EQ(codes_of(keep.r), std::vector<uint32_t>(codes.begin() + 2, codes.begin() + 2 + e.keeps));
    }
  }
}

TEST(FixedTake, SliceSizesAreFormedIn64Bits) {
  // A dictionary claiming 2^30 sixteen-byte values (16 GiB, more than 32 bits
  // can count): keeping them would cost more than copying 8 rows, so the
  // slice copies, reading only the values its rows select.
  Vec<Pair16> v = make<Pair16>({{7, 8}, {9, 10}}, {1, 0, 1, 1, 0, 0, 1, 0, 1, 1}, {}, DECIMAL128, 0);
  v.view.data_length = 1u << 30;
  kit::Result r(row(DECIMAL128).slice(v.view, 1, 8));
  EXPECT_EQ(r->owns_selection, 0);
  EXPECT_EQ(r->data_length, 8u);
  EXPECT_EQ(values_of<Pair16>(r.r)[0], (Pair16{7, 8}));
  Vec<double> f = make<double>({1.5, 2.5}, {1, 0, 1, 1, 0, 0, 1, 0, 1, 1}, {}, FLOAT64, 0);
  f.view.data_length = 1u << 31;
  kit::Result g(row(FLOAT64).slice(f.view, 0, 10));
  EXPECT_EQ(g->owns_selection, 0);
  EXPECT_EQ(values_of<double>(g.r)[0], 2.5);
}

TEST(FixedTake, BitPatternsPassThrough) {
  const double payload = std::bit_cast<double>(uint64_t{0x7FF4000000000123});
  Vec<double> v = make<double>({payload, -0.0, 1.0}, {0, 1, 2, 0}, {0x07}, FLOAT64, SEL_IDENTITY);
  v.view.data_length = 3;  // a dictionary of 3 over 4 rows
  v.view.flags = 0;
  const int32_t idx[2] = {0, 1};
  kit::Result t(row(FLOAT64).take(v.view, idx, 2));
  EXPECT_EQ(std::bit_cast<uint64_t>(values_of<double>(t.r)[0]), 0x7FF4000000000123u);
  EXPECT_TRUE(std::signbit(values_of<double>(t.r)[1]));
  kit::Result m(row(FLOAT64).materialize(v.view));
  const auto mv = values_of<double>(m.r);
  EXPECT_EQ(std::bit_cast<uint64_t>(mv[0]), 0x7FF4000000000123u);
  EXPECT_TRUE(std::signbit(mv[1]));
  EXPECT_EQ(std::bit_cast<uint64_t>(mv[3]), 0u);  // the null row
  ASSERT_NE(m->validity, nullptr);
  EXPECT_EQ(m->validity[0], 0x07);
  // Slice keeps a null row's stored bits.
  kit::Result s(row(FLOAT64).slice(v.view, 3, 1));
  EXPECT_EQ(std::bit_cast<uint64_t>(values_of<double>(s.r)[0]), 0x7FF4000000000123u);
  EXPECT_EQ(s->validity[0], 0);

  Vec<uint64_t> u = make<uint64_t>({uint64_t{1} << 63, ~uint64_t{0}}, {1, 0}, {}, UINT64, SEL_PERMUTATION);
  kit::Result um(row(UINT64).materialize(u.view));
  EXPECT_EQ(values_of<uint64_t>(um.r), (std::vector<uint64_t>{~uint64_t{0}, uint64_t{1} << 63}));
}

TEST(FixedTake, NothingLeaksWhenAllocationFails) {
  for (uint32_t type : {INT8, FLOAT64, UINT64, UUID, INTERVAL}) {
    SCOPED_TRACE(type);
    kit::Column<Pair16> d(kit::Case{kit::Shape::kDictionary, kit::Validity::kRandom, 100, 3, 5},
                          fixed_take_testing::pair_values(), type);
    kit::Column<Pair16> g(kit::Case{kit::Shape::kWide, kit::Validity::kRandom, 100, 4},
                          fixed_take_testing::pair_values(), type);
    std::vector<int32_t> idx(60);
    for (uint32_t i = 0; i < 60; ++i) idx[i] = static_cast<int32_t>((i * 7) % 100);
    const OpsRow& ops = row(type);
    kit::expect_alloc_failures_clean([&] { kit::Result r(ops.take(d.view, idx.data(), 60)); });
    kit::expect_alloc_failures_clean([&] { kit::Result r(ops.take(g.view, idx.data(), 60)); });
    kit::expect_alloc_failures_clean([&] { kit::Result r(ops.slice(d.view, 3, 90)); });
    kit::expect_alloc_failures_clean([&] { kit::Result r(ops.slice(g.view, 3, 90)); });
    kit::expect_alloc_failures_clean([&] { kit::Result r(ops.materialize(d.view)); });
  }
}
