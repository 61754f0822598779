// The interval row's lane-wise addition, subtraction and negation, and its
// compacting "dictionary encoding", against row-by-row rules over the shape x
// validity x length table; inputs are freed before results are read.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "kernels/fixed_take_oracle.h"
#include "kernels/fixed_take_testing.h"
#include "kernels/kit.h"
#include "tolvek/core/ops_table.h"

namespace {
using fixed_take_oracle::Bytes;
using fixed_take_oracle::Expected;
using fixed_take_testing::make;
using fixed_take_testing::Pair16;

// The INTERVAL row of the global table, dereferenced without a check, so the table must have it.
const OpsRow& iv() { return *g_ops_table().row(INTERVAL); }

// Reads row i through the vector's selection as two int64 lanes.
Pair16 lanes(const TolvekVector& v, uint32_t i) { return kit::row_value<Pair16>(v, i); }
// u and s convert between signed and unsigned, so the oracle's lane sums and differences wrap
// modulo 2^64 instead of overflowing a signed int64.
uint64_t u(int64_t x) { return static_cast<uint64_t>(x); }
int64_t s(uint64_t x) { return static_cast<int64_t>(x); }

// Dense INTERVAL rows: each lane wrapped, null rows {0, 0}.
Expected dense(const std::vector<std::optional<Pair16>>& rows, std::optional<Bytes> validity) {
  // Every expected result is dense: data_length equals length, and the flags mark the identity
  // selection as a permutation.
  Expected e;
  e.width = 16;
  e.type = INTERVAL;
  e.length = e.data_length = static_cast<uint32_t>(rows.size());
  e.flags = SEL_IDENTITY | SEL_PERMUTATION;
  for (const auto& r : rows) {
    // Null rows are expected to hold zero bytes in both lanes.
    const Pair16 p = r.value_or(Pair16{0, 0});
    const auto* b = reinterpret_cast<const uint8_t*>(&p);
    e.data.insert(e.data.end(), b, b + 16);
  }
  // With no rows, one zeroed 16-byte element is still expected in data.
  if (rows.empty()) e.data.assign(16, 0);
  e.validity = std::move(validity);
  return e;
}

// Row i is valid only if both operands are valid there. Each lane is added or subtracted on its
// own, so nothing carries from lo into hi: {INT64_MAX, 0} + {1, 0} gives {INT64_MIN, 0}.
Expected lanewise(const TolvekVector& a, const TolvekVector& b, bool add) {
  const uint32_t n = a.length;
  std::vector<std::optional<Pair16>> rows(n);
  std::vector<bool> valid(n);
  for (uint32_t i = 0; i < n; ++i) {
    valid[i] = kit::row_valid(a, i) && kit::row_valid(b, i);
    if (!valid[i]) continue;
    const Pair16 x = lanes(a, i), y = lanes(b, i);
    rows[i] = add ? Pair16{s(u(x.lo) + u(y.lo)), s(u(x.hi) + u(y.hi))}
                  : Pair16{s(u(x.lo) - u(y.lo)), s(u(x.hi) - u(y.hi))};
  }
  std::optional<Bytes> validity;
  // A bitmap is expected whenever either input has one and there are rows, even if every row turns
  // out valid.
  if (n > 0 && (a.validity || b.validity)) validity = fixed_take_oracle::bitmap(valid);
  return dense(rows, validity);
}

Expected negated(const TolvekVector& v) {
  std::vector<std::optional<Pair16>> rows(v.length);
  for (uint32_t i = 0; i < v.length; ++i)
    if (kit::row_valid(v, i)) rows[i] = Pair16{s(0 - u(lanes(v, i).lo)), s(0 - u(lanes(v, i).hi))};
  std::optional<Bytes> validity;
  // Negation keeps the input's validity bytes as they are, (length + 7) / 8 of them, stray bits
  // included.
  if (v.length > 0 && v.validity) validity = Bytes(v.validity, v.validity + (v.length + 7) / 8);
  return dense(rows, validity);
}
}  // namespace

