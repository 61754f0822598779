/*
 * Checks the INT64 row's scalar and vector comparisons, range test and list membership, and the
 * BOOL row's scalar comparison, against int64_oracle's row-by-row predicates. The table tests use
 * kit's generated cases and run dense input through compare_isa_paths' levels. vector_validity
 * states exactly which validity bitmap a vector comparison must return, including when it must be
 * absent. Hand-built Vec columns then fix exact bit patterns for constants, dictionaries, padding
 * past the rows, zero rows, refused sets and BOOL literals outside 0 and 1. The last test runs
 * each kernel under allocation failure.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "kernels/compare_isa_paths.h"
#include "kernels/int64_messages.h"
#include "kernels/int64_oracle.h"
#include "kernels/kit.h"
#include "tolvek/core/ops_table.h"
#include "tolvek/core/row_hash.h"
#include "tolvek/kernels/compare_results.h"

using namespace int64_messages;

namespace {
const OpsRow& row4() { return *g_ops_table().row(INT64); }

// Op codes 0 to 6 plus the out-of-range 1000 and -1; every code is checked against what
// kit::compare_rows gives for it.
const int kOps[] = {0, 1, 2, 3, 4, 5, 6, 1000, -1};
// The scalars are zero, two negatives, a positive and both int64 limits.
const int64_t kScalars[] = {0, -1, 7, -50, INT64_MIN, INT64_MAX};

// What the vector comparison's validity must be: the scalar kernel's copy
// when one side is a constant without nulls, else cmp_and_validity's rule
// (a masked copy of one side; the AND of both, bits past the rows included,
// null when exactly all rows are valid).
std::optional<std::vector<uint8_t>> vector_validity(const TolvekVector& a, const TolvekVector& b) {
  // used counts the bytes holding row bits, and bytes is the padded size. tail keeps only real
  // rows in the last used byte: n = 10 gives used = 2 and tail = 0x03, while n = 16 gives tail =
  // 0xFF.
  const uint32_t n = a.length;
  const size_t bytes = kit::bool_bitmap_bytes(n), used = (n + 7) / 8;
  const uint8_t tail = (n & 7) ? static_cast<uint8_t>((1u << (n & 7)) - 1) : 0xFF;
  // Copies the used bytes, clears the bits past the last row and leaves the padding bytes 0.
  auto masked_copy = [&](const uint8_t* v) {
    std::vector<uint8_t> out(bytes, 0);
    for (size_t j = 0; j < used; ++j) out[j] = v[j];
    if (used > 0) out[used - 1] &= tail;
    return out;
  };
  // A side with data_length 1 is a constant. When exactly one side is a constant with no bitmap,
  // the result copies the other side's bitmap, masked.
  const bool both_const = a.data_length == 1 && b.data_length == 1;
  if (!both_const && b.data_length == 1 && b.validity == nullptr) {
    return a.validity ? std::optional(masked_copy(a.validity)) : std::nullopt;
  }
  if (!both_const && a.data_length == 1 && a.validity == nullptr) {
    return b.validity ? std::optional(masked_copy(b.validity)) : std::nullopt;
  }
  // With no bitmap on either side, the result has none; with a bitmap on one side only, the result
  // is its masked copy.
  if (!a.validity && !b.validity) return std::nullopt;
  if (!a.validity || !b.validity) return masked_copy(a.validity ? a.validity : b.validity);
  std::vector<uint8_t> out(bytes, 0);
  // The AND keeps stray bits past the rows: for n = 10 with both last bytes 0xFF, the result keeps
  // 0xFF, not 0x03.
  for (size_t j = 0; j < used; ++j) out[j] = a.validity[j] & b.validity[j];
  bool exact = true;
  // All rows count as valid only when every full byte is 0xFF and the last equals tail exactly.
  // For n = 10, bytes 0xFF, 0x03 give no bitmap, but 0xFF, 0x07 keep it.
  for (size_t j = 0; j < used; ++j) exact = exact && out[j] == ((j + 1 == used) ? tail : 0xFF);
  if (exact) return std::nullopt;
  // The constant-result path copies (and masks) what cmp_and_validity gave.
  if (both_const && used > 0) out[used - 1] &= tail;
  return out;
}
}  // namespace

// Dense columns run on every level of the comparison steps.
TEST(Int64Predicates, ScalarComparisonAndRangeOverTheTable) {
  for (const kit::Case& c : kit::all_cases(41)) {
    kit::Column<int64_t> col(c);
    SCOPED_TRACE(c.name());
    // Passed to expect_bool_result to say whether the input carried a bitmap.
    const bool has_validity = col.view.validity != nullptr;
    compare_isa_paths::for_each_level(c.shape == kit::Shape::kDense, [&] {
      for (int op : kOps) {
        for (int64_t s : kScalars) {
          SCOPED_TRACE("op " + std::to_string(op) + " scalar " + std::to_string(s));
          kit::Result r(row4().compare_scalar_i64(col.view, s, op));
          kit::expect_bool_result(r.r, int64_oracle::compare_scalar(col.view, s, op), has_validity);
        }
      }
      // The bounds include an inverted range that matches nothing, a single point, the full int64
      // span, and ranges touching each limit.
      const int64_t bounds[][2] = {{-10, 10}, {10, -10}, {7, 7}, {INT64_MIN, INT64_MAX}, {0, INT64_MAX},
                                   {INT64_MAX, INT64_MAX}, {INT64_MIN, INT64_MIN}};
      for (const auto& lh : bounds) {
        for (int flags = 0; flags < 4; ++flags) {
          // Bit 0 of flags makes lo inclusive and bit 1 makes hi inclusive, so all four bound
          // kinds run for each range.
          const bool li = flags & 1, hi = flags & 2;
          kit::Result r(row4().between_i64(col.view, lh[0], lh[1], li, hi));
          kit::expect_bool_result(r.r, int64_oracle::between(col.view, lh[0], lh[1], li, hi), has_validity);
        }
      }
    });
  }
}

TEST(Int64Predicates, VectorComparisonOverTheTable) {
  std::vector<kit::Case> cases = kit::all_cases(59);
  // Small dictionaries on both sides reach the cross-table path.
  for (uint32_t n : {4u, 9u, 64u, 65u, 1025u}) {
    for (kit::Validity v : kit::validities()) {
      // The fifth field is the dictionary size, 2 or 3, so both sides can be small dictionaries.
      cases.push_back(kit::Case{kit::Shape::kDictionary, v, n, 900u + n, 2});
      cases.push_back(kit::Case{kit::Shape::kDictionary, v, n, 901u + n, 3});
    }
  }
  for (size_t k = 0; k < cases.size(); ++k) {
    const kit::Case& ca = cases[k];
    // Each case meets the cases 1, 5 and 13 places after it.
    for (size_t step : {1u, 5u, 13u}) {
      kit::Case cb = cases[(k + step) % cases.size()];
      if (cb.length != ca.length) {
        // Unequal lengths would throw, so the right side takes the left length and its dict_size
        // is cleared.
        cb.length = ca.length;
        cb.dict_size = 0;
      }
      kit::Column<int64_t> a(ca), b(cb);
      SCOPED_TRACE(ca.name() + " vs " + cb.name());
      const bool both_dense = ca.shape == kit::Shape::kDense && cb.shape == kit::Shape::kDense;
      compare_isa_paths::for_each_level(both_dense, [&] {
        // -1 is an out-of-range op code.
        for (int op : {0, 1, 2, 3, 4, 5, -1}) {
          SCOPED_TRACE("op " + std::to_string(op));
          kit::Result r(row4().compare_vector(a.view, b.view, op));
          // The expected validity is worked out apart from the kernel and checked byte for byte;
          // nullopt means the result must have no bitmap.
          const auto want_valid = vector_validity(a.view, b.view);
          kit::expect_bool_result_exact(r.r, int64_oracle::compare_vector(a.view, b.view, op),
                                        want_valid ? &*want_valid : nullptr);
        }
      });
    }
  }
}

namespace {
struct Vec {
  std::vector<int64_t> data;
  std::vector<uint32_t> sel;
  std::vector<uint8_t> valid;
  TolvekVector view;
};
// The row count comes from the selection, so length is sel.size() while data_length is
// data.size(). nulls are row indices, and identity sets the identity and permutation flags.
Vec make(std::vector<int64_t> data, std::vector<uint32_t> sel, std::vector<uint32_t> nulls = {}, bool identity = false) {
  Vec v;
  v.data = std::move(data);
  v.sel = std::move(sel);
  const uint32_t n = static_cast<uint32_t>(v.sel.size());
  if (!nulls.empty()) {
    v.valid.assign((n + 7) / 8, 0);
    for (uint32_t i = 0; i < n; ++i) v.valid[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    for (uint32_t i : nulls) v.valid[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8)));
  }
  v.view.data = v.data.data();
  v.view.selection = v.sel.data();
  v.view.data_length = static_cast<uint32_t>(v.data.size());
  v.view.length = n;
  v.view.validity = v.valid.empty() ? nullptr : v.valid.data();
  v.view.type = INT64;
  v.view.flags = identity ? (SEL_IDENTITY | SEL_PERMUTATION) : 0;
  return v;
}
Vec dense(std::vector<int64_t> data, std::vector<uint32_t> nulls = {}) {
  std::vector<uint32_t> sel(data.size());
  for (uint32_t i = 0; i < sel.size(); ++i) sel[i] = i;
  return make(std::move(data), std::move(sel), std::move(nulls), true);
}
// Copies the whole padded bitmap, so padding bytes past the rows are compared as well.
std::vector<uint8_t> bits(const kit::Result& r) {
  const auto* p = static_cast<const uint8_t*>(r->data);
  return std::vector<uint8_t>(p, p + kit::bool_bitmap_bytes(r->length));
}
}  // namespace

TEST(Int64Predicates, VectorComparisonShapes) {
  Vec three = dense({1, 2, 3}), four = dense({1, 2, 3, 4});
  // Both op 0 and op 4 throw the same length message.
  for (int op : {0, 4}) {
    kit::expect_throw<std::invalid_argument>([&] { row4().compare_vector(three.view, four.view, op); },
                                             kCompareVectorLengthMismatch);
  }
  Vec c3 = make({3}, std::vector<uint32_t>(10, 0)), c5 = make({5}, std::vector<uint32_t>(10, 0));
  // Two constants over 10 rows: 3 < 5 holds on every row, giving 0xFF, 0x03, then zero padding to
  // 8 bytes, and no bitmap since neither side has one.
  kit::Result both(row4().compare_vector(c3.view, c5.view, tolvek::ops::LT));
  EXPECT_EQ(bits(both), (std::vector<uint8_t>{0xFF, 0x03, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(both->validity, nullptr);
  Vec c5n = make({5}, std::vector<uint32_t>(10, 0), {2});
  kit::Result one_null(row4().compare_vector(c3.view, c5n.view, tolvek::ops::LT));
  // Right row 2 is null, so bit 2 is cleared in both the data and the validity: 0xFB.
  EXPECT_EQ(bits(one_null), (std::vector<uint8_t>{0xFB, 0x03, 0, 0, 0, 0, 0, 0}));
  ASSERT_NE(one_null->validity, nullptr);
  EXPECT_EQ(one_null->validity[0], 0xFB);
  // Constant 7 on the left, GT against 5, 7, 9: computed as v < 7.
  Vec c7 = make({7}, {0, 0, 0}), right = dense({5, 7, 9});
  kit::Result mirrored(row4().compare_vector(c7.view, right.view, tolvek::ops::GT));
  // Only row 0 has 5 < 7, giving 0x01.
  EXPECT_EQ(bits(mirrored)[0], 0x01);
  // INT64_MIN against INT64_MAX in signed order.
  Vec lo = dense({INT64_MIN}), hi = dense({INT64_MAX});
  kit::Result lt(row4().compare_vector(lo.view, hi.view, tolvek::ops::LT));
  // The comparison must be signed; unsigned order would put INT64_MIN's bit pattern above
  // INT64_MAX.
  EXPECT_EQ(bits(lt)[0], 1);
  // Zero rows: an 8-byte zero bitmap.
  Vec e1 = make({}, {}), e2 = make({}, {});
  kit::Result empty(row4().compare_vector(e1.view, e2.view, tolvek::ops::EQ));
  // Even with zero rows, the data bitmap has 8 bytes, all 0.
  EXPECT_EQ(bits(empty), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(empty->length, 0u);
}

TEST(Int64Predicates, ScalarComparisonAndRangeEdges) {
  Vec v = dense({1, 5, 9, 10});
  kit::Result ii(row4().between_i64(v.view, 5, 10, true, true));
  // For values 1, 5, 9 and 10: [5, 10] matches rows 1 to 3 (0b1110), (5, 10) keeps only 9 (0x04),
  // and [5, 10) keeps 5 and 9 (0x06).
  EXPECT_EQ(bits(ii)[0], 0x0E);
  kit::Result ee(row4().between_i64(v.view, 5, 10, false, false));
  EXPECT_EQ(bits(ee)[0], 0x04);
  kit::Result ie(row4().between_i64(v.view, 5, 10, true, false));
  EXPECT_EQ(bits(ie)[0], 0x06);
  // A constant 4 over 10 rows, row 3 null, range [0, 9].
  Vec c4 = make({4}, std::vector<uint32_t>(10, 0), {3});
  kit::Result cr(row4().between_i64(c4.view, 0, 9, true, true));
  // Every row holds 4, which is in range, but null row 3 reads false: 0xF7, then 0x03 for rows 8
  // and 9.
  EXPECT_EQ(bits(cr)[0], 0xF7);
  EXPECT_EQ(bits(cr)[1], 0x03);
  // A dictionary [1, 5, 9] with codes [0, 1, 2, 1, 0], range [2, 9].
  Vec dict = make({1, 5, 9}, {0, 1, 2, 1, 0});
  kit::Result dr(row4().between_i64(dict.view, 2, 9, true, true));
  // The rows read 1, 5, 9, 5 and 1; rows 1 to 3 fall in [2, 9], giving 0x0E.
  EXPECT_EQ(bits(dr)[0], 0x0E);
  // 13 rows all true: 0xFF, 0x1F.
  Vec thirteen = dense(std::vector<int64_t>(13, 1));
  kit::Result t13(row4().between_i64(thirteen.view, 0, 1, true, true));
  EXPECT_EQ(bits(t13), (std::vector<uint8_t>{0xFF, 0x1F, 0, 0, 0, 0, 0, 0}));
  // Signed comparison; a constant's validity copy is kept even when all valid.
  Vec neg = dense({-1});
  kit::Result lt0(row4().compare_scalar_i64(neg.view, 0, tolvek::ops::LT));
  EXPECT_EQ(bits(lt0)[0], 1);
  const uint8_t all[1] = {0xFF};
  Vec c = make({3}, {0, 0, 0});
  c.view.validity = all;
  kit::Result cv(row4().compare_scalar_i64(c.view, 3, tolvek::ops::EQ));
  ASSERT_NE(cv->validity, nullptr);
  // A constant's all-valid bitmap is copied rather than dropped, then masked to its three rows:
  // 0x07.
  EXPECT_EQ(cv->validity[0], 0x07);
}

TEST(Int64Predicates, ListMembershipOverTheTable) {
  // The set holds the row hashes of the values 0, 7, -50 and INT64_MIN.
  KestrumSet set(4);
  // Members go in as mix_hash of the value, which is the row hash in_list probes with.
  for (int64_t x : {int64_t{0}, int64_t{7}, int64_t{-50}, INT64_MIN}) set.insert(tolvek::ops::mix_hash(static_cast<uint64_t>(x)));
  set.insert(tolvek::ops::kNullRowKey);  // null rows stay false all the same
  const std::vector<int64_t> members = {0, 7, -50, INT64_MIN};
  for (const kit::Case& c : kit::all_cases(77)) {
    kit::Column<int64_t> col(c);
    SCOPED_TRACE(c.name());
    // The oracle compares values directly, so the kernel must not let the inserted null key make
    // null rows true.
    kit::Result r(row4().in_list(col.view, set));
    kit::expect_bool_result(r.r, int64_oracle::predicate(col.view, [&](int64_t x) {
      return std::find(members.begin(), members.end(), x) != members.end();
    }), col.view.validity != nullptr);
  }
  // Batches of 1024 hashes: a dictionary column of more physical values.
  kit::Column<int64_t> big(kit::Case{kit::Shape::kDictionary, kit::Validity::kRandom, 5000, 3});
  kit::Result rb(row4().in_list(big.view, set));
  kit::expect_bool_result(rb.r, int64_oracle::predicate(big.view, [&](int64_t x) {
    return std::find(members.begin(), members.end(), x) != members.end();
  }), true);
}

TEST(Int64Predicates, ListMembershipRefusesBrokenSets) {
  Vec v = dense({1, 2, 3});
  KestrumSet unsized;
  // A default-constructed set is refused, and so is one whose ctrl was resized to 20 bytes.
  kit::expect_throw<std::runtime_error>([&] { row4().in_list(v.view, unsized); }, kBrokenSet);
  KestrumSet short_ctrl(16);
  short_ctrl.ctrl.resize(20);
  kit::expect_throw<std::runtime_error>([&] { row4().in_list(v.view, short_ctrl); }, kBrokenSet);
  // An empty set of capacity 16 answers false everywhere.
  KestrumSet empty(16);
  kit::Result r(row4().in_list(v.view, empty));
  EXPECT_EQ(bits(r)[0], 0);
}

TEST(Int64Predicates, BoolScalarComparison) {
  const OpsRow& brow = *g_ops_table().row(BOOL);
  for (int64_t s : {int64_t{2}, int64_t{-1}, INT64_MAX}) {
    for (int op : {0, 5}) {
      // The literal is rejected before the column is read, so an empty TolvekVector is enough
      // here.
      kit::expect_throw<std::invalid_argument>([&] { brow.compare_scalar_i64(TolvekVector{}, s, op); },
                                               kBoolScalarLiteral);
    }
  }
  // Over the table: BOOL data as a bitmap of the physical values.
  for (const kit::Case& c : kit::all_cases(83)) {
    kit::Column<int64_t> shape(c);
    const uint32_t d = shape.view.data_length;
    // One bit per physical value, plus one byte when there are none so the buffer is never empty;
    // every byte comes at random from the case seed.
    std::unique_ptr<uint8_t[]> data(new uint8_t[(d + 7) / 8 + (d == 0)]);
    kit::Rng rng(c.seed);
    for (uint32_t j = 0; j < (d + 7) / 8 + (d == 0); ++j) data[j] = static_cast<uint8_t>(rng());
    // The column keeps the generated selection, length and validity; only the data and type are
    // replaced.
    TolvekVector v = shape.view;
    v.data = data.get();
    v.type = BOOL;
    for (int64_t s : {0, 1}) {
      for (int op : kOps) {
        SCOPED_TRACE(c.name() + " op " + std::to_string(op) + " s " + std::to_string(s));
        kit::BoolRows want(v.length);
        for (uint32_t i = 0; i < v.length; ++i) {
          if (!kit::row_valid(v, i)) {
            want.set_null(i);
            continue;
          }
          const uint32_t k = v.selection[i];
          // The expected answer is bit selection[i] of the bitmap, compared as 0 or 1 against s.
          want.set(i, kit::compare_rows<int, int>((data[k / 8] >> (k % 8)) & 1, static_cast<int>(s), op));
        }
        kit::Result r(brow.compare_scalar_i64(v, s, op));
        kit::expect_bool_result(r.r, want, false, kit::kNullWhenAllValid);
        // A dense column on the shared identity selection is answered a byte of rows at a time.
        if (c.shape == kit::Shape::kDense) {
          kit::Result whole(brow.compare_scalar_i64(compare_isa_paths::on_shared_identity(v), s, op));
          kit::expect_bool_result(whole.r, want, false, kit::kNullWhenAllValid);
        }
      }
    }
  }
}

TEST(Int64Predicates, NothingLeaksWhenAllocationFails) {
  kit::Column<int64_t> a(kit::Case{kit::Shape::kDictionary, kit::Validity::kRandom, 100, 3});
  kit::Column<int64_t> b(kit::Case{kit::Shape::kDense, kit::Validity::kRandom, 100, 4});
  kit::Column<int64_t> s2(kit::Case{kit::Shape::kDictionary, kit::Validity::kRandom, 100, 5, 2});
  kit::Column<int64_t> s3(kit::Case{kit::Shape::kDictionary, kit::Validity::kRandom, 100, 6, 3});
  KestrumSet set(4);
  set.insert(tolvek::ops::mix_hash(7));
  // s2 and s3 are dictionaries of size 2 and 3, so the vector comparison's cross-table path also
  // runs under allocation failure; the BOOL row's comparison runs on b's view.
  kit::expect_alloc_failures_clean([&] { kit::Result r(row4().compare_scalar_i64(a.view, 3, 2)); });
  kit::expect_alloc_failures_clean([&] { kit::Result r(row4().compare_scalar_i64(b.view, 3, 2)); });
  kit::expect_alloc_failures_clean([&] { kit::Result r(row4().compare_vector(a.view, b.view, 0)); });
  kit::expect_alloc_failures_clean([&] { kit::Result r(row4().compare_vector(s2.view, s3.view, 0)); });
  kit::expect_alloc_failures_clean([&] { kit::Result r(row4().between_i64(a.view, 0, 9, true, false)); });
  kit::expect_alloc_failures_clean([&] { kit::Result r(row4().in_list(a.view, set)); });
  kit::expect_alloc_failures_clean([&] { kit::Result r(row4().in_list(b.view, set)); });
  kit::expect_alloc_failures_clean(
      [&] { kit::Result r(g_ops_table().row(BOOL)->compare_scalar_i64(b.view, 1, 0)); });
}
