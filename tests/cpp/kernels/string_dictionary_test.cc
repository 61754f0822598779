// String dictionary encoding: first-seen order and codes against the oracle
// over every shape, the shapes of empty and all-null inputs, the dedup table's
// sizing, growth and limit, and results that outlive their input.
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "kernels/kit.h"
#include "kernels/shared_identity.h"
#include "kernels/string_columns.h"
#include "kernels/string_oracle.h"
#include "tolvek/core/ops_table.h"
#include "tolvek/kernels/string_dedup_table.h"
#include "tolvek/kernels/string_kernels.h"

using namespace tolvek::ops;
using namespace std::string_literals;

namespace {
// The result's data points at a string block header, and every check below reads its slots, arena
// and marks through this cast.
const TolvekStringBuffer* block_of(const VecResult& r) { return static_cast<const TolvekStringBuffer*>(r.data); }

// Checks a non-empty encoding: one slot per distinct string in first-seen order, the row codes as
// the owned selection, an arena sized to exactly the long distinct strings, and the input's
// validity carried row for row.
void expect_encoding(const VecResult& r, const string_oracle::Dictionary& want, const TolvekVector& input) {
  const TolvekStringBuffer* b = block_of(r);
  ASSERT_EQ(r.data_length, want.distinct.size());
  ASSERT_EQ(b->slot_count, want.distinct.size());
  EXPECT_EQ(r.type, static_cast<uint32_t>(VARCHAR));
  EXPECT_EQ(b->type, static_cast<uint32_t>(VARCHAR));
  EXPECT_EQ(r.flags, 0);
  EXPECT_EQ(r.owns_selection, 1);
  EXPECT_EQ(b->validity, r.validity);
  // The arena is allocated to its exact size, with no spare capacity.
  EXPECT_EQ(b->arena_used, b->arena_capacity);
  EXPECT_EQ(b->payloads_elided, 0);
  uint64_t long_bytes = 0;
  for (size_t d = 0; d < want.distinct.size(); ++d) {
    EXPECT_EQ(string_oracle::slot_string(b->slots[d], b->arena), want.distinct[d]) << "distinct " << d;
    // Only strings longer than kStringInlineMax take arena bytes, and each distinct one is stored
    // once; shorter ones stand whole in their slot.
    if (want.distinct[d].size() > kStringInlineMax) long_bytes += want.distinct[d].size();
  }
  EXPECT_EQ(b->arena_used, long_bytes);
  // Null rows carry a code too, and it must match the oracle's.
  for (uint32_t i = 0; i < r.length; ++i) ASSERT_EQ(r.selection[i], want.codes[i]) << "row " << i;
  // The result has a validity exactly when the input has one; only then are the rows compared bit
  // by bit.
  EXPECT_EQ(r.validity == nullptr, input.validity == nullptr);
  for (uint32_t i = 0; i < r.length && r.validity != nullptr; ++i) {
    ASSERT_EQ(kit::row_valid(vec_result_view(r), i), kit::row_valid(input, i));
  }
}
}  // namespace

// Dense cases also through the shared identity selection.
TEST(StringDictionaryEncode, MatchesOracleOverEveryShape) {
  for (const kit::Case& c : kit::all_cases()) {
    strcol::Column col(c, VARBINARY);
    SCOPED_TRACE(c.name());
    const string_oracle::Dictionary want = string_oracle::dictionary(col.view);
    // Cases with a shared-identity twin are also encoded through it, but that result is checked
    // only when some row is valid.
    if (shared_identity::has_twin(c)) {
      kit::Result twin(g_ops_table().row(VARBINARY)->dictionary_encode(shared_identity::twin(col.view)));
      if (!want.distinct.empty()) expect_encoding(twin.r, want, col.view);
    }
    kit::Result r(g_ops_table().row(VARBINARY)->dictionary_encode(col.view));
    // Zero rows give no slots, no validity, and the sentinel selection, which the result does not
    // own.
    if (c.length == 0) {
      EXPECT_EQ(r->data_length, 0u);
      EXPECT_EQ(r->selection, &g_sel_sentinel);
      EXPECT_EQ(r->owns_selection, 0);
      EXPECT_EQ(r->validity, nullptr);
      EXPECT_EQ(block_of(r.r)->slot_count, 0u);
    } else if (want.distinct.empty()) {
      EXPECT_EQ(r->data_length, 1u);
      EXPECT_EQ(block_of(r.r)->slot_count, 1u);
      EXPECT_EQ(block_of(r.r)->slots[0].length, 0u);
      EXPECT_EQ(r->selection, tolvek_zero_sel(c.length));
      EXPECT_EQ(r->owns_selection, 0);
      EXPECT_NE(r->validity, nullptr);
    } else {
      expect_encoding(r.r, want, col.view);
    }
    // Stops at the first case that failed, so the later cases do not repeat the report.
    if (HasFailure()) return;
  }
}

