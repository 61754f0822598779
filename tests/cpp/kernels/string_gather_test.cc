// String take, slice and materialisation: rows against the oracle over every
// shape, the block layout of each path, results that outlive their input,
// elided strings carried without arena bytes, and the 4 GB arena limit.
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <ranges>
#include <set>
#include <string>
#include <vector>

#include "kernels/kit.h"
#include "kernels/shared_identity.h"
#include "kernels/string_columns.h"
#include "kernels/string_oracle.h"
#include "tolvek/core/ops_table.h"
#include "tolvek/kernels/string_kernels.h"

using namespace tolvek::ops;
using namespace std::string_literals;

namespace {

const TolvekStringBuffer* block_of(const VecResult& r) { return static_cast<const TolvekStringBuffer*>(r.data); }

// What every string block built by these kernels holds, whatever the path.
void expect_block_invariants(const VecResult& r) {
  const TolvekStringBuffer* h = block_of(r);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(r.type, static_cast<uint32_t>(VARCHAR));
  EXPECT_EQ(h->type, static_cast<uint32_t>(VARCHAR));
  EXPECT_EQ(h->slot_count, r.data_length);
  EXPECT_EQ(h->arena_used, h->arena_capacity);
  EXPECT_EQ(h->validity, r.validity);
  EXPECT_EQ(h->reserved_flag, 0);
  EXPECT_EQ(h->slots, reinterpret_cast<const TolvekStringSlot*>(reinterpret_cast<const uint8_t*>(h) + 56));
  EXPECT_EQ(h->arena == nullptr, h->arena_used == 0);
  kit::expect_reserved_defaults(r);
  bool any_elided = false;
  for (uint64_t j = 0; j < h->slot_count; ++j) {
    const TolvekStringSlot& s = h->slots[j];
    if (s.length <= kStringInlineMax) continue;
    if (s.offset == kStringElidedOffset) {
      any_elided = true;
      continue;
    }
    EXPECT_LE(static_cast<uint64_t>(s.offset) + s.length, h->arena_used) << "slot " << j;
  }
  // Block-keeping results copy the source's mark, which may be set with no long slot.
  if (any_elided) {
    EXPECT_EQ(h->payloads_elided, 1);
  }
}

// A compacting or dense result: one slot per row, the identity selection.
void expect_dense(const VecResult& r, uint32_t rows) {
  EXPECT_EQ(r.length, rows);
  EXPECT_EQ(r.data_length, rows);
  EXPECT_EQ(r.flags, SEL_IDENTITY | SEL_PERMUTATION);
  EXPECT_EQ(r.owns_selection, 0);
  EXPECT_EQ(r.selection, tolvek_identity_sel(rows));
}

// Sum of the lengths of the distinct long strings (by physical value) that the
// valid rows of `r` refer to: compaction copies each once.
uint64_t distinct_long_bytes(const TolvekVector& v, const std::vector<uint64_t>& source_rows) {
  const auto* b = static_cast<const TolvekStringBuffer*>(v.data);
  std::set<uint32_t> seen;
  uint64_t total = 0;
  for (uint64_t row : source_rows) {
    if (!kit::row_valid(v, static_cast<uint32_t>(row))) continue;
    const uint32_t p = v.selection[row];
    const TolvekStringSlot& s = b->slots[p];
    if (s.length > kStringInlineMax && s.offset != kStringElidedOffset && seen.insert(p).second) total += s.length;
  }
  return total;
}

std::vector<int32_t> random_indices(uint32_t count, uint32_t rows, kit::Rng& rng) {
  std::vector<int32_t> idx(count);
  for (auto& i : idx) i = static_cast<int32_t>(rng() % rows);
  return idx;
}

// What taking `rows` of v must give, and the source rows a compaction reads.
struct Expected {
  string_oracle::Rows want;
  std::vector<uint64_t> src;
};
template <class Rows>
Expected expected_rows(const TolvekVector& v, const Rows& rows) {
  Expected e;
  for (auto i : rows) {
    e.want.push_back(string_oracle::row(v, static_cast<uint32_t>(i)));
    e.src.push_back(static_cast<uint32_t>(i));
  }
  return e;
}

}  // namespace

