/*
 * Tests the helpers that build a comparison's boolean result: the bitmap size rule, a result of
 * one constant outcome, a result whose rows read a per-entry outcome through their selection, and
 * the AND of two validities. Table cases are checked against rows_of, which gives each valid row
 * its outcome and each null row a null. Worked cases pin exact bytes, padding included.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kernels/kit.h"
#include "tolvek/kernels/compare_results.h"

using namespace tolvek::ops;

namespace {
// Copies n bytes so whole buffers, padding past the last row included, compare as vectors.
std::vector<uint8_t> bytes_of(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

// The oracle: every row takes `outcome(i)`, under the input validity.
template <class F>
kit::BoolRows rows_of(const TolvekVector& v, F outcome) {
  kit::BoolRows want(v.length);
  for (uint32_t i = 0; i < v.length; ++i) {
    // A null row takes no outcome, so outcome is never called for it.
    if (kit::row_valid(v, i)) want.set(i, outcome(i));
    else want.set_null(i);
  }
  return want;
}
}  // namespace

TEST(CompareResults, BitmapSizes) {
  // Bitmaps are whole 8-byte words, at least one: 65 rows take two words (16 bytes), 1000 rows
  // take ceil(1000 / 64) = 16 words (128 bytes).
  EXPECT_EQ(cmp_bitmap_bytes(0), 8u);
  EXPECT_EQ(cmp_bitmap_bytes(1), 8u);
  EXPECT_EQ(cmp_bitmap_bytes(64), 8u);
  EXPECT_EQ(cmp_bitmap_bytes(65), 16u);
  EXPECT_EQ(cmp_bitmap_bytes(1000), 128u);
  // 2^32 - 1 rows round up to 2^26 words of 8 bytes; adding 63 in 32 bits would wrap past zero.
  EXPECT_EQ(cmp_bitmap_bytes(UINT32_MAX), 536870912u);  // no wrap at the top
}

TEST(CompareResults, ConstantResultOverTheTable) {
  for (const kit::Case& c : kit::all_cases()) {
    kit::Column<int64_t> col(c);
    for (bool value : {false, true}) {
      SCOPED_TRACE(c.name() + (value ? " true" : " false"));
      kit::Result r(cmp_constant_bool_result(value, col.view.validity, c.length));
      // The result carries a validity exactly when the input did.
      kit::expect_bool_result(r.r, rows_of(col.view, [&](uint32_t) { return value; }),
                              col.view.validity != nullptr);
    }
  }
}

TEST(CompareResults, ConstantTrueWithoutValidity) {
  kit::Result r13(cmp_constant_bool_result(true, nullptr, 13));
  // 13 rows fill the first byte and five bits of the second, 0x1F; the rest of the word stays
  // zero.
  EXPECT_EQ(bytes_of(static_cast<uint8_t*>(r13->data), 8), (std::vector<uint8_t>{0xFF, 0x1F, 0, 0, 0, 0, 0, 0}));
  kit::Result r16(cmp_constant_bool_result(true, nullptr, 16));
  EXPECT_EQ(bytes_of(static_cast<uint8_t*>(r16->data), 8), (std::vector<uint8_t>{0xFF, 0xFF, 0, 0, 0, 0, 0, 0}));
  // Zero rows with a validity: an 8-byte zero copy.
  const uint8_t none[1] = {0xFF};
  // The set byte in `none` must not reach the copy, since zero rows read none of it.
  kit::Result r0(cmp_constant_bool_result(true, none, 0));
  ASSERT_NE(r0->validity, nullptr);
  EXPECT_EQ(bytes_of(r0->validity, 8), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(bytes_of(static_cast<uint8_t*>(r0->data), 8), std::vector<uint8_t>(8, 0));
}

TEST(CompareResults, DictResultOverTheTable) {
  for (const kit::Case& c : kit::all_cases()) {
    kit::Column<int64_t> col(c);
    // One outcome per dictionary entry, and at least one even when data_length is 0.
    std::vector<uint8_t> outcomes(std::max<uint32_t>(col.view.data_length, 1));
    for (size_t k = 0; k < outcomes.size(); ++k) outcomes[k] = static_cast<uint8_t>((k * 7 + c.seed) % 3 == 0);
    SCOPED_TRACE(c.name());
    kit::Result r(cmp_dict_bool_result(outcomes.data(), col.view));
    // Row i takes the outcome of the entry its selection points to.
    kit::expect_bool_result(r.r, rows_of(col.view, [&](uint32_t i) { return outcomes[col.view.selection[i]] != 0; }),
                            col.view.validity != nullptr);
  }
}

TEST(CompareResults, DictResultEveryThirdRow) {
  std::vector<uint32_t> sel(20);
  for (uint32_t i = 0; i < 20; ++i) sel[i] = i % 3;
  const int64_t data[3] = {0, 0, 0};
  TolvekVector v;
  v.data = data;
  v.selection = sel.data();
  v.data_length = 3;
  v.length = 20;
  const uint8_t outcomes[3] = {1, 0, 0};
  kit::Result r(cmp_dict_bool_result(outcomes, v));
  // rows 0, 3, 6, 9, 12, 15, 18
  EXPECT_EQ(bytes_of(static_cast<uint8_t*>(r->data), 3), (std::vector<uint8_t>{0x49, 0x92, 0x04}));
}

TEST(CompareResults, AndValidityRules) {
  // One side: a masked copy even when all valid.
  const uint8_t ones[2] = {0xFF, 0xFF};
  uint8_t* one = cmp_and_validity(ones, nullptr, 13);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(bytes_of(one, 8), (std::vector<uint8_t>{0xFF, 0x1F, 0, 0, 0, 0, 0, 0}));
  tolvek_free(one);
  EXPECT_EQ(cmp_and_validity(nullptr, nullptr, 13), nullptr);
  // Both all ones over the rows and clear past them: null.
  const uint8_t exact[2] = {0xFF, 0x1F};
  EXPECT_EQ(cmp_and_validity(exact, exact, 13), nullptr);
  // Stray bits that both sides set are kept, so the bitmap is returned.
  uint8_t* stray = cmp_and_validity(ones, ones, 13);
  ASSERT_NE(stray, nullptr);
  // 0xFF & 0xFF keeps bits 13 to 15, so the AND is not exactly the rows and comes back unmasked.
  EXPECT_EQ(bytes_of(stray, 8), (std::vector<uint8_t>{0xFF, 0xFF, 0, 0, 0, 0, 0, 0}));
  tolvek_free(stray);
  // Zero rows with both present: null.
  EXPECT_EQ(cmp_and_validity(ones, ones, 0), nullptr);
  // Over the table, against the row rule.
  for (const kit::Case& c : kit::all_cases()) {
    kit::Rng rng(c.seed);
    auto a = kit::make_validity(c.validity, c.length, rng);
    // The second operand's pattern is picked from the seed so pairs of patterns vary.
    auto b = kit::make_validity(kit::validities()[(c.seed + 2) % 6], c.length, rng);
    uint8_t* got = cmp_and_validity(a.get(), b.get(), c.length);
    SCOPED_TRACE(c.name());
    if (!a && !b) {
      EXPECT_EQ(got, nullptr);
      continue;
    }
    const size_t bytes = kit::bool_bitmap_bytes(c.length);
    std::vector<uint8_t> want(bytes, 0);
    const size_t used = (c.length + 7) / 8;
    // A missing side counts as all ones, so the AND is the other side's byte.
    for (size_t j = 0; j < used; ++j) want[j] = static_cast<uint8_t>((a ? a[j] : 0xFF) & (b ? b[j] : 0xFF));
    // Only a one-sided result is masked past the last row.
    if (used > 0 && (c.length & 7) != 0 && (!a || !b)) want[used - 1] &= static_cast<uint8_t>((1u << (c.length & 7)) - 1);
    bool exact_ones = true;
    // True only when each bit of the used bytes is set exactly for rows below length; zero rows
    // pass trivially.
    for (uint32_t i = 0; i < used * 8; ++i) exact_ones = exact_ones && (((want[i / 8] >> (i % 8)) & 1) == (i < c.length));
    // Only two present validities may collapse to null; a one-sided result stays a bitmap.
    if (a && b && exact_ones) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(kit::hex(got, bytes), kit::hex(want.data(), bytes));
    }
    tolvek_free(got);
  }
}

TEST(CompareResults, NothingLeaksWhenAllocationFails) {
  kit::Column<int64_t> col(kit::Case{kit::Shape::kDictionary, kit::Validity::kRandom, 100, 4});
  std::vector<uint8_t> outcomes(col.view.data_length, 1);
  kit::expect_alloc_failures_clean([&] { kit::Result r(cmp_constant_bool_result(true, col.view.validity, 100)); });
  kit::expect_alloc_failures_clean([&] { kit::Result r(cmp_dict_bool_result(outcomes.data(), col.view)); });
}

TEST(CompareResults, OpCodesReadAsUnsigned) {
  auto code = [](int op) {
    // Each op is asked 1 vs 2, 2 vs 2 and 3 vs 2, the answers packed into bits 0, 1 and 2.
    return with_compare_op(op, [](auto tag) { return tag.test(1, 2) * 1 + tag.test(2, 2) * 2 + tag.test(3, 2) * 4; });
  };
  EXPECT_EQ(code(0), 2);  // EQ
  EXPECT_EQ(code(1), 5);  // NE
  EXPECT_EQ(code(2), 4);  // GT
  EXPECT_EQ(code(3), 6);  // GE
  EXPECT_EQ(code(4), 1);  // LT
  // Each code past 4 tried, -1 included, lands on LE: 1 <= 2 and 2 <= 2 give 3.
  for (int op : {5, 6, 255, 1000, -1}) EXPECT_EQ(code(op), 3) << op;  // LE
}