// Tables past the size from which look-ups are requested ahead (1 MiB of
// entries): tens of thousands of distinct short and long strings, repeated,
// read through a dictionary with nulls and densely.
TEST(StringDictionaryEncode, ManyDistinctStrings) {
  std::vector<std::string> dict;
  for (uint32_t k = 0; k < 60000; ++k) {
    // Odd k gives a short string and even k a long one, 30000 of each, and all 60000 are distinct.
    dict.push_back(k % 2 ? "s" + std::to_string(k) : "a-longer-string-" + std::to_string(k * 7919u));
  }
  kit::Rng rng(77);
  std::vector<uint32_t> codes(150000);
  std::vector<bool> valid(codes.size());
  for (size_t i = 0; i < codes.size(); ++i) {
    codes[i] = static_cast<uint32_t>(rng() % dict.size());
    // About one row in eight is null.
    valid[i] = rng() % 8 != 0;
  }
  CxxColumn gathered = builders::strings_dictionary(VARCHAR, dict, codes, valid);
  std::vector<std::optional<std::string>> rows;
  // The first 100000 rows, all valid, laid out densely.
  for (size_t i = 0; i < 100000; ++i) rows.push_back(dict[codes[i]]);
  CxxColumn dense = builders::strings(VARCHAR, rows);  // through the shared identity selection
  std::vector<uint32_t> own(rows.size());
  std::iota(own.begin(), own.end(), 0u);
  // The same dense rows read through an identity array of the test's own rather than the shared
  // identity selection.
  TolvekVector dense_own = dense.view;
  dense_own.selection = own.data();
  for (const TolvekVector& v : {gathered.view, dense.view, dense_own}) {
    kit::Result r(str_dictionary_encode(v));
    expect_encoding(r.r, string_oracle::dictionary(v), v);
    if (HasFailure()) return;
  }
}

TEST(StringDictionaryEncode, FirstSeenOrderAndCodes) {
  // Rows B, A, B, null, A: B gets code 0 and A gets code 1, the null row gets code 0, and only bit
  // 3 is cleared in the validity. The input type still yields a VARCHAR result.
  CxxColumn col = builders::strings(STRING_ALIAS_65, {"B"s, "A"s, "B"s, std::nullopt, "A"s});
  kit::Result r(str_dictionary_encode(col.view));
  ASSERT_EQ(r->data_length, 2u);
  // Both strings are short, so no arena is needed to read them.
  EXPECT_EQ(string_oracle::slot_string(block_of(r.r)->slots[0], nullptr), "B");
  EXPECT_EQ(string_oracle::slot_string(block_of(r.r)->slots[1], nullptr), "A");
  EXPECT_EQ(std::vector<uint32_t>(r->selection, r->selection + 5), (std::vector<uint32_t>{0, 1, 0, 0, 1}));
  ASSERT_NE(r->validity, nullptr);
  EXPECT_EQ(r->validity[0], 0b10111);
  EXPECT_EQ(r->type, static_cast<uint32_t>(VARCHAR));

  // One string at two physical values, long strings sharing length and
  // prefix, and an unreferenced dictionary value.
  const std::string x = "abcdefghijklmnopqrstuvwxyz", y = "abcdefghijklmnopqrstuvwxyZ";
  // Codes 2,1,0,1,2,0: physical values 0 and 2 hold the same x, so the rows encode as 0,1,0,1,0,0.
  // The unreferenced value is never copied, so the arena holds 26 + 26 = 52 bytes for x and y
  // only.
  CxxColumn dict = builders::strings_dictionary(VARCHAR, {x, y, x, "unused-but-long-string"}, {2, 1, 0, 1, 2, 0});
  kit::Result d(str_dictionary_encode(dict.view));
  ASSERT_EQ(d->data_length, 2u);
  EXPECT_EQ(std::vector<uint32_t>(d->selection, d->selection + 6), (std::vector<uint32_t>{0, 1, 0, 1, 0, 0}));
  EXPECT_EQ(block_of(d.r)->arena_used, 52u);
}