TEST(IntervalArith, AddSubNegOverTheTable) {
  const auto cases = kit::all_cases(20000);
  for (size_t k = 0; k < cases.size(); ++k) {
    // The right operand: another shape and validity of the same length.
    kit::Case other = cases[(k * 37 + 11) % cases.size()];
    other.length = cases[k].length;
    other.seed += 5000;
    SCOPED_TRACE(cases[k].name() + " with " + other.name());
    // Each entry pairs the oracle's answer with the kernel's result; both are made while a and b
    // still exist, since the oracle reads them.
    std::vector<std::pair<Expected, std::unique_ptr<kit::Result>>> pending;
    {
      kit::Column<Pair16> a(cases[k], fixed_take_testing::pair_values(), INTERVAL);
      kit::Column<Pair16> b(other, fixed_take_testing::pair_values(), INTERVAL);
      pending.emplace_back(lanewise(a.view, b.view, true), std::make_unique<kit::Result>(iv().add(a.view, b.view)));
      pending.emplace_back(lanewise(a.view, b.view, false), std::make_unique<kit::Result>(iv().sub(a.view, b.view)));
      pending.emplace_back(negated(a.view), std::make_unique<kit::Result>(iv().neg(a.view)));
      pending.emplace_back(fixed_take_oracle::interval_compact(a.view),
                           std::make_unique<kit::Result>(iv().dictionary_encode(a.view)));
    }
    // Only the results are read here, so a result still pointing into a or b would show up.
    for (const auto& [want, got] : pending) fixed_take_oracle::expect_result(got->r, want);
  }
}

// Selections that are the shared identity buffer are read in place, two lanes
// a row, on the vector and the portable paths (negation too, without nulls).
TEST(IntervalArith, SharedIdentitySelectionsOnBothPaths) {
  // The path flag is not needed: the same checks must pass on each path.
  kit::for_each_simd_path([](bool) {
    for (uint32_t n : kit::lengths()) {
      SCOPED_TRACE(n);
      const auto values = fixed_take_testing::pair_values();
      kit::Column<Pair16> a(kit::Case{kit::Shape::kDense, kit::Validity::kNone, n, 7}, values, INTERVAL);
      kit::Column<Pair16> b(kit::Case{kit::Shape::kDense, kit::Validity::kNone, n, 8}, values, INTERVAL);
      // tolvek_identity_sel(n) is the shared identity buffer; with the flags cleared, only the
      // pointer itself marks the selection as identity.
      a.view.selection = b.view.selection = tolvek_identity_sel(n);
      a.view.flags = b.view.flags = 0;
      kit::Result sum(iv().add(a.view, b.view));
      fixed_take_oracle::expect_result(sum.r, lanewise(a.view, b.view, true));
      kit::Result difference(iv().sub(a.view, b.view));
      fixed_take_oracle::expect_result(difference.r, lanewise(a.view, b.view, false));
      kit::Result negation(iv().neg(a.view));
      fixed_take_oracle::expect_result(negation.r, negated(a.view));
    }
  });
}

TEST(IntervalArith, LanesWrapAndNeverCarry) {
  // Lanes are {lo, hi}, lo holding months and hi microseconds, and each lane is added on its own.
  auto a = make<Pair16>({{1, 0}, {INT64_MAX, 0}, {11, 0}}, {0, 1, 2}, {}, INTERVAL, SEL_IDENTITY);
  auto b = make<Pair16>({{0, 2592000000000}, {1, 0}, {1, 0}}, {0, 1, 2}, {}, INTERVAL, SEL_IDENTITY);
  kit::Result r(iv().add(a.view, b.view));
  const auto* d = static_cast<const Pair16*>(r->data);
  // Row 0 keeps a month of microseconds in hi rather than moving it into lo.
  EXPECT_EQ(d[0], (Pair16{1, 2592000000000}));
  EXPECT_EQ(d[1], (Pair16{INT64_MIN, 0}));
  EXPECT_EQ(d[2], (Pair16{12, 0}));  // 12 months, not a year
  // Neither input has a bitmap, so the sum has none either.
  EXPECT_EQ(r->validity, nullptr);

  auto m = make<Pair16>({{INT64_MIN, 5}}, {0}, {}, INTERVAL, SEL_IDENTITY);
  kit::Result n(iv().neg(m.view));
  EXPECT_EQ(*static_cast<const Pair16*>(n->data), (Pair16{INT64_MIN, -5}));

  // A validity on one side gives a validity even when every row is valid.
  auto v = make<Pair16>({{1, 1}, {2, 2}, {3, 3}}, {0, 1, 2}, {0x07}, INTERVAL, SEL_IDENTITY);
  kit::Result sv(iv().sub(a.view, v.view));
  ASSERT_NE(sv->validity, nullptr);
  EXPECT_EQ(sv->validity[0], 0x07);
}