TEST(StringTake, MatchesOracleAndLayoutOverEveryShape) {
  kit::Rng rng(42);
  for (const kit::Case& c : kit::all_cases()) {
    if (c.length == 0) continue;
    auto col = std::make_unique<strcol::Column>(c, VARBINARY);
    const TolvekVector v = col->view;
    const uint32_t d = v.data_length;
    // 0 rows, a sparse take (hash-map offsets), d - 1 (direct offsets), d and
    // more (the whole block kept).
    std::set<uint32_t> counts = {0, std::max<uint32_t>(1, d / 40), d > 0 ? d - 1 : 0, d, 2 * c.length};
    for (uint32_t m : counts) {
      SCOPED_TRACE(c.name() + " take " + std::to_string(m));
      const std::vector<int32_t> idx = random_indices(m, c.length, rng);
      const auto [want, src] = expected_rows(v, idx);
      const uint64_t compacted_bytes = distinct_long_bytes(v, src);
      kit::Result r(g_ops_table().row(VARBINARY)->take(v, idx.data(), m));
      expect_block_invariants(r.r);
      EXPECT_EQ(string_oracle::rows(r.view()), want);
      const bool all_valid = std::all_of(want.begin(), want.end(), [](const auto& x) { return x.has_value(); });
      EXPECT_EQ(r->validity == nullptr, v.validity == nullptr || m == 0 || all_valid);
      if (m >= d) {
        EXPECT_EQ(r->flags, 0);
        EXPECT_EQ(r->owns_selection, 1);
        EXPECT_EQ(r->data_length, d);
        EXPECT_EQ(block_of(r.r)->arena_used, static_cast<const TolvekStringBuffer*>(v.data)->arena_used);
        for (uint32_t i = 0; i < m; ++i) {
          if (!want[i]) {
            EXPECT_EQ(r->selection[i], 0u) << "null row " << i << " takes code 0";
          }
        }
      } else {
        expect_dense(r.r, m);
        EXPECT_EQ(block_of(r.r)->arena_used, compacted_bytes) << "each long string copied once";
        for (uint32_t i = 0; i < m; ++i) {
          if (want[i]) continue;
          const TolvekStringSlot& s = block_of(r.r)->slots[i];
          EXPECT_EQ(s.length | s.prefix | s.lane2 | s.offset, 0u) << "null row " << i << " keeps a zero slot";
        }
      }
      if (HasFailure()) return;
    }
  }
}

TEST(StringSlice, MatchesOracleAndLayoutOverEveryShape) {
  for (const kit::Case& c : kit::all_cases()) {
    strcol::Column col(c, STRING_ALIAS_65);
    const TolvekVector v = col.view;
    const uint32_t n = c.length;
    const std::pair<uint32_t, uint32_t> ranges[] = {{0, n}, {n / 3, n / 2}, {n, 0}, {n > 0 ? 1 : 0, n > 0 ? n - 1 : 0}};
    for (const auto& [offset, count] : ranges) {
      SCOPED_TRACE(c.name() + " slice " + std::to_string(offset) + "+" + std::to_string(count));
      string_oracle::Rows want;
      std::vector<uint64_t> src;
      for (uint32_t k = 0; k < count; ++k) {
        want.push_back(string_oracle::row(v, offset + k));
        src.push_back(offset + k);
      }
      kit::Result r(g_ops_table().row(STRING_ALIAS_65)->slice(v, offset, count));
      expect_block_invariants(r.r);
      EXPECT_EQ(string_oracle::rows(r.view()), want);
      const bool dense_input = v.data_length == v.length && (v.flags & SEL_IDENTITY) != 0;
      if (dense_input) {
        expect_dense(r.r, count);
        // Every row copied on its own, repeats included.
        uint64_t bytes = 0;
        for (uint32_t k = 0; k < count; ++k) {
          if (want[k] && want[k]->size() > kStringInlineMax) bytes += want[k]->size();
        }
        EXPECT_EQ(block_of(r.r)->arena_used, bytes);
      } else if (count >= v.data_length) {
        EXPECT_EQ(r->owns_selection, 1);
        EXPECT_EQ(r->flags, 0);
        // Codes are copied unchanged, null rows included.
        for (uint32_t k = 0; k < count; ++k) EXPECT_EQ(r->selection[k], v.selection[offset + k]);
      } else {
        expect_dense(r.r, count);
        EXPECT_EQ(block_of(r.r)->arena_used, distinct_long_bytes(v, src));
      }
      if (HasFailure()) return;
    }
  }
}

