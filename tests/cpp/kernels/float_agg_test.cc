// Float32 and float64 sum, minimum, maximum and ordinal keys against the row
// rules, bit for bit, over the shape x validity x length table.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kernels/float_arith_oracle.h"
#include "kernels/kit.h"
#include "tolvek/core/ops_table.h"
#include "tolvek/kernels/narrow_kernels.h"

using float_oracle::Agg;
using float_oracle::from_bits;
using float_oracle::to_bits;

namespace {

template <class F>
void check_aggregates(uint32_t type) {
  const OpsRow& r = *g_ops_table().row(type);
  const struct {
    Agg agg;
    tolvek::ops::AggF64Fn fn;
  } kernels[] = {{Agg::kSum, r.sum_f64}, {Agg::kMin, r.min_f64}, {Agg::kMax, r.max_f64}};
  // Mostly ordinary numbers, so that sums are not all NaN; NaNs, infinities,
  // zeros and subnormals still come up.
  const kit::ValueSource<F> some_specials = [all = float_oracle::values<F>()](kit::Rng& rng) {
    return rng() % 8 == 0 ? all(rng) : static_cast<F>(static_cast<int64_t>(rng() % 2001) - 1000) / F(7);
  };
  // No NaN at all, so that long columns have a maximum other than NaN; the
  // infinities and both zeros stay in.
  const kit::ValueSource<F> no_nan = [some_specials](kit::Rng& rng) {
    const F x = some_specials(rng);
    return x != x ? std::numeric_limits<F>::infinity() : x;
  };
  for (const kit::Case& c : kit::all_cases(31)) {
    SCOPED_TRACE(c.name());
    for (const auto& source : {float_oracle::values<F>(), some_specials, no_nan}) {
      kit::Column<F> v(c, source);
      for (const auto& k : kernels) {
        const auto [want, count] = float_oracle::aggregate<F>(v.view, k.agg);
        double got = 12345;
        EXPECT_EQ(k.fn(v.view, &got), count);
        EXPECT_EQ(to_bits(got), to_bits(want)) << "aggregate " << static_cast<int>(k.agg) << " got " << got
                                               << " want " << want;
      }
    }
  }
}

template <class F>
void check_ordinal_keys(uint32_t type) {
  const OpsRow& r = *g_ops_table().row(type);
  for (const kit::Case& c : kit::all_cases(41)) {
    SCOPED_TRACE(c.name());
    kit::Column<F> v(c, float_oracle::values<F>());
    for (uint32_t n : {c.length, c.length / 3}) {
      std::vector<int64_t> out(n + 1, 77);
      r.ordinalize(v.view, out.data(), n);
      std::vector<int64_t> want = float_oracle::ordinal_keys<F>(v.view, n);
      want.push_back(77);
      EXPECT_EQ(out, want);
    }
  }
}

template <class F>
TolvekVector dense(const std::vector<F>& values) {
  TolvekVector v;
  v.data = values.data();
  v.selection = tolvek_identity_sel(static_cast<uint32_t>(values.size()));
  v.data_length = v.length = static_cast<uint32_t>(values.size());
  v.flags = SEL_IDENTITY | SEL_PERMUTATION;
  return v;
}

}  // namespace

TEST(FloatAggregates, MatchTheRowRulesBitForBit) {
  kit::for_each_simd_path([](bool) {
    check_aggregates<float>(FLOAT32);
    check_aggregates<double>(FLOAT64);
  });
}

TEST(FloatAggregates, OrdinalKeysMatchTheRowRule) {
  check_ordinal_keys<float>(FLOAT32);
  check_ordinal_keys<double>(FLOAT64);
}

TEST(FloatAggregates, WorkedExamples) {
  using namespace tolvek::ops;
  const double inf = std::numeric_limits<double>::infinity();
  double out = 0;
  // Empty: +0.0, the canonical NaN, -inf.
  TolvekVector empty;
  empty.selection = tolvek_identity_sel(0);
  EXPECT_EQ(f64_sum(empty, &out), 0u);
  EXPECT_EQ(to_bits(out), 0u);
  EXPECT_EQ(f32_min(empty, &out), 0u);
  EXPECT_EQ(to_bits(out), 0x7FF8000000000000ull);
  EXPECT_EQ(f64_max(empty, &out), 0u);
  EXPECT_EQ(out, -inf);

  // [1, NaN, -2]: sum NaN, min -2, max NaN, all canonical.
  const std::vector<double> mixed = {1.0, from_bits<double>(0xFFF8000000000123ull), -2.0};
  EXPECT_EQ(f64_sum(dense(mixed), &out), 3u);
  EXPECT_EQ(to_bits(out), 0x7FF8000000000000ull);
  EXPECT_EQ(f64_min(dense(mixed), &out), 3u);
  EXPECT_EQ(out, -2.0);
  EXPECT_EQ(f64_max(dense(mixed), &out), 3u);
  EXPECT_EQ(to_bits(out), 0x7FF8000000000000ull);

  // A single -0.0 gives +0.0 everywhere.
  const std::vector<float> negzero = {-0.0f};
  for (auto fn : {f32_sum, f32_min, f32_max}) {
    fn(dense(negzero), &out);
    EXPECT_EQ(to_bits(out), 0u);
  }
  // float32 summed in double.
  const std::vector<float> big = {16777216.0f, 1.0f};
  f32_sum(dense(big), &out);
  EXPECT_EQ(out, 16777217.0);
  // A float32 NaN with the sign set comes out canonical too.
  const std::vector<float> nan32 = {from_bits<float>(0xFFC00001u)};
  f32_max(dense(nan32), &out);
  EXPECT_EQ(to_bits(out), 0x7FF8000000000000ull);

  // Keys: -0.0 -> -1, +0.0 -> 0, 1.0 -> its bits; float32 and float64 agree.
  const std::vector<double> keys_in = {-0.0, 0.0, 1.0, 1.5};
  int64_t keys[4];
  ordinalize_float64(dense(keys_in), keys, 4);
  EXPECT_EQ(keys[0], -1);
  EXPECT_EQ(keys[1], 0);
  EXPECT_EQ(keys[2], static_cast<int64_t>(to_bits(1.0)));
  const std::vector<float> one_and_half = {1.5f};
  int64_t k32 = 0;
  ordinalize_float32(dense(one_and_half), &k32, 1);
  EXPECT_EQ(k32, keys[3]);
}
