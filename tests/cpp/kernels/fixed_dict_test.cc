// Dictionary encoding of every fixed-width row other than int64, checked
// against the first-seen rule of fixed_take_oracle.h over the shape x validity
// x length table (dense cases also through the shared identity selection),
// with the input freed before the result is read.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "kernels/fixed_take_oracle.h"
#include "kernels/fixed_take_testing.h"
#include "kernels/kit.h"
#include "kernels/shared_identity.h"
#include "tolvek/core/ops_table.h"

namespace {
using fixed_take_oracle::Rules;
using fixed_take_testing::make;
using fixed_take_testing::Pair16;

const OpsRow& row(uint32_t type) { return *g_ops_table().row(type); }

template <class T>
void check_encode_over_table(uint32_t type, const Rules& rules, uint64_t seed,
                             kit::ValueSource<T> values = kit::default_values<T>()) {
  for (const kit::Case& c : kit::all_cases(seed)) {
    SCOPED_TRACE(c.name());
    fixed_take_oracle::Expected want;
    std::unique_ptr<kit::Result> got, got_shared;
    {
      kit::Column<T> col(c, values, type);
      want = fixed_take_oracle::dictionary_encode(col.view, rules);
      got = std::make_unique<kit::Result>(row(type).dictionary_encode(col.view));
      if (shared_identity::has_twin(c)) {
        got_shared = std::make_unique<kit::Result>(row(type).dictionary_encode(shared_identity::twin(col.view)));
      }
    }  // the input is gone before the result is read
    fixed_take_oracle::expect_result(got->r, want);
    if (got_shared) {
      SCOPED_TRACE("shared identity selection");
      fixed_take_oracle::expect_result(got_shared->r, want);
    }
  }
}

// Values drawn from a handful, so dictionaries of every size up to the row
// count occur, and from anywhere, so high-cardinality maps grow.
template <class T>
kit::ValueSource<T> few_values() {
  return [](kit::Rng& rng) -> T { return static_cast<T>(rng() % 5); };
}

template <class T>
std::vector<T> values_of(const VecResult& r) {
  const T* d = static_cast<const T*>(r.data);
  return std::vector<T>(d, d + std::max<uint32_t>(r.data_length, 1));
}
std::vector<uint32_t> codes_of(const VecResult& r) {
  return std::vector<uint32_t>(r.selection, r.selection + r.length);
}
}  // namespace

TEST(FixedDictionaryEncode, EveryRowOverTheTable) {
  check_encode_over_table<int8_t>(INT8, Rules{1, INT8}, 100);
  check_encode_over_table<int16_t>(INT16, Rules{2, INT16}, 200);
  check_encode_over_table<int32_t>(INT32, Rules{4, INT32}, 300);
  check_encode_over_table<int32_t>(INT32_ALIAS_30, Rules{4, INT32}, 330);
  check_encode_over_table<int32_t>(INT32_ALIAS_41, Rules{4, INT32}, 341);
  check_encode_over_table<float>(FLOAT32, Rules{4, FLOAT32}, 400);
  check_encode_over_table<double>(FLOAT64, Rules{8, FLOAT64}, 500);
  check_encode_over_table<uint8_t>(UINT8, Rules{1, UINT8}, 600);
  check_encode_over_table<uint16_t>(UINT16, Rules{2, UINT16}, 700);
  check_encode_over_table<uint32_t>(UINT32, Rules{4, UINT32}, 800);
  check_encode_over_table<uint64_t>(UINT64, Rules{8, UINT64}, 900);
  check_encode_over_table<Pair16>(DECIMAL128, Rules{16, DECIMAL128}, 1000, fixed_take_testing::pair_values());
  check_encode_over_table<Pair16>(UUID, Rules{16, UUID}, 1100, fixed_take_testing::pair_values());
}

TEST(FixedDictionaryEncode, FewAndManyDistinctValues) {
  check_encode_over_table<int16_t>(INT16, Rules{2, INT16}, 1200, few_values<int16_t>());
  check_encode_over_table<uint64_t>(UINT64, Rules{8, UINT64}, 1300, few_values<uint64_t>());
  check_encode_over_table<uint32_t>(UINT32, Rules{4, UINT32}, 1400,
                                    [](kit::Rng& rng) { return static_cast<uint32_t>(rng()); });
}