TEST(StringMaterialize, MatchesOracleAndCopiesEveryLongValueOnce) {
  for (const kit::Case& c : kit::all_cases()) {
    strcol::Column col(c, STRING_ALIAS_63);
    const TolvekVector v = col.view;
    SCOPED_TRACE(c.name());
    kit::Result r(g_ops_table().row(STRING_ALIAS_63)->materialize(v));
    expect_block_invariants(r.r);
    expect_dense(r.r, c.length);
    // Null rows keep the string they select, so compare the raw rows too.
    for (uint32_t i = 0; i < c.length; ++i) {
      ASSERT_EQ(string_oracle::slot_string(block_of(r.r)->slots[i], block_of(r.r)->arena),
                string_oracle::row_string(v, i));
    }
    EXPECT_EQ(r->validity == nullptr, v.validity == nullptr) << "the validity is copied even when all valid";
    if (v.validity != nullptr && c.length > 0) {
      for (uint32_t i = 0; i < c.length; ++i) ASSERT_EQ(kit::row_valid(r.view(), i), kit::row_valid(v, i));
    }
    EXPECT_EQ(block_of(r.r)->arena_used, static_cast<const TolvekStringBuffer*>(v.data)->arena_used)
        << "every long physical value, referenced or not";
  }
}

// Blocks past the size from which the compacting paths request their rows
// ahead (1 MiB of slots): sparse and dense takes and a slice, read through
// the kit's selections and (dense rows) the shared identity selection.
TEST(StringGather, CompactingLargeBlocks) {
  kit::Rng rng(4242);
  uint64_t seed = 900;
  for (kit::Shape shape : {kit::Shape::kDense, kit::Shape::kPermutation, kit::Shape::kWide}) {
    for (kit::Validity val : {kit::Validity::kNone, kit::Validity::kRandom}) {
      const kit::Case c{shape, val, 70000, ++seed};
      SCOPED_TRACE(c.name());
      strcol::Column col(c);
      std::vector<TolvekVector> views = {col.view};
      if (shared_identity::has_twin(c)) views.push_back(shared_identity::twin(col.view));
      for (const TolvekVector& v : views) {
        for (uint32_t m : {v.data_length / 40, v.data_length - 1}) {
          const std::vector<int32_t> idx = random_indices(m, c.length, rng);
          const auto [want, src] = expected_rows(v, idx);
          kit::Result r(str_take(v, idx.data(), m));
          expect_dense(r.r, m);
          EXPECT_EQ(string_oracle::rows(r.view()), want);
          EXPECT_EQ(block_of(r.r)->arena_used, distinct_long_bytes(v, src));
        }
      }
      if (shape == kit::Shape::kWide) {  // more values than rows: a slice compacts
        const auto [want, src] = expected_rows(col.view, std::views::iota(5u, c.length));
        kit::Result r(str_slice(col.view, 5, c.length - 5));
        expect_dense(r.r, c.length - 5);
        EXPECT_EQ(string_oracle::rows(r.view()), want);
        EXPECT_EQ(block_of(r.r)->arena_used, distinct_long_bytes(col.view, src));
      }
    }
  }
}

// Blocks whose long strings lie back to back in row order are copied as one
// stretch; here the slots are reordered against their arena, and two share
// their bytes, so the strings are placed one by one, still in row order.
TEST(StringGather, ArenaOutOfSlotOrder) {
  const std::string x = "xxxxxxxxxxxxxxxxxxxx", y = "yyyyyyyyyyyyyyy";
  CxxColumn col = builders::strings(VARCHAR, {x, y, "short"s, x, y});
  auto* h = reinterpret_cast<TolvekStringBuffer*>(const_cast<void*>(col.view.data));
  std::swap(h->slots[0], h->slots[1]);  // rows: y, x, short, x, y
  h->slots[4] = h->slots[0];            // row 4 reads row 0's bytes
  const string_oracle::Rows rows = string_oracle::rows(col.view);
  ASSERT_EQ(rows[0], y);
  kit::Result m(str_materialize(col.view));
  EXPECT_EQ(string_oracle::rows(m.view()), rows);
  EXPECT_EQ(block_of(m.r)->arena_used, 2 * x.size() + 2 * y.size());
  kit::Result s(str_slice(col.view, 0, 5));
  EXPECT_EQ(string_oracle::rows(s.view()), rows);
  EXPECT_EQ(block_of(s.r)->arena_used, 2 * x.size() + 2 * y.size());
  // Rows 2 and 3 do: one stretch from the middle of the arena.
  kit::Result t(str_slice(col.view, 2, 2));
  EXPECT_EQ(string_oracle::rows(t.view()), string_oracle::Rows(rows.begin() + 2, rows.begin() + 4));
  EXPECT_EQ(block_of(t.r)->arena_used, x.size());
  EXPECT_EQ(block_of(t.r)->slots[1].offset, 0u);
}