TEST(StringDictionaryEncode, ResultOutlivesItsInput) {
  // Held on the heap so that it can be freed before the result is read.
  auto col = std::make_unique<strcol::Column>(kit::Case{kit::Shape::kDictionary, kit::Validity::kRandom, 500, 3});
  const string_oracle::Dictionary want = string_oracle::dictionary(col->view);
  const string_oracle::Rows rows = string_oracle::rows(col->view);
  kit::Result r(str_dictionary_encode(col->view));
  // Once the input is gone, matching rows and distinct strings show that the result reads only its
  // own slots and arena.
  col.reset();
  EXPECT_EQ(string_oracle::rows(r.view()), rows);
  for (size_t d = 0; d < want.distinct.size(); ++d) {
    EXPECT_EQ(string_oracle::slot_string(block_of(r.r)->slots[d], block_of(r.r)->arena), want.distinct[d]);
  }
}

TEST(StringDedupTable, SizingGrowthAndLimit) {
  using strings::SgDedupTable;
  EXPECT_EQ(SgDedupTable::initial_capacity(1), 64u);
  EXPECT_EQ(SgDedupTable::initial_capacity(20), 64u);
  EXPECT_EQ(SgDedupTable::initial_capacity(100), 256u);
  EXPECT_EQ(SgDedupTable::initial_capacity(600), 1024u);
  // Even the largest hint starts at 1024, so the starting capacity never passes that.
  EXPECT_EQ(SgDedupTable::initial_capacity(0xFFFFFFFFu), 1024u);

  // Equal keys with different strings stay apart: the key only finds candidates.
  SgDedupTable t(64);
  for (uint32_t k = 0; k < 32; ++k) {
    t.reserve_one();
    // Every entry shares key 7, but the comparator never matches, so each lookup inserts a new
    // entry and returns its index k.
    EXPECT_EQ(t.find_or_insert(7, k, [](uint32_t) { return false; }), k);
  }
  // 32 entries in 64 slots do not yet trigger growth.
  EXPECT_EQ(t.capacity(), 64u);
  // Half full: the next lookup grows the table even though its string is known.
  t.reserve_one();
  EXPECT_EQ(t.capacity(), 128u);
  // The comparator matches entry 5, so that index comes back and nothing new is inserted.
  EXPECT_EQ(t.find_or_insert(7, 32, [](uint32_t d) { return d == 5; }), 5u);
  EXPECT_EQ(t.size(), 32u);

  // This table is forged at the 2^31 limit, so the next reservation would have to grow past it and
  // throws overflow_error instead.
  SgDedupTable full = SgDedupTable::forged(0x80000000u, 0x40000000u);
  kit::expect_throw<std::overflow_error>([&] { full.reserve_one(); },
                                         "str_dictionary_encode: dedup table exceeds 2^31 entries");
}

TEST(StringDictionaryEncode, FailedAllocationsLeaveNothingBehind) {
  for (kit::Validity validity : {kit::Validity::kRandom, kit::Validity::kAllNull}) {
    strcol::Column col(kit::Case{kit::Shape::kDense, validity, 300, 8});
    // The all-null validity also drives the path that builds a single empty slot.
    kit::expect_alloc_failures_clean([&] { kit::Result r(str_dictionary_encode(col.view)); });
  }
}