TEST(FixedDictionaryEncode, WorkedCases) {
  // [5, 3, 5, null, 3, 7]
  auto v = make<int32_t>({5, 3, 5, 99, 3, 7}, {0, 1, 2, 3, 4, 5}, {0x37}, INT32_ALIAS_41,
                         SEL_IDENTITY | SEL_PERMUTATION | DATA_ASCENDING);
  kit::Result r(row(INT32_ALIAS_41).dictionary_encode(v.view));
  EXPECT_EQ(values_of<int32_t>(r.r), (std::vector<int32_t>{5, 3, 7}));
  EXPECT_EQ(codes_of(r.r), (std::vector<uint32_t>{0, 1, 0, 0, 1, 2}));
  EXPECT_EQ(r->type, static_cast<uint32_t>(INT32));
  EXPECT_EQ(r->flags, 0);
  ASSERT_NE(r->validity, nullptr);
  EXPECT_EQ(r->validity[0], 0x37);

  // Physical order plays no part; unreferenced values are dropped.
  auto d = make<int8_t>({10, 11, 12}, {2, 0, 2}, {}, INT8, 0);
  kit::Result dr(row(INT8).dictionary_encode(d.view));
  EXPECT_EQ(values_of<int8_t>(dr.r), (std::vector<int8_t>{12, 10}));
  EXPECT_EQ(codes_of(dr.r), (std::vector<uint32_t>{0, 1, 0}));
  EXPECT_EQ(dr->validity, nullptr);

  // Floats by bits: +0.0 and -0.0 differ, equal NaNs share, payloads differ.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double other = std::bit_cast<double>(uint64_t{0x7FF8000000000001});
  auto f = make<double>({0.0, -0.0, nan, nan, other}, {0, 1, 2, 3, 4}, {}, FLOAT64, SEL_IDENTITY);
  kit::Result fr(row(FLOAT64).dictionary_encode(f.view));
  EXPECT_EQ(fr->data_length, 4u);
  EXPECT_EQ(codes_of(fr.r), (std::vector<uint32_t>{0, 1, 2, 2, 3}));
  EXPECT_TRUE(std::signbit(values_of<double>(fr.r)[1]));

  // 16 bytes: equal low halves, different high halves are two values; the
  // input's type is kept.
  auto u = make<Pair16>({{1, 2}, {1, 3}, {1, 2}}, {0, 1, 2}, {}, UUID, 0);
  kit::Result ur(row(UUID).dictionary_encode(u.view));
  EXPECT_EQ(values_of<Pair16>(ur.r), (std::vector<Pair16>{{1, 2}, {1, 3}}));
  EXPECT_EQ(codes_of(ur.r), (std::vector<uint32_t>{0, 1, 0}));
  EXPECT_EQ(ur->type, static_cast<uint32_t>(UUID));

  // UINT64 at and above 2^63 are values like any other.
  auto big = make<uint64_t>({uint64_t{1} << 63, 1, uint64_t{1} << 63}, {0, 1, 2}, {}, UINT64, 0);
  kit::Result br(row(UINT64).dictionary_encode(big.view));
  EXPECT_EQ(values_of<uint64_t>(br.r), (std::vector<uint64_t>{uint64_t{1} << 63, 1}));
}

TEST(FixedDictionaryEncode, NothingLeaksWhenAllocationFails) {
  for (uint32_t type : {INT8, INT16, FLOAT64, DECIMAL128}) {
    SCOPED_TRACE(type);
    for (kit::Validity val : {kit::Validity::kRandom, kit::Validity::kAllNull}) {
      kit::Column<Pair16> g(kit::Case{kit::Shape::kWide, val, 300, 4}, fixed_take_testing::pair_values(), type);
      kit::expect_alloc_failures_clean([&] { kit::Result r(row(type).dictionary_encode(g.view)); });
    }
  }
}
