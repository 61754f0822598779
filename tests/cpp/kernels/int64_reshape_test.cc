/*
 * Checks the INT64 reshape kernels (take, slice, materialize, dictionary_encode) against
 * int64_oracle, over every kit case and over small hand-built vectors. Every call goes through the
 * INT64 row of the global ops table. A result is either dense, with its data read through a
 * selection it does not own, or a dictionary, whose owned selection holds codes into a compacted
 * data array. The tests pin down which form each call returns from the lengths involved.
 * Allocation failures and, in debug builds, out-of-range indices are exercised at the end.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kernels/int64_oracle.h"
#include "kernels/kit.h"
#include "kernels/shared_identity.h"
#include "tolvek/core/ops_table.h"
#include "tolvek/core/sentinels.h"

namespace {
// Every kernel call below goes through this row of the shared ops table.
const OpsRow& row4() { return *g_ops_table().row(INT64); }

// Copies all data_length stored values; for a dictionary result that is the dictionary, not one
// value per row.
std::vector<int64_t> data_of(const VecResult& r) {
  const auto* d = static_cast<const int64_t*>(r.data);
  return std::vector<int64_t>(d, d + r.data_length);
}
// Copies one selection entry per row; these are codes only when the result owns its selection.
std::vector<uint32_t> codes_of(const VecResult& r) { return std::vector<uint32_t>(r.selection, r.selection + r.length); }

// A validity is null exactly when every row is valid, and null rows carry
// value 0 (dense) or code 0 (dictionary).
void expect_nulls_zeroed(const VecResult& r) {
  // all stays true only if no row is null, and in that case the kernel must have dropped the
  // validity buffer.
  bool all = true;
  for (uint32_t i = 0; i < r.length; ++i) {
    if (tolvek_row_valid(r.validity, i)) continue;
    all = false;
    // An owned selection marks a dictionary result, whose null rows must point at code 0.
    // Otherwise the stored value reached by the null row must itself be 0.
    if (r.owns_selection) {
      EXPECT_EQ(r.selection[i], 0u) << "row " << i;
    } else {
      EXPECT_EQ(static_cast<const int64_t*>(r.data)[r.selection[i]], 0) << "row " << i;
    }
  }
  if (all) {
    EXPECT_EQ(r.validity, nullptr);
  }
}
}  // namespace

TEST(Int64Reshape, TakeOverTheTable) {
  for (const kit::Case& c : kit::all_cases(101)) {
    kit::Column<int64_t> col(c);
    const uint32_t L = c.length, D = col.view.data_length;
    // A zero-length column is skipped because rng() % L below would divide by zero.
    if (L == 0) continue;
    kit::Rng rng(c.seed);
    // The counts straddle the dictionary threshold: 0 and 1, one below the data length D, exactly
    // D, the row count L, and well past L with repeats. For D = 0 or 1 the third entry is 0.
    for (uint32_t n : {0u, 1u, D > 0 ? D - 1 : 0u, D, L, 2 * L + 3}) {
      std::vector<int32_t> idx(n);
      // Indices are drawn uniformly from [0, L), so duplicates and unsorted order are expected.
      for (auto& i : idx) i = static_cast<int32_t>(rng() % L);
      SCOPED_TRACE(c.name() + " n=" + std::to_string(n));
      kit::Result r(row4().take(col.view, idx.data(), n));
      kit::ValueRows<int64_t> want;
      for (int32_t i : idx) {
        want.push_back(kit::row_valid(col.view, i) ? std::optional(int64_oracle::value(col.view, i)) : std::nullopt);
      }
      kit::expect_value_rows<int64_t>(r.r, want, INT64);
      expect_nulls_zeroed(r.r);
      // A dictionary is expected only when at least D rows are requested and the input is shared
      // (fewer values than rows). For example, D=3, L=6, n=3 gives a dictionary, while D=L=3 never
      // does.
      const bool dict = n >= D && D < L;
      EXPECT_EQ(r->owns_selection, dict ? 1 : 0);
      if (!dict) {
        // A dense take carries flags 0x03 and one value per requested row, so data_length equals
        // n.
        EXPECT_EQ(r->flags, 0x03);
        EXPECT_EQ(r->data_length, n);
        continue;
      }
      // Only referenced values, in their input order, each referenced.
      std::vector<bool> used(r->data_length, false);
      // Marks each dictionary entry reached by a valid row; null rows are skipped because they sit
      // on code 0 whether or not that entry is used.
      for (uint32_t i = 0; i < n; ++i)
        if (tolvek_row_valid(r->validity, i)) used[r->selection[i]] = true;
      bool any = false;
      for (bool u : used) any = any || u;
      // If some row is valid, no unreferenced value may survive, and the all-referenced flag is
      // set, keeping the ascending flag only if the input had it. With only nulls, the dictionary
      // collapses to the single value 0.
      if (any) {
        for (bool u : used) EXPECT_TRUE(u);
        EXPECT_EQ(r->flags, (col.view.flags & DATA_ASCENDING) | DATA_ALL_REFERENCED);
      } else {
        EXPECT_EQ(data_of(r.r), std::vector<int64_t>{0});
        EXPECT_EQ(r->flags, col.view.flags & DATA_ASCENDING);
      }
    }
  }
}

// Columns past the size from which a take requests its rows ahead (1 MiB of
// values), read directly and through a selection, with and without nulls.
TEST(Int64Reshape, TakeFromLargeColumns) {
  // Seeds rise per case from 171, so each shape and validity pair draws different indices.
  uint64_t seed = 170;
  for (kit::Shape shape : {kit::Shape::kDense, kit::Shape::kPermutation, kit::Shape::kWide}) {
    for (kit::Validity val : {kit::Validity::kNone, kit::Validity::kRandom}) {
      // 150000 int64 values take about 1.2 MB, past the 1 MiB mark named above; 100000 indices are
      // drawn across all of them.
      const kit::Case c{shape, val, 150000, ++seed};
      kit::Column<int64_t> col(c);
      SCOPED_TRACE(c.name());
      std::vector<int32_t> idx(100000);
      kit::Rng rng(c.seed);
      for (auto& i : idx) i = static_cast<int32_t>(rng() % c.length);
      kit::Result r(row4().take(col.view, idx.data(), 100000));
      kit::ValueRows<int64_t> want;
      for (int32_t i : idx) {
        want.push_back(kit::row_valid(col.view, i) ? std::optional(int64_oracle::value(col.view, i)) : std::nullopt);
      }
      kit::expect_value_rows<int64_t>(r.r, want, INT64);
      expect_nulls_zeroed(r.r);
      // The dense flags are expected for every shape here, so none of these takes may yield a
      // dictionary.
      EXPECT_EQ(r->flags, 0x03);
    }
  }
}

TEST(Int64Reshape, SliceAndMaterializeOverTheTable) {
  for (const kit::Case& c : kit::all_cases(131)) {
    kit::Column<int64_t> col(c);
    const uint32_t L = c.length;
    const auto all = int64_oracle::rows_of(col.view);
    // Slices cover the whole column, an empty one, the tail from a third, an interior quarter, the
    // last row alone, and a span trimmed by 3 at the front and 2 at the back. For L ≤ 9 the last
    // one is empty, and for L=0 every slice is empty.
    for (auto [off, n] : std::vector<std::pair<uint32_t, uint32_t>>{
             {0, L}, {0, 0}, {L / 3, L - L / 3}, {L / 2, L / 4}, {L > 0 ? L - 1 : 0, L > 0 ? 1 : 0},
             {L > 9 ? 3 : 0, L > 9 ? L - 5 : 0}}) {
      SCOPED_TRACE(c.name() + " slice " + std::to_string(off) + "+" + std::to_string(n));
      kit::Result r(row4().slice(col.view, off, n));
      // Expected rows are the oracle's rows off to off+n-1 of the input.
      kit::expect_value_rows<int64_t>(r.r, kit::ValueRows<int64_t>(all.begin() + off, all.begin() + off + n), INT64);
      if (r->validity) {  // bits past the rows are cleared; null when all valid
        const size_t bytes = (n + 7) / 8;
        // When n is not a multiple of 8, the bits above n in the last byte must be zero. For
        // example, with n=5 that byte shifted right by 5 must leave nothing.
        if (n & 7) {
          EXPECT_EQ(r->validity[bytes - 1] >> (n & 7), 0);
        }
        bool every = true;
        for (uint32_t i = 0; i < n; ++i) every = every && tolvek_row_valid(r->validity, i);
        EXPECT_FALSE(every);
      }
      const uint32_t D = col.view.data_length;
      // The slice stays dense when the input is an identity selection over exactly L values, when
      // the slice or the data is empty, or when the values number at least half the sliced rows.
      // For example, D=2 stays dense for n=4 but becomes a dictionary for n=10.
      const bool dense = (D == L && (col.view.flags & SEL_IDENTITY)) || n == 0 || D == 0 || 2ull * D >= n;
      EXPECT_EQ(r->owns_selection, dense ? 0 : 1);
      EXPECT_EQ(r->flags, dense ? 0x03 : 0);
    }
    SCOPED_TRACE(c.name() + " materialize");
    kit::Result m(row4().materialize(col.view));
    std::vector<int64_t> values;
    // The expected materialized values put 0 in null rows, and the expected validity is the
    // input's first (L+7)/8 bytes, or none without input validity.
    for (const auto& x : all) values.push_back(x.value_or(0));
    std::vector<uint8_t> valid;
    if (col.view.validity && L > 0) valid.assign(col.view.validity, col.view.validity + (L + 7) / 8);
    kit::expect_dense_bytes<int64_t>(m.r, values, col.view.validity && L > 0 ? &valid : nullptr, INT64);
  }
}

// Dense cases also through the shared identity selection.
TEST(Int64Reshape, DictionaryEncodeOverTheTable) {
  for (const kit::Case& c : kit::all_cases(151)) {
    kit::Column<int64_t> col(c);
    SCOPED_TRACE(c.name());
    // Each case runs on its own view and also on the shared-identity twin when shared_identity
    // offers one.
    std::vector<TolvekVector> views = {col.view};
    if (shared_identity::has_twin(c)) views.push_back(shared_identity::twin(col.view));
    for (const TolvekVector& view : views) {
      kit::Result r(row4().dictionary_encode(view));
      const auto want = int64_oracle::rows_of(view);
      kit::expect_value_rows<int64_t>(r.r, want, INT64);
      // Dictionary encoding is expected to clear all flags, whatever the input carried.
      EXPECT_EQ(r->flags, 0);
      // Values in first-seen order among the valid rows, codes numbered so.
      std::vector<int64_t> first_seen;
      std::map<int64_t, uint32_t> code;
      for (const auto& x : want) {
        // emplace succeeds only for a value's first valid occurrence, so first_seen lists distinct
        // values in order and code gives each one its position; null rows are never entered.
        if (x && code.emplace(*x, static_cast<uint32_t>(first_seen.size())).second) first_seen.push_back(*x);
      }
      // An empty input yields no values and the selection sentinel. A column of only nulls yields
      // the lone value 0 with the shared zero selection of length L. Otherwise the result owns
      // codes into first_seen, with null rows on code 0.
      if (c.length == 0) {
        EXPECT_EQ(r->data_length, 0u);
        EXPECT_EQ(r->selection, &g_sel_sentinel);
        EXPECT_EQ(r->validity, nullptr);
      } else if (first_seen.empty()) {
        EXPECT_EQ(data_of(r.r), std::vector<int64_t>{0});
        EXPECT_EQ(r->owns_selection, 0);
        EXPECT_EQ(r->selection, tolvek_zero_sel(c.length));
      } else {
        EXPECT_EQ(data_of(r.r), first_seen);
        EXPECT_EQ(r->owns_selection, 1);
        for (uint32_t i = 0; i < c.length; ++i) EXPECT_EQ(r->selection[i], want[i] ? code[*want[i]] : 0u);
      }
      // Input validity, when present, must be copied byte for byte into the result.
      if (view.validity && c.length > 0) {  // an unchanged copy
        ASSERT_NE(r->validity, nullptr);
        EXPECT_EQ(std::memcmp(r->validity, view.validity, (c.length + 7) / 8), 0);
      }
    }
  }
}

namespace {
// Holds the buffers a hand-built TolvekVector points into; view aliases data, sel and valid.
struct Vec {
  std::vector<int64_t> data;
  std::vector<uint32_t> sel;
  std::vector<uint8_t> valid;
  TolvekVector view;
};
Vec make(std::vector<int64_t> data, std::vector<uint32_t> sel, std::vector<uint8_t> valid, uint8_t flags) {
  // The vectors are moved in first and the view is wired to them afterwards. A moved vector keeps
  // its buffer, so the returned Vec's view still aims at its own storage.
  Vec v{std::move(data), std::move(sel), std::move(valid), {}};
  v.view.data = v.data.data();
  v.view.selection = v.sel.data();
  v.view.data_length = static_cast<uint32_t>(v.data.size());
  v.view.length = static_cast<uint32_t>(v.sel.size());
  // An empty validity vector stands for all rows valid and becomes a null pointer.
  v.view.validity = v.valid.empty() ? nullptr : v.valid.data();
  v.view.type = INT64;
  v.view.flags = flags;
  return v;
}
}  // namespace

TEST(Int64Reshape, WorkedCases) {
  // Validity 0x05 marks rows 0 and 2 valid and row 1 null. Taking {2,1,0,2} gives valid bits
  // 1,0,1,1, i.e. 0x0D, and the null row's value is zeroed. With D=L=3 the take stays dense.
  Vec d = make({10, 20, 30}, {0, 1, 2}, {0x05}, 0x03);
  const int32_t idx[4] = {2, 1, 0, 2};
  kit::Result t(row4().take(d.view, idx, 4));
  EXPECT_EQ(data_of(t.r), (std::vector<int64_t>{30, 0, 10, 30}));
  EXPECT_EQ(t->validity[0], 0x0D);
  EXPECT_EQ(t->flags, 0x03);

  // Six rows share three values (D=3 < L=6) and n=3 ≥ D, so both takes are dictionaries. Indices
  // {0,4,0} all reach code 0, leaving only 5 with codes {0,0,0}. Indices {1,2,0} reach every code,
  // so all values are kept in input order and the codes stay 1,2,0.
  Vec dict = make({5, 7, 9}, {0, 1, 2, 1, 0, 1}, {}, 0x0C);
  const int32_t a[3] = {0, 4, 0}, b[3] = {1, 2, 0};
  kit::Result ta(row4().take(dict.view, a, 3));
  EXPECT_EQ(data_of(ta.r), std::vector<int64_t>{5});
  EXPECT_EQ(codes_of(ta.r), (std::vector<uint32_t>{0, 0, 0}));
  // The flags here follow the referenced-dictionary rule checked over the table.
  EXPECT_EQ(ta->flags, 0x0C);
  EXPECT_EQ(ta->validity, nullptr);
  kit::Result tb(row4().take(dict.view, b, 3));
  EXPECT_EQ(data_of(tb.r), (std::vector<int64_t>{5, 7, 9}));
  EXPECT_EQ(codes_of(tb.r), (std::vector<uint32_t>{1, 2, 0}));

  // Validity 0x00 makes every row null, so nothing is referenced: the dictionary collapses to {0},
  // all codes are 0, and the flags follow the no-reference rule checked over the table.
  Vec nulls = make({5, 7, 9}, {0, 1, 2, 1, 0, 1}, {0x00}, 0x0C);
  kit::Result tn(row4().take(nulls.view, b, 3));
  EXPECT_EQ(data_of(tn.r), std::vector<int64_t>{0});
  EXPECT_EQ(codes_of(tn.r), (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_EQ(tn->flags, 0x04);

  // 0xF7 leaves only row 3 null. Slicing rows 3 to 7 puts that null at bit 0 and four valid rows
  // above it, giving 0b11110 = 0x1E. The null row's stored value 3 passes through unchanged.
  Vec sl = make({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0xF7, 0xFF}, 0x03);
  kit::Result s(row4().slice(sl.view, 3, 5));
  EXPECT_EQ(s->validity[0], 0x1E);
  EXPECT_EQ(data_of(s.r), (std::vector<int64_t>{3, 4, 5, 6, 7}));

  std::vector<uint32_t> codes(100);
  // 100 rows alternate codes 0 and 1 over D=2 values. A 10-row slice fails 2·D ≥ n (4 < 10) and
  // becomes a dictionary; a 4-row slice meets it (4 ≥ 4) and stays dense.
  for (uint32_t i = 0; i < 100; ++i) codes[i] = i % 2;
  Vec two = make({11, 22}, codes, {}, 0);
  kit::Result s10(row4().slice(two.view, 7, 10));
  EXPECT_EQ(s10->owns_selection, 1);
  EXPECT_EQ(data_of(s10.r), (std::vector<int64_t>{11, 22}));
  EXPECT_EQ(s10->flags, 0);
  kit::Result s4(row4().slice(two.view, 7, 4));
  EXPECT_EQ(s4->owns_selection, 0);

  // Validity 0x03 keeps rows 0 and 1 valid, so materializing the constant 42 gives 42, 42, and 0
  // for the null row 2.
  Vec c = make({42}, {0, 0, 0}, {0x03}, 0);
  kit::Result m(row4().materialize(c.view));
  EXPECT_EQ(data_of(m.r), (std::vector<int64_t>{42, 42, 0}));

  // 0x37 leaves row 3 null, so its 99 never enters the dictionary. Values 7, 3 and 9 get codes 0,
  // 1 and 2 in first-seen order, repeats reuse them, and the null row takes code 0.
  Vec e = make({7, 3, 7, 99, 3, 9}, {0, 1, 2, 3, 4, 5}, {0x37}, 0x03);
  kit::Result de(row4().dictionary_encode(e.view));
  EXPECT_EQ(data_of(de.r), (std::vector<int64_t>{7, 3, 9}));
  EXPECT_EQ(codes_of(de.r), (std::vector<uint32_t>{0, 1, 0, 0, 1, 2}));
}

TEST(Int64Reshape, NothingLeaksWhenAllocationFails) {
  // A dictionary-shaped column and a wide column, both with random nulls, are each run through
  // take and slice under expect_alloc_failures_clean.
  kit::Column<int64_t> d(kit::Case{kit::Shape::kDictionary, kit::Validity::kRandom, 100, 3});
  kit::Column<int64_t> g(kit::Case{kit::Shape::kWide, kit::Validity::kRandom, 100, 4});
  std::vector<int32_t> idx(60);
  // (i*7) % 100 for i < 60 gives distinct in-range indices, since 7 and 100 share no factor: 0, 7,
  // 14, …, 98, 5, 12, and so on.
  for (uint32_t i = 0; i < 60; ++i) idx[i] = static_cast<int32_t>((i * 7) % 100);
  kit::expect_alloc_failures_clean([&] { kit::Result r(row4().take(d.view, idx.data(), 60)); });
  kit::expect_alloc_failures_clean([&] { kit::Result r(row4().take(g.view, idx.data(), 60)); });
  kit::expect_alloc_failures_clean([&] { kit::Result r(row4().slice(d.view, 3, 90)); });
  kit::expect_alloc_failures_clean([&] { kit::Result r(row4().slice(g.view, 3, 90)); });
  kit::expect_alloc_failures_clean([&] { kit::Result r(row4().materialize(d.view)); });
  kit::expect_alloc_failures_clean([&] { kit::Result r(row4().dictionary_encode(g.view)); });
}

#ifndef NDEBUG
// Indices and slice bounds are the caller's contract; debug builds check it.
TEST(Int64ReshapeDeathTest, DebugBuildsAssertTheCallersIndices) {
  // The threadsafe style re-executes the test binary for each death check instead of forking the
  // running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Vec d = make({10, 20, 30}, {0, 1, 2}, {}, 0x03);
  // Index 3 is one past the last of three rows and -1 is negative; slicing 2 rows from offset 2
  // reaches row 3.
  const int32_t past[1] = {3}, negative[1] = {-1};
  EXPECT_DEATH(row4().take(d.view, past, 1), "");
  EXPECT_DEATH(row4().take(d.view, negative, 1), "");
  EXPECT_DEATH(row4().slice(d.view, 2, 2), "");
}
#endif