TEST(IntervalArith, LengthMismatchIsRefusedBeforeAllocating) {
  auto a = make<Pair16>({{1, 0}, {2, 0}, {3, 0}}, {0, 1, 2}, {}, INTERVAL, SEL_IDENTITY);
  auto b = make<Pair16>({{1, 0}, {2, 0}, {3, 0}, {4, 0}}, {0, 1, 2, 3}, {}, INTERVAL, SEL_IDENTITY);
  // Every allocation failing: the length check still comes first.
  tolvek_testing_set_alloc_failure(0);
  kit::expect_throw<std::invalid_argument>([&] { kit::Result r(iv().add(a.view, b.view)); },
                                           "interval_add: length mismatch");
  kit::expect_throw<std::invalid_argument>([&] { kit::Result r(iv().sub(b.view, a.view)); },
                                           "interval_sub: length mismatch");
  tolvek_testing_set_alloc_failure(-1);
}

TEST(IntervalArith, DictionaryEncodeCompactsTheValidRows) {
  // Codes {0, 1, 0, 2} with validity 0x0D make rows 0, 2 and 3 valid. Row 1 points at {9, 9} and
  // is null, so the result is {1, 0}, {1, 0}, {2, 0}: repeated values are kept, not merged.
  auto v = make<Pair16>({{1, 0}, {9, 9}, {2, 0}}, {0, 1, 0, 2}, {0x0D}, INTERVAL, 0);
  kit::Result r(iv().dictionary_encode(v.view));
  EXPECT_EQ(r->length, 3u);
  EXPECT_EQ(r->data_length, 3u);
  EXPECT_EQ(r->flags, SEL_IDENTITY | SEL_PERMUTATION);
  EXPECT_EQ(r->validity, nullptr);
  const auto* d = static_cast<const Pair16*>(r->data);
  EXPECT_EQ(std::vector<Pair16>(d, d + 3), (std::vector<Pair16>{{1, 0}, {1, 0}, {2, 0}}));

  // Validity 0x00 over four rows leaves nothing, and the empty result is still flagged dense.
  auto nulls = make<Pair16>({{1, 0}}, {0, 0, 0, 0}, {0x00}, INTERVAL, 0);
  kit::Result rn(iv().dictionary_encode(nulls.view));
  EXPECT_EQ(rn->length, 0u);
  EXPECT_EQ(rn->flags, SEL_IDENTITY | SEL_PERMUTATION);
}

TEST(IntervalArith, NothingLeaksWhenAllocationFails) {
  // A dictionary left operand against a wide right operand, both with random nulls.
  kit::Column<Pair16> a(kit::Case{kit::Shape::kDictionary, kit::Validity::kRandom, 100, 3},
                        fixed_take_testing::pair_values(), INTERVAL);
  kit::Column<Pair16> b(kit::Case{kit::Shape::kWide, kit::Validity::kRandom, 100, 4},
                        fixed_take_testing::pair_values(), INTERVAL);
  kit::expect_alloc_failures_clean([&] { kit::Result r(iv().add(a.view, b.view)); });
  kit::expect_alloc_failures_clean([&] { kit::Result r(iv().sub(a.view, b.view)); });
  kit::expect_alloc_failures_clean([&] { kit::Result r(iv().neg(a.view)); });
  kit::expect_alloc_failures_clean([&] { kit::Result r(iv().dictionary_encode(a.view)); });
}

TEST(IntervalArith, TableSlots) {
  const OpsTable& t = g_ops_table();
  // Multiplication, division and modulo are absent for intervals. The take, slice, materialize and
  // dictionary-encode slots must exist on every type listed below.
  for (int slot : {kSlotAdd, kSlotSub, kSlotNeg, kSlotTake, kSlotSlice, kSlotMaterialize, kSlotDictionaryEncode})
    EXPECT_TRUE(t.has(INTERVAL, slot)) << slot;
  for (int slot : {kSlotMul, kSlotDiv, kSlotMod}) EXPECT_FALSE(t.has(INTERVAL, slot)) << slot;
  for (uint32_t type : {INT8, INT16, INT32, INT32_ALIAS_30, INT32_ALIAS_41, FLOAT32, FLOAT64, DECIMAL128, UINT8,
                        UINT16, UINT32, UINT64, UUID})
    for (int slot : {kSlotTake, kSlotSlice, kSlotMaterialize, kSlotDictionaryEncode})
      EXPECT_TRUE(t.has(type, slot)) << type << "/" << slot;
}