// Results own copies of every slot and byte: the input is released before
// the result is read (AddressSanitizer reports any read of the freed block).
TEST(StringGather, ResultsOutliveTheirInput) {
  for (kit::Shape shape : {kit::Shape::kDense, kit::Shape::kDictionary, kit::Shape::kWide}) {
    auto col = std::make_unique<strcol::Column>(kit::Case{shape, kit::Validity::kRandom, 300, 77});
    const std::vector<int32_t> idx = {5, 5, 17, 299, 0, 120};
    string_oracle::Rows taken, sliced;
    for (int32_t i : idx) taken.push_back(string_oracle::row(col->view, static_cast<uint32_t>(i)));
    for (uint32_t k = 10; k < 250; ++k) sliced.push_back(string_oracle::row(col->view, k));
    const string_oracle::Rows all = string_oracle::rows(col->view);
    kit::Result t(str_take(col->view, idx.data(), static_cast<uint32_t>(idx.size())));
    const std::vector<int32_t> many(600, 17);  // at least as many rows as values: the block is kept
    const std::optional<std::string> row17 = string_oracle::row(col->view, 17);
    kit::Result big(str_take(col->view, many.data(), static_cast<uint32_t>(many.size())));
    kit::Result s(str_slice(col->view, 10, 240));
    kit::Result m(str_materialize(col->view));
    col.reset();
    EXPECT_EQ(string_oracle::rows(t.view()), taken);
    EXPECT_EQ(string_oracle::rows(s.view()), sliced);
    EXPECT_EQ(string_oracle::rows(m.view()), all);
    EXPECT_EQ(string_oracle::rows(big.view()), string_oracle::Rows(600, row17));
  }
}

// Fault mended: an elided string keeps the trap offset and adds no arena
// bytes, so the new arena is exactly the bytes copied into it and no
// uninitialised byte reaches a result (run under valgrind: no report).
TEST(StringGather, ElidedStringsAddNoArenaBytes) {
  const std::vector<std::string> dict = {"abcdefghijklmnop"s, "short"s, "zyxwvutsrqponmlkjihg"s,
                                         "0123456789abcdefghij"s, "abcdefghijklmnopq"s};
  std::vector<uint32_t> codes;
  for (uint32_t i = 0; i < 40; ++i) codes.push_back(i % 5);
  CxxColumn col = builders::strings_dictionary(VARCHAR, dict, codes);
  auto* h = reinterpret_cast<TolvekStringBuffer*>(const_cast<void*>(col.view.data));
  // Elide two of the four long values, as a partial load would leave them.
  h->slots[2].offset = kStringElidedOffset;
  h->slots[3].offset = kStringElidedOffset;
  h->payloads_elided = 1;
  const uint64_t carried = dict[0].size() + dict[4].size();

  const std::vector<int32_t> idx = {2, 0, 3, 4, 1};  // fewer rows than values: compacting
  kit::Result take(str_take(col.view, idx.data(), 4)), slice(str_slice(col.view, 0, 4)),
      materialized(str_materialize(col.view));
  for (const kit::Result* r : {&take, &slice, &materialized}) {
    const TolvekStringBuffer* b = block_of(r->r);
    expect_block_invariants(r->r);
    EXPECT_EQ(b->payloads_elided, 1);
    uint64_t want = 0;
    std::set<std::string> seen;
    for (uint64_t j = 0; j < b->slot_count; ++j) {
      const TolvekStringSlot& s = b->slots[j];
      if (s.length <= kStringInlineMax) continue;
      if (s.offset == kStringElidedOffset) continue;
      const std::string bytes = string_oracle::slot_string(s, b->arena);
      EXPECT_TRUE(bytes == dict[0] || bytes == dict[4]) << bytes;
      if (seen.insert(bytes).second) want += bytes.size();
    }
    EXPECT_EQ(b->arena_used, want);
    EXPECT_LE(b->arena_used, carried);
    // Touch every arena byte so that valgrind would see an uninitialised one.
    uint64_t sum = 0;
    for (uint64_t j = 0; j < b->arena_used; ++j) sum += b->arena[j];
    EXPECT_NE(sum, 1u);
  }
}

