/*
 * Checks that a KmvSketch fed row groups through sketch_add_rows holds exactly the smallest
 * distinct row hashes, compared against hashes computed directly with tolvek_hash and then sorted
 * and deduplicated. The sketch's contents and threshold must not depend on how rows are split into
 * groups, on the order of the groups, or on rows being added again. Columns with no hash kernel,
 * or with elided string payloads, are refused before anything is added.
 */
#include "vinlo/src/write/sketch.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/column_builders.h"
#include "tolvek/core/ops_table.h"

namespace vinlo {
namespace {

// Hash of every null row, whatever the column's type.
constexpr uint64_t kNullRowHash = 0x73D59CFF8F94D86C;

// Folds each row group into one sketch in the order given; a failed add is reported as a test
// failure, but the sketch is still returned so later expectations show what it kept.
KmvSketch sketch_of(std::initializer_list<const CxxColumn*> row_groups) {
  KmvSketch s;
  for (const CxxColumn* c : row_groups) {
    Status st = sketch_add_rows(c->view, &s);
    EXPECT_TRUE(st.ok()) << st.message;
  }
  return s;
}

// Reference hashes, one per row with duplicates and null rows included; callers sort and
// deduplicate them to get the set a sketch should hold.
std::vector<uint64_t> row_hashes(const CxxColumn& c) {
  std::vector<uint64_t> h(c.view.length);
  tolvek_hash(c.view, h.data(), c.view.length);
  return h;
}

TEST(Sketch, HoldsTheDistinctHashesOfASmallColumn) {
  // Ten rows holding four distinct values: the sketch must keep exactly those four hashes,
  // ascending and without repeats.
  CxxColumn four = builders::dense<int32_t>(INT32, {7, 1, 7, 3, 9, 1, 1, 3, 9, 7});
  KmvSketch s = sketch_of({&four});
  auto want = row_hashes(four);
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  ASSERT_EQ(want.size(), 4u);
  EXPECT_EQ(s.hashes, want);

  // Null rows add the null key's hash once.
  CxxColumn with_nulls = builders::dense_nullable<int32_t>(
      INT32, {7, std::nullopt, 1, 3, std::nullopt, 9, 1, 3, 9, 7});
  KmvSketch n = sketch_of({&with_nulls});
  // Four distinct values plus the single null hash gives 5.
  EXPECT_EQ(n.hashes.size(), 5u);
  EXPECT_TRUE(std::binary_search(n.hashes.begin(), n.hashes.end(), kNullRowHash));

  CxxColumn empty = builders::dense<int32_t>(INT32, {});
  // An empty row group contributes no hashes, so the sketch is unchanged by it.
  KmvSketch e = sketch_of({&four, &empty});
  EXPECT_EQ(e.hashes, s.hashes);
}

TEST(Sketch, KeepsTheSmallestWhateverTheOrderOfRowGroups) {
  std::vector<std::optional<std::string>> a, b;
  for (int i = 0; i < 300; ++i) {
    a.push_back("row-group-one-" + std::to_string(i));  // long: hashed with XXH3
    b.push_back("two-" + std::to_string(i % 90));       // short: hashed from the slot
  }
  a.push_back(std::nullopt);
  CxxColumn ga = builders::strings(VARCHAR, a);
  CxxColumn gb = builders::strings(VARCHAR, b);
  // The same two groups in either order must give equal hashes and threshold, since the result
  // depends only on the set of hashes seen.
  KmvSketch ab = sketch_of({&ga, &gb});
  KmvSketch ba = sketch_of({&gb, &ga});
  EXPECT_EQ(ab.hashes, ba.hashes);
  EXPECT_EQ(ab.threshold, ba.threshold);

  std::vector<uint64_t> all = row_hashes(ga);
  for (uint64_t h : row_hashes(gb)) all.push_back(h);
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  // More than 32 distinct hashes make the cap bite: the sketch keeps the 32 smallest and its
  // threshold is the 32nd of them, the largest one kept.
  ASSERT_GT(all.size(), 32u);
  EXPECT_EQ(ab.hashes, std::vector<uint64_t>(all.begin(), all.begin() + 32));
  EXPECT_EQ(ab.threshold, all[31]);

  // The same column split the other way and added again changes nothing.
  KmvSketch again = ab;
  // Every hash of gb is already kept or lies above the threshold, so re-adding its rows must not
  // duplicate or displace anything.
  ASSERT_TRUE(sketch_add_rows(gb.view, &again).ok());
  EXPECT_EQ(again.hashes, ab.hashes);
}

// Long columns are hashed a block of rows at a time: whatever the shape, the
// sketch holds the smallest distinct hashes of the whole column's rows, null
// rows, few distinct values and identity selections included.
TEST(Sketch, LongColumnsKeepTheSmallestHashesOfAllTheirRows) {
  // 9001 rows fill 1125 validity bytes and leave one row in the 1126th.
  const uint32_t n = 9001;  // several blocks and a partial last validity byte
  std::vector<int64_t> wide(n);
  std::vector<int32_t> few(n);
  std::vector<bool> valid(n);
  std::vector<uint32_t> codes(n);
  std::vector<std::string> words;
  for (uint32_t i = 0; i < n; ++i) {
    wide[i] = static_cast<int64_t>(i) * 7919 - 30000;
    few[i] = static_cast<int32_t>(i % 5);
    // Row 4 and every 13th row after it is null, so the null hash is in both the reference and the
    // sketch.
    valid[i] = i % 13 != 4;
    codes[i] = (i * 31) % 400;
  }
  for (uint32_t i = 0; i < 400; ++i) words.push_back("a long string number " + std::to_string(i));
  const std::pair<const char*, CxxColumn> columns[] = {
      {"dense int64 with nulls", builders::dense<int64_t>(INT64, wide, valid)},
      {"five values", builders::dense<int32_t>(INT32, few)},
      {"one of five values through a selection",
       builders::dictionary<int32_t>(INT32, {4, 3, 2, 1, 0}, std::vector<uint32_t>(n, 2))},
      {"strings of fewer values than rows",
       builders::strings_dictionary(VARCHAR, words, codes, valid)},
  };
  for (const auto& [what, c] : columns) {
    std::vector<uint64_t> want = row_hashes(c);
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    // Once the reference is cut to the k smallest, the threshold is its last hash; a sketch
    // holding fewer than k hashes reports a threshold of 0.
    if (want.size() > KmvSketch::k) want.resize(KmvSketch::k);
    KmvSketch s = sketch_of({&c});
    EXPECT_EQ(s.hashes, want) << what;
    EXPECT_EQ(s.threshold, want.size() == KmvSketch::k ? want.back() : 0) << what;
  }
}

TEST(Sketch, RefusesColumnsWithoutARowHash) {
  CxxColumn elided = builders::strings(VARCHAR, {"x", "a string longer than twelve"});
  builders::elide_payloads(elided);
  CxxColumn nulls = builders::null_column(3);
  CxxColumn arr = builders::array({0, 1, 2}, builders::dense<int32_t>(INT32, {1, 2}));
  CxxColumn fixed = builders::dense_raw(FIXED_DIM_102, 2, {{1, 2}});
  CxxColumn beyond = builders::dense<int32_t>(INT32, {1});
  // Only the type code changes here, so the refusal comes from the type check, not from the data.
  beyond.view.type = 109;
  struct Case {
    const char* what;
    TolvekVector v;
  };
  const Case cases[] = {
      {"elided payloads", elided.view},
      {"null type", nulls.view},
      {"array", arr.view},
      {"fixed dim", fixed.view},
      {"type 109", beyond.view},
      {"string without data", TolvekVector{nullptr, nullptr, 0, 0, nullptr, VARBINARY, 0}},
  };
  // Each case must fail both sketch_supported and sketch_add_rows with UnsupportedType and the
  // same message, leaving the sketch empty.
  for (const Case& c : cases) {
    EXPECT_FALSE(sketch_supported(c.v)) << c.what;
    KmvSketch s;
    Status st = sketch_add_rows(c.v, &s);
    EXPECT_EQ(st.code, Code::UnsupportedType) << c.what;
    EXPECT_EQ(st.message,
              "sketch_add_rows: this column's type has no Vector.hash() kernel or its string "
              "payloads are elided");
    EXPECT_TRUE(s.hashes.empty());
  }
  // A string type alias holding a long string with its payload present is accepted.
  CxxColumn fine = builders::strings(STRING_ALIAS_65, {"a string longer than twelve"});
  EXPECT_TRUE(sketch_supported(fine.view));
}

}  // namespace
}  // namespace vinlo
