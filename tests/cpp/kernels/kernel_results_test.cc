/*
 * Checks make_shaped_result, which wraps a values buffer in a result vector shaped like an input
 * vector. Dense inputs get the shared identity selection, constant inputs the zero selection, and
 * dictionary inputs an owned copy of their codes; the input's validity bytes are copied and only
 * some flag bits are kept. Also checks combine_validity and its fi_ and fp_ forms. Each ANDs two
 * optional bitmaps and returns null when there are no rows or no bitmaps, or when rows 0..n-1 are
 * all valid and no bit is set past them. After failed allocations nothing may be left allocated.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernels/kit.h"
#include "tolvek/core/sentinels.h"
#include "tolvek/kernels/kernel_results.h"

using namespace tolvek::ops;

namespace {
int64_t* values_of(const std::vector<int64_t>& v) {
  // At least 8 bytes are allocated, so an empty vector still yields a buffer. It is not freed
  // here; it is handed to make_shaped_result.
  auto* p = static_cast<int64_t*>(kernel_alloc(std::max<size_t>(v.size(), 1) * 8));
  if (!v.empty()) std::memcpy(p, v.data(), v.size() * 8);
  return p;
}
std::vector<uint8_t> bytes_of(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }
}  // namespace

TEST(KernelResults, ShapedResultKeepsTheInputsKindOfSelection) {
  // Dense: the identity sentinel and flags 0x03.
  {
    kit::Column<int64_t> c(kit::Case{kit::Shape::kDense, kit::Validity::kNone, 9, 3});
    kit::Result r(make_shaped_result(values_of(std::vector<int64_t>(9, 1)), c.view));
    EXPECT_EQ(r->selection, tolvek_identity_sel(9));
    EXPECT_EQ(r->owns_selection, 0);
    // A dense input with the kit's default flags gives 0x03.
    EXPECT_EQ(r->flags, 0x03);
    EXPECT_EQ(r->type, static_cast<uint32_t>(INT64));
    EXPECT_EQ(r->data_length, 9u);
    EXPECT_EQ(r->validity, nullptr);
    kit::expect_reserved_defaults(r.r);
  }
  // Constant: the zero sentinel, flags 0.
  {
    kit::Column<int64_t> c(kit::Case{kit::Shape::kConstant, kit::Validity::kNone, 5, 3});
    kit::Result r(make_shaped_result(values_of({4}), c.view));
    EXPECT_EQ(r->selection, tolvek_zero_sel(5));
    EXPECT_EQ(r->owns_selection, 0);
    EXPECT_EQ(r->flags, 0);
    // A constant result holds one element.
    EXPECT_EQ(r->data_length, 1u);
  }
  // Dictionary: an owned copy of the codes; flags 0x3F become 0x0B.
  {
    kit::Column<int64_t> c(kit::Case{kit::Shape::kDictionary, kit::Validity::kRandom, 20, 3});
    // 0x3E becomes 0x0A and 0x3F becomes 0x0B: only bits 0x01, 0x02 and 0x08 of the input's flags
    // survive.
    c.view.flags = 0x3E;  // every bit but the identity
    kit::Result r(make_shaped_result(values_of(std::vector<int64_t>(c.view.data_length, 0)), c.view));
    EXPECT_EQ(r->owns_selection, 1);
    EXPECT_NE(r->selection, c.view.selection);
    // The same 20 codes of 4 bytes each, in a buffer of its own.
    EXPECT_EQ(std::memcmp(r->selection, c.view.selection, 20 * 4), 0);
    EXPECT_EQ(r->flags, 0x0A);
    ASSERT_NE(r->validity, nullptr);
    // 20 rows need 3 bytes of validity.
    EXPECT_EQ(bytes_of(r->validity, 3), bytes_of(c.view.validity, 3));
  }
  {
    kit::Column<int64_t> c(kit::Case{kit::Shape::kDense, kit::Validity::kNone, 4, 3});
    c.view.flags = 0x3F;
    kit::Result r(make_shaped_result(values_of({1, 2, 3, 4}), c.view));
    EXPECT_EQ(r->flags, 0x0B);
  }
}

TEST(KernelResults, ShapedResultCopiesValidityBytesUnmasked) {
  kit::Column<int64_t> c(kit::Case{kit::Shape::kDense, kit::Validity::kStrayBits, 13, 5});
  kit::Result r(make_shaped_result(values_of(std::vector<int64_t>(13, 0)), c.view));
  ASSERT_NE(r->validity, nullptr);
  EXPECT_EQ(bytes_of(r->validity, 2), bytes_of(c.view.validity, 2));
  // 13 rows use bits 0..4 of byte 1; bits 5..7 are set in the input and copied as they are.
  EXPECT_NE(r->validity[1] & 0xE0, 0);  // the stray bits survive
}

TEST(KernelResults, ShapedResultReleasesEverythingWhenAllocationFails) {
  kit::Column<int64_t> c(kit::Case{kit::Shape::kDictionary, kit::Validity::kRandom, 40, 9});
  kit::expect_alloc_failures_clean([&] {
    kit::Result r(make_shaped_result(values_of(std::vector<int64_t>(c.view.data_length, 0)), c.view));
  });
}

TEST(KernelResults, CombineValidityCases) {
  struct Row {
    std::vector<uint8_t> a, b;  // empty = null
    uint32_t n;
    std::vector<uint8_t> want;  // empty = null
  };
  // {0xFF, 0x03} with n = 10 is rows 0..9 all valid and nothing beyond, so the result is null.
  // {0xFF, 0x1F} with {0xFF, 0x0F} and n = 13 clears row 12, giving 0x0F. {0xFE} marks row 0 null.
  const std::vector<Row> rows = {
      {{}, {}, 0, {}},
      {{}, {}, 100, {}},
      {{0x00}, {}, 0, {}},
      {{0xFF, 0x03}, {}, 10, {}},
      {{0xFF, 0x07}, {}, 10, {0xFF, 0x07}},  // a bit past row 9 keeps the copy
      {{}, {0xFF, 0x01}, 10, {0xFF, 0x01}},
      {{0xFF, 0x1F}, {0xFF, 0x0F}, 13, {0xFF, 0x0F}},
      {{0xFF, 0x1F}, {0xFF, 0x1F}, 13, {}},
      {{0xFF}, {0xFF}, 8, {}},
      {{0xFE}, {0xFF}, 8, {0xFE}},
  };
  // All three variants must give the same answers.
  for (auto fn : {&combine_validity, &fi_combine_validity, &fp_combine_validity}) {
    for (const Row& row : rows) {
      uint8_t* got = fn(row.a.empty() ? nullptr : row.a.data(), row.b.empty() ? nullptr : row.b.data(), row.n);
      if (row.want.empty()) {
        EXPECT_EQ(got, nullptr) << "n=" << row.n;
      } else {
        ASSERT_NE(got, nullptr) << "n=" << row.n;
        EXPECT_EQ(bytes_of(got, row.want.size()), row.want);
      }
      // The result is freed on each row, null results included.
      tolvek_free(got);
    }
  }
}

TEST(KernelResults, CombineValidityMatchesTheRowRuleOverTheTable) {
  for (const kit::Case& c : kit::all_cases()) {
    kit::Rng rng(c.seed);
    auto a = kit::make_validity(c.validity, c.length, rng);
    auto b = kit::make_validity(kit::validities()[c.seed % 6], c.length, rng);
    uint8_t* got = combine_validity(a.get(), b.get(), c.length);
    const size_t bytes = (c.length + 7) / 8;
    bool all_set = true;
    std::vector<uint8_t> want(bytes, 0);
    for (size_t j = 0; j < bytes; ++j) {
      // A missing bitmap counts as all ones in the AND.
      want[j] = static_cast<uint8_t>((a ? a[j] : 0xFF) & (b ? b[j] : 0xFF));
    }
    // all_set stays true only if bits 0..length-1 are set and every bit past length in the last
    // byte is clear.
    for (uint32_t i = 0; i < bytes * 8; ++i) {
      const bool set = (want[i / 8] >> (i % 8)) & 1;
      if (set != (i < c.length)) all_set = false;
    }
    // Null is expected with no bitmaps, with no rows, or when all_set holds.
    if ((!a && !b) || c.length == 0 || all_set) {
      EXPECT_EQ(got, nullptr) << c.name();
    } else {
      ASSERT_NE(got, nullptr) << c.name();
      EXPECT_EQ(bytes_of(got, bytes), want) << c.name();
    }
    tolvek_free(got);
  }
}