// Arena sizes are summed in 64 bits: lengths forged on the slots push the sum
// to 2^32 - 1 (accepted: the block allocation, made to fail here, is reached)
// and to 2^32 (refused before anything is allocated). No arena byte is read.
TEST(StringGather, ArenaLimitAcceptsFourGigabytesLessOneAndRefusesFourGigabytes) {
  struct Forged {
    CxxColumn col;
    explicit Forged(uint32_t second, bool dense) {
      const std::vector<std::string> values = {std::string(13, 'a'), std::string(13, 'b'), std::string(13, 'c')};
      col = dense ? builders::strings(VARCHAR, {values[0], values[1], values[2]})
                  : builders::strings_dictionary(VARCHAR, values, {0, 1, 0, 1});
      auto* h = reinterpret_cast<TolvekStringBuffer*>(const_cast<void*>(col.view.data));
      h->slots[0].length = 0x80000000u;
      h->slots[1].length = second;
      h->slots[2].length = 0x80000000u;  // elided: adds nothing
      h->slots[2].offset = kStringElidedOffset;
    }
  };
  const int32_t idx[] = {0, 1};
  struct Path {
    const char* message;
    bool dense;
    std::function<VecResult(const TolvekVector&)> run;
  } paths[] = {
      {"str_take: arena exceeds 4 GB", false, [&](const TolvekVector& v) { return str_take(v, idx, 2); }},
      {"str_slice(dense): arena exceeds 4 GB", true, [](const TolvekVector& v) { return str_slice(v, 0, 3); }},
      {"str_slice: arena exceeds 4 GB", false, [](const TolvekVector& v) { return str_slice(v, 0, 2); }},
      {"str_materialize: arena exceeds 4 GB", false, [](const TolvekVector& v) { return str_materialize(v); }},
  };
  for (const Path& p : paths) {
    SCOPED_TRACE(p.message);
    Forged at_limit(0x7FFFFFFFu, p.dense);
    tolvek_testing_set_alloc_failure(0);
    EXPECT_THROW(p.run(at_limit.col.view), std::bad_alloc);
    tolvek_testing_set_alloc_failure(-1);

    Forged past_limit(0x80000000u, p.dense);
    tolvek_testing_set_alloc_failure(0);  // a refusal must come before any allocation
    kit::expect_throw<std::overflow_error>([&] { p.run(past_limit.col.view); }, p.message);
    tolvek_testing_set_alloc_failure(-1);
  }
}

TEST(StringGather, EmptyResultsAndEveryInputRowGiveVarchar) {
  CxxColumn col = builders::strings(VARBINARY, {"abcdefghijklmnopq"s, std::nullopt, "x"s});
  kit::Result t(str_take(col.view, nullptr, 0));
  kit::Result s(str_slice(col.view, 3, 0));
  for (const kit::Result* r : {&t, &s}) {
    expect_block_invariants(r->r);
    expect_dense(r->r, 0);
    EXPECT_EQ(block_of(r->r)->slot_count, 0u);
    EXPECT_EQ(block_of(r->r)->arena, nullptr);
    EXPECT_EQ(r->r.validity, nullptr);
    const TolvekStringSlot& spare = block_of(r->r)->slots[0];
    EXPECT_EQ(spare.length | spare.prefix | spare.lane2 | spare.offset, 0u);
  }
  for (uint32_t type : {VARCHAR, STRING_ALIAS_63, VARBINARY, STRING_ALIAS_65}) {
    const OpsRow* row = g_ops_table().row(type);
    const int32_t idx[] = {2, 0};
    kit::Result a(row->take(col.view, idx, 2)), b(row->slice(col.view, 0, 2)), c(row->materialize(col.view));
    for (const kit::Result* r : {&a, &b, &c}) EXPECT_EQ(r->r.type, static_cast<uint32_t>(VARCHAR));
  }
}

TEST(StringGather, FailedAllocationsLeaveNothingBehind) {
  for (kit::Shape shape : {kit::Shape::kDense, kit::Shape::kDictionary, kit::Shape::kWide}) {
    strcol::Column col(kit::Case{shape, kit::Validity::kRandom, 100, 12});
    const std::vector<int32_t> few = {3, 3, 90, 1}, many(200, 7);
    kit::expect_alloc_failures_clean([&] { kit::Result r(str_take(col.view, few.data(), 4)); });
    kit::expect_alloc_failures_clean([&] { kit::Result r(str_take(col.view, many.data(), 200)); });
    kit::expect_alloc_failures_clean([&] { kit::Result r(str_slice(col.view, 10, 50)); });
    kit::expect_alloc_failures_clean([&] { kit::Result r(str_materialize(col.view)); });
  }
}
