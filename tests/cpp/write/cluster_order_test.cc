/*
 * Tests verify_cluster_order, which checks that a morsel's rows follow the order a list of
 * SortKeys declares. Across calls it also checks that a row group's first row does not sort before
 * the last row of the previous accepted row group. That last row is carried in a caller-owned
 * vector of SeamKeyValue. One table of single-call cases covers ties, null placement, descending
 * keys, tie-breaking by later keys, reading through a selection, signed zeros, string bytes past
 * the eighth, and refusals for keys that cannot be ordered. run_steps feeds a sequence of row
 * groups through one seam vector to test the checks between groups.
 */
#include "vinlo/src/write/cluster_order.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/column_builders.h"

namespace {

using vinlo::SeamKeyValue;
using vinlo::SortKey;
using Ints = std::vector<std::optional<int64_t>>;
using Strs = std::vector<std::optional<std::string>>;

// Lets the optional-valued row lists below write a null row as just "null".
constexpr std::nullopt_t null = std::nullopt;

// asc(c) ascends with nulls first and desc(c) descends with nulls last, as the null cases below
// require.
SortKey asc(uint32_t column) { return SortKey{column, 0, 1, 0}; }
SortKey desc(uint32_t column) { return SortKey{column, 1, 0, 0}; }

// ints builds one nullable INT64 column named "a", ints2 adds "b", and strs builds one VARCHAR
// column "s". The names show up in the expected messages.
CxxMorsel ints(const Ints& a) { return builders::morsel({{"a", builders::dense_nullable<int64_t>(INT64, a)}}); }
CxxMorsel ints2(const Ints& a, const Ints& b) {
  return builders::morsel({{"a", builders::dense_nullable<int64_t>(INT64, a)},
                           {"b", builders::dense_nullable<int64_t>(INT64, b)}});
}
CxxMorsel strs(const Strs& a) { return builders::morsel({{"s", builders::strings(VARCHAR, a)}}); }

// The expected message names the first adjacent pair that breaks the order, rows row and row + 1.
// The key is given by its position in the key list together with its column name. For example,
// out_of_order(0, 0, 0, "a") reports rows 0 and 1 of row group 0 on key 0.
std::string out_of_order(uint32_t rg, uint32_t row, size_t key, const char* name) {
  return "cluster_keys declares an order the rows do not have: row group " + std::to_string(rg) +
         " rows " + std::to_string(row) + " and " + std::to_string(row + 1) +
         " are out of order on key " + std::to_string(key) + " ('" + name + "')";
}

// The expected message when row 0 of row group rg sorts before the seam on the given key.
std::string before_seam(uint32_t rg, size_t key, const char* name) {
  return "cluster_keys declares an order the rows do not have: row group " + std::to_string(rg) +
         " row 0 sorts before the previous row group's last row on key " + std::to_string(key) +
         " ('" + name + "')";
}

struct Case {
  const char* what;
  std::function<CxxMorsel()> morsel;
  std::vector<SortKey> keys;
  // A non-empty error means the verifier must reject the morsel with exactly this message.
  std::string error;  // empty: accepted
};

TEST(ClusterOrder, OneRowGroupAcceptsAndRefuses) {
  const std::string long_a = "abcdefgh-a long string of more than twelve bytes";
  const std::string long_b = "abcdefgh-b long string of more than twelve bytes";
  // Points worth tracing: the dictionary {10, 5} read through codes {1, 0, 0} gives rows 5, 10,
  // 10, which ascend even though the stored data does not. -0.0 sorts before 0.0 although they
  // compare equal. "abc" sorts before "abc\0" because the shorter prefix comes first. Strings
  // sharing eight leading bytes are still ordered by their later bytes.
  const std::vector<Case> cases = {
      {"ascending with a tie", [] { return ints({1, 1, 2}); }, {asc(0)}, ""},
      {"ascending broken", [] { return ints({2, 1}); }, {asc(0)}, out_of_order(0, 0, 0, "a")},
      {"nulls first ascending", [] { return ints({null, 5, 7}); }, {asc(0)}, ""},
      {"null after a value ascending", [] { return ints({5, null}); }, {asc(0)}, out_of_order(0, 0, 0, "a")},
      {"nulls last descending", [] { return ints({7, 5, null}); }, {desc(0)}, ""},
      {"null before a value descending", [] { return ints({null, 7}); }, {desc(0)}, out_of_order(0, 0, 0, "a")},
      {"second key ascending decides", [] { return ints2({1, 1}, {9, 3}); }, {asc(0), asc(1)},
       out_of_order(0, 0, 1, "b")},
      {"second key descending decides", [] { return ints2({1, 1}, {9, 3}); }, {asc(0), desc(1)}, ""},
      {"first key decides before the second", [] { return ints2({1, 2}, {9, 3}); }, {asc(0), asc(1)}, ""},
      {"values read through the selection",
       [] { return builders::morsel({{"a", builders::dictionary<int64_t>(INT64, {10, 5}, {1, 0, 0})}}); },
       {asc(0)}, ""},
      {"negative zero before positive zero",
       [] { return builders::morsel({{"f", builders::dense<double>(FLOAT64, {-0.0, 0.0})}}); }, {asc(0)}, ""},
      {"positive zero before negative zero",
       [] { return builders::morsel({{"f", builders::dense<double>(FLOAT64, {0.0, -0.0})}}); }, {asc(0)},
       out_of_order(0, 0, 0, "f")},
      {"inline strings past the eighth byte", [] { return strs({"abcdefghA", "abcdefghB"}); }, {asc(0)}, ""},
      {"inline strings past the eighth byte, reversed", [] { return strs({"abcdefghB", "abcdefghA"}); },
       {asc(0)}, out_of_order(0, 0, 0, "s")},
      {"arena strings past the eighth byte", [&] { return strs({long_a, long_b}); }, {asc(0)}, ""},
      {"arena strings reversed", [&] { return strs({long_b, long_a}); }, {asc(0)}, out_of_order(0, 0, 0, "s")},
      {"a string before itself with a zero byte",
       [] { return strs({std::string("abc"), std::string("abc\0", 4)}); }, {asc(0)}, ""},
      {"a string with a zero byte before itself",
       [] { return strs({std::string("abc\0", 4), std::string("abc")}); }, {asc(0)}, out_of_order(0, 0, 0, "s")},
      {"array key",
       [] {
         // An ARRAY column, reported as physical type 80, has no ordering, so naming it as a key
         // is refused.
         return builders::morsel(
             {{"arr", builders::array({0, 1}, builders::dense<int64_t>(INT64, {1}))}});
       },
       {asc(0)},
       "cluster key 0 ('arr') has physical type 80, which has no defined order — it cannot be a cluster key"},
      {"decimal key",
       [] {
         // DECIMAL128, reported as physical type 103, is likewise refused as a cluster key.
         return builders::morsel({{"d", builders::dense<builders::Int128Value>(
                                            DECIMAL128, {builders::int128_from(1)})}});
       },
       {asc(0)},
       "cluster key 0 ('d') has physical type 103, which has no defined order — it cannot be a cluster key"},
      {"key past the columns", [] { return builders::morsel({{"a", builders::dense<int64_t>(INT64, {1})},
                                                             {"b", builders::dense<int64_t>(INT64, {1})},
                                                             {"c", builders::dense<int64_t>(INT64, {1})}}); },
       {asc(5)}, "cluster key 0 names column ordinal 5 but the morsel has 3 columns"},
      {"length-only strings",
       [&] {
         // Elided payloads leave only lengths, so the values cannot be compared.
         CxxColumn c = builders::strings(VARCHAR, {long_a});
         builders::elide_payloads(c);
         return builders::morsel({{"s", std::move(c)}});
       },
       {asc(0)}, "cluster key 0 ('s') is a length-only string column; its values cannot be compared"},
      {"selection code past the data",
       [] { return builders::morsel({{"a", builders::dictionary<int64_t>(INT64, {1, 2}, {0, 2})}}); },
       {asc(0)}, "column 'a': selection[1] == 2 is out of range for data_length 2"},
      {"no rows", [] { return ints({}); }, {asc(0)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CxxMorsel m = c.morsel();
    std::vector<SeamKeyValue> seams;
    // Each case starts with a fresh seam vector and row group 0, so only order within the group is
    // checked.
    vinlo::Status s = vinlo::verify_cluster_order(m, c.keys, 0, seams);
    EXPECT_EQ(s.message, c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(s.code, vinlo::Code::Malformed);
      // A refused morsel must leave no seam behind, or its last row would become the reference for
      // the next row group.
      EXPECT_TRUE(seams.empty());
    }
  }
}

struct Step {
  std::function<CxxMorsel()> morsel;
  std::string error;
};

// Row groups offered in turn; `rg` counts only the accepted ones, as the
// writer does.
void run_steps(const std::vector<SortKey>& keys, const std::vector<Step>& steps) {
  // One seam vector lives across all steps, so each step is checked against the last accepted row
  // group.
  std::vector<SeamKeyValue> seams;
  uint32_t rg = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    CxxMorsel m = steps[i].morsel();
    vinlo::Status s = vinlo::verify_cluster_order(m, keys, rg, seams);
    EXPECT_EQ(s.message, steps[i].error);
    // rg advances only on success, so a refused step does not shift the row-group numbers in later
    // messages.
    if (s.ok()) ++rg;
  }
}

TEST(ClusterOrder, SeamBetweenRowGroups) {
  SCOPED_TRACE("equal first row, then a smaller one");
  // 5 after the previous group's last row of 5 is a tie and is accepted. 4 after the second
  // group's 6 is refused in row group 2.
  run_steps({asc(0)}, {{[] { return ints({1, 5}); }, ""},
                       {[] { return ints({5, 6}); }, ""},
                       {[] { return ints({4}); }, before_seam(2, 0, "a")}});
}

TEST(ClusterOrder, SeamCrossesAnEmptyRowGroup) {
  // The empty row group is accepted, counts toward rg and keeps the seam at 5. So 4 is refused as
  // row group 2, and then 5 ties the seam and is accepted.
  run_steps({asc(0)}, {{[] { return ints({1, 5}); }, ""},
                       {[] { return ints({}); }, ""},
                       {[] { return ints({4}); }, before_seam(2, 0, "a")},
                       {[] { return ints({5}); }, ""}});
}

TEST(ClusterOrder, RefusedRowGroupLeavesTheSeam) {
  // The refused row group ends on 9; the next is still checked against 5.
  run_steps({asc(0)}, {{[] { return ints({1, 5}); }, ""},
                       {[] { return ints({9, 2}); }, out_of_order(1, 0, 0, "a")},
                       {[] { return ints({6}); }, ""}});
}

TEST(ClusterOrder, SeamKeepsNullsTextAndLaterKeys) {
  const std::string long_z = "abcdefgh-z long string of more than twelve bytes";
  const std::string long_a = "abcdefgh-a long string of more than twelve bytes";
  SCOPED_TRACE("string seam decided past the ordinal");
  // Both long strings share the bytes "abcdefgh", so the seam must keep the full text to see
  // long_a sort before long_z. The refused group leaves long_z as the seam, so long_z, long_z is
  // then accepted.
  run_steps({asc(0)}, {{[&] { return strs({long_z}); }, ""},
                       {[&] { return strs({long_a}); }, before_seam(1, 0, "s")},
                       {[&] { return strs({long_z, long_z}); }, ""}});
  SCOPED_TRACE("null seam, descending");
  // When descending, nulls sort last, so a value after a trailing null is refused. Another null
  // ties the seam and is accepted.
  run_steps({desc(0)}, {{[] { return ints({3, null}); }, ""},
                        {[] { return ints({2}); }, before_seam(1, 0, "a")},
                        {[] { return ints({null}); }, ""}});
  SCOPED_TRACE("second key at the seam");
  // With a tie on key 0, key 1 decides: 4 < 5 fails on key 1 ('b'). Then (2, 0) passes because key
  // 0 rises.
  run_steps({asc(0), asc(1)}, {{[] { return ints2({1}, {5}); }, ""},
                               {[] { return ints2({1}, {4}); }, before_seam(1, 1, "b")},
                               {[] { return ints2({2}, {0}); }, ""}});
}

}  // namespace
