/*
 * Tests order_column, which turns a column view into one of two results: a sorted, duplicate-free
 * dictionary with one code per row, or a declined result (ordered 0) with no values and no codes.
 * The helpers read a result back. Fixed-width dictionaries are copied out of values. String
 * dictionaries are rebuilt from slots, where short strings sit inline and long ones point into the
 * arena. expect_codes_decode checks that every valid row's code leads back to its own bytes. The
 * cases cover when a dictionary is chosen or declined, ties broken by bytes, prefix words, integer
 * widths and signs, the estimate kept on decline, out-of-range selection codes, and allocation
 * failures.
 */
#include "vinlo/src/write/value_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <random>

#include "testing/column_builders.h"

namespace vinlo {
namespace {

// Passes the owner's logical type when the column has an owner and null otherwise. A failed status
// becomes a test failure, but the result is still returned, so each caller checks ordered itself.
OrderedColumn order(const CxxColumn& c, const char* name = "c") {
  OrderedColumn out;
  Status st = order_column(c.view, c.owner ? c.owner->logical : nullptr, name, &out);
  EXPECT_TRUE(st.ok()) << st.message;
  return out;
}

template <class T>
std::vector<T> dictionary_of(const OrderedColumn& oc) {
  std::vector<T> d(oc.distinct_count);
  // Skips the copy when there are no values, as in a declined or empty result.
  if (oc.distinct_count > 0) std::memcpy(d.data(), oc.values.get(), sizeof(T) * oc.distinct_count);
  return d;
}

std::vector<std::string> string_dictionary_of(const OrderedColumn& oc) {
  std::vector<std::string> d;
  // Walks slot_count slots. A slot whose length is at most kStringInlineMax is read from its
  // inline bytes; a longer one is read from the arena at its offset.
  const auto* slots = reinterpret_cast<const TolvekStringSlot*>(oc.values.get());
  for (uint64_t i = 0; i < oc.slot_count; ++i) {
    const TolvekStringSlot& s = slots[i];
    const uint8_t* bytes = s.length <= kStringInlineMax ? s.inline_bytes : oc.arena.get() + s.offset;
    if (s.length > kStringInlineMax) {
      // The sum is widened to 64 bits so that a large offset plus a length cannot wrap past the
      // bound check.
      EXPECT_LE(uint64_t{s.offset} + s.length, oc.arena_bytes);
      // A long slot's prefix word must match the one computed from its own arena bytes.
      EXPECT_EQ(s.prefix, tolvek_string_prefix(bytes, s.length));
    }
    d.emplace_back(reinterpret_cast<const char*>(bytes), s.length);
  }
  return d;
}

// Every valid row's code must lead back to its value; null rows get code 0.
template <class T>
void expect_codes_decode(const CxxColumn& c, const OrderedColumn& oc) {
  auto rows = builders::read_values<T>(c.view);
  auto dict = dictionary_of<T>(oc);
  ASSERT_EQ(oc.codes.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i]) {
      EXPECT_EQ(oc.codes[i], 0u) << i;
      continue;
    }
    ASSERT_LT(oc.codes[i], dict.size());
    // Compares with memcmp rather than ==, so values that are equal but differ in bytes, such as
    // the two signed zeros, must map to the entry with the very same bytes.
    EXPECT_EQ(std::memcmp(&dict[oc.codes[i]], &*rows[i], sizeof(T)), 0) << i;
  }
}

TEST(ValueOrder, LowCardinalityColumnBecomesASortedDictionary) {
  CxxColumn c = builders::dense_nullable<int32_t>(INT32, {5, 3, 5, -1, 3, std::nullopt, -1});
  // Extra bits are set on the input. VECTOR_BIT4 and VECTOR_BIT5 carry into oc.flags, while 0x40
  // does not, as the flags check below expects.
  c.view.flags |= VECTOR_BIT4 | VECTOR_BIT5 | 0x40;
  OrderedColumn oc = order(c);
  ASSERT_EQ(oc.ordered, 1);
  EXPECT_EQ(dictionary_of<int32_t>(oc), (std::vector<int32_t>{-1, 3, 5}));
  // Traced: 5 is entry 2, 3 is entry 1, -1 is entry 0, and the null row also gets 0.
  EXPECT_EQ(oc.codes, (std::vector<uint32_t>{2, 1, 2, 0, 1, 0, 0}));
  EXPECT_EQ(oc.distinct_count, 3u);
  EXPECT_EQ(oc.flags, DATA_ASCENDING | DATA_ALL_REFERENCED | VECTOR_BIT4 | VECTOR_BIT5);
  // An ordered result reports no estimate; the estimate stays 0.
  EXPECT_EQ(oc.distinct_estimate, 0.0);
}

TEST(ValueOrder, Decisions) {
  std::vector<int64_t> distinct(10000);
  // 7919 shares no factor with 10000, so this is a permutation of 0..9999: every row is distinct.
  for (int64_t i = 0; i < 10000; ++i) distinct[i] = (i * 7919) % 10000;
  std::vector<int64_t> ten_values(10000);
  // 31 is coprime with 10, so all ten values -5..4 appear, each 1,000 times.
  for (int64_t i = 0; i < 10000; ++i) ten_values[i] = (i * 31) % 10 - 5;
  std::vector<int64_t> ascending(100);
  for (int64_t i = 0; i < 100; ++i) ascending[i] = i * 3;
  // 1,000 rows, 700 values: not duplicate-heavy, still worth a dictionary.
  std::vector<int64_t> some_repeats(1000);
  // The first 700 rows give 700 down to 1, and the rest give 1 to 301 again, so there are exactly
  // 700 values.
  for (int64_t i = 0; i < 1000; ++i) some_repeats[i] = i < 700 ? 700 - i : i - 699;
  // Dictionary-shaped: 6,000 distinct physical values behind 12,000 rows.
  std::vector<int64_t> big_dict(6000);
  std::vector<uint32_t> big_codes(12000);
  for (uint32_t i = 0; i < 6000; ++i) big_dict[i] = 6000 - i;
  // 13 is coprime with 6000, so every code is used exactly twice and all 6,000 entries are
  // referenced.
  for (uint32_t i = 0; i < 12000; ++i) big_codes[i] = (i * 13) % 6000;

  struct Case {
    const char* what;
    CxxColumn column;
    uint8_t ordered;
    uint32_t distinct;
  };
  const Case cases[] = {
      {"10,000 distinct int64 rows", builders::dense<int64_t>(INT64, distinct), 0, 0},
      {"10,000 rows of 10 values", builders::dense<int64_t>(INT64, ten_values), 1, 10},
      {"already distinct and ascending", builders::dense<int64_t>(INT64, ascending), 0, 0},
      {"700 values in 1,000 rows", builders::dense<int64_t>(INT64, some_repeats), 1, 700},
      {"small dictionary shape",
       builders::dictionary<int64_t>(INT64, {30, 10, 20}, {0, 1, 2, 0, 1, 2}), 1, 3},
      {"large dictionary shape", builders::dictionary<int64_t>(INT64, big_dict, big_codes), 1,
       6000},
      {"all rows null", builders::dense<int64_t>(INT64, {1, 1}, {false, false}), 0, 0},
      {"zero rows", builders::dense<int64_t>(INT64, {}), 0, 0},
      {"bool has no order", builders::bools({true, false, true}), 0, 0},
      {"uuid has no order", builders::dense<builders::UuidValue>(UUID, {{}, {}}), 0, 0},
      {"string alias 65", builders::strings(STRING_ALIAS_65, {"a", "a"}), 0, 0},
  };
  for (const Case& c : cases) {
    OrderedColumn oc = order(c.column);
    EXPECT_EQ(oc.ordered, c.ordered) << c.what;
    EXPECT_EQ(oc.distinct_estimate, 0.0) << c.what;
    // A declined result must hold neither values nor codes.
    if (!oc.ordered) {
      EXPECT_FALSE(oc.values) << c.what;
      EXPECT_TRUE(oc.codes.empty()) << c.what;
      continue;
    }
    EXPECT_EQ(oc.distinct_count, c.distinct) << c.what;
    EXPECT_EQ(oc.flags, DATA_ASCENDING | DATA_ALL_REFERENCED) << c.what;
    auto dict = dictionary_of<int64_t>(oc);
    EXPECT_TRUE(std::is_sorted(dict.begin(), dict.end())) << c.what;
    // In a sorted dictionary, having no equal neighbours means each value appears once.
    EXPECT_EQ(std::adjacent_find(dict.begin(), dict.end()), dict.end()) << c.what;
    expect_codes_decode<int64_t>(c.column, oc);
  }

  CxxColumn elided = builders::strings(VARCHAR, {"x", "x", "a string longer than twelve"});
  builders::elide_payloads(elided);
  // Although "x" repeats, a string column whose payloads are elided is declined.
  EXPECT_EQ(order(elided).ordered, 0);
}

TEST(ValueOrder, DecimalAndIntervalDictionaries) {
  LogicalType lt{};
  lt.precision = 20;
  // The interned precision-20 type reaches order_column through the column's owner.
  const LogicalType* logical = logical_type_intern(lt);
  using builders::Int128Value;
  CxxColumn dec = builders::dense<Int128Value>(
      DECIMAL128, {{0, 1}, builders::int128_from(-2), {0, 1}, builders::int128_from(7)}, {},
      logical);
  OrderedColumn oc = order(dec);
  ASSERT_EQ(oc.ordered, 1);
  // The values sort by signed value with -2 first; {0, 1} sorts after 7.
  EXPECT_EQ(dictionary_of<Int128Value>(oc),
            (std::vector<Int128Value>{builders::int128_from(-2), builders::int128_from(7), {0, 1}}));
  expect_codes_decode<Int128Value>(dec, oc);

  // Equal by value but not by bytes: kept apart, ordered by their bytes.
  using builders::IntervalValue;
  CxxColumn iv = builders::dense<IntervalValue>(
      INTERVAL, {{0, 2592000000000LL}, {1, 0}, {0, 5}, {1, 0}});
  // Traced: the rows map to codes 1, 2, 0, 2, with the first field compared before the second.
  oc = order(iv);
  ASSERT_EQ(oc.ordered, 1);
  EXPECT_EQ(dictionary_of<IntervalValue>(oc),
            (std::vector<IntervalValue>{{0, 5}, {0, 2592000000000LL}, {1, 0}}));
  expect_codes_decode<IntervalValue>(iv, oc);
}

TEST(ValueOrder, SignedZerosAreAdjacentDictionaryValues) {
  CxxColumn c = builders::dense<double>(FLOAT64, {-0.0, 2.0, 0.0, -0.0, 2.0});
  OrderedColumn oc = order(c);
  ASSERT_EQ(oc.ordered, 1);
  auto dict = dictionary_of<double>(oc);
  ASSERT_EQ(dict.size(), 3u);
  // Equal by value, then ordered by their bytes: +0.0 first.
  EXPECT_EQ(std::bit_cast<uint64_t>(dict[0]), 0u);
  EXPECT_EQ(std::bit_cast<uint64_t>(dict[1]), 0x8000000000000000u);
  EXPECT_EQ(dict[2], 2.0);
  // Traced: -0.0 is entry 1, 2.0 is entry 2, and +0.0 is entry 0.
  EXPECT_EQ(oc.codes, (std::vector<uint32_t>{1, 2, 0, 1, 2}));
}

TEST(ValueOrder, StringDictionaryWithLongStrings) {
  const std::string pie = "apple pie with cream";      // 20 bytes
  const std::string split = "banana-split-sundae";     // 19 bytes
  const std::string abc_long = "abc-a-long-string";    // 17 bytes, prefix below "abcd"
  CxxColumn c = builders::strings(
      VARCHAR, {split, "apple", pie, "", std::nullopt, "apple", split, "\xff", "b", "abcd",
                abc_long, "ab", std::string("ab\0", 3), pie});
  OrderedColumn oc = order(c, "s");
  ASSERT_EQ(oc.ordered, 1);
  // Strings sort by unsigned bytes. "ab" comes before "ab\0" because a prefix comes first.
  // abc_long comes before "abcd" because '-' is below 'd'. "\xff" comes last.
  const std::vector<std::string> want = {"",   "ab",   std::string("ab\0", 3), abc_long, "abcd",
                                         "apple", pie, "b", split, "\xff"};
  EXPECT_EQ(string_dictionary_of(oc), want);
  EXPECT_EQ(oc.distinct_count, want.size());
  // Each distinct string gets exactly one slot.
  EXPECT_EQ(oc.slot_count, want.size());
  // Only the long strings are in the arena, in dictionary order.
  EXPECT_EQ(oc.arena_bytes, abc_long.size() + pie.size() + split.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(oc.arena.get()), oc.arena_bytes),
            abc_long + pie + split);
  auto rows = builders::read_strings(c.view);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i]) {
      EXPECT_EQ(want[oc.codes[i]], *rows[i]) << i;
    }
  }
  // Row 4 is null, so it gets code 0 even though code 0 also decodes to "".
  EXPECT_EQ(oc.codes[4], 0u);
}

// Long shared prefixes, ties past the first sixteen differing bytes, zero and
// high bytes, and a slot whose prefix word disagrees with its bytes (which
// orders by the word, as stored).
TEST(ValueOrder, StringDictionariesFollowTheirOrderPastSharedPrefixes) {
  const std::string shared = "tenant-0042/region-eu/customer-";
  const std::string tails[] = {"",     "0",    std::string("0\0", 2), "00000000000000000001",
                               "00000000000000000002", "0000000000000000000", "1",
                               "\x7f", "\x80", "\xff\xff"};
  std::vector<std::string> want;
  for (const std::string& tail : tails) want.push_back(shared + tail);
  // The tails include ties that break past the first sixteen differing bytes. For example,
  // nineteen zeros sorts before twenty digits that start with the same nineteen zeros.
  std::sort(want.begin(), want.end());  // byte order, unsigned
  std::vector<std::optional<std::string>> rows;
  for (int copy = 0; copy < 3; ++copy) {
    // The rows come in reverse order, three times over, so the dictionary has to sort and drop
    // duplicates rather than keep the order it first saw.
    for (auto it = want.rbegin(); it != want.rend(); ++it) rows.push_back(*it);
  }
  OrderedColumn oc = order(builders::strings(VARCHAR, rows), "s");
  ASSERT_EQ(oc.ordered, 1);
  EXPECT_EQ(string_dictionary_of(oc), want);

  // "zz..." claims the prefix word 0, so it sorts below "aa..." whose word is
  // right; the dictionary keeps the claimed word.
  CxxColumn odd = builders::strings(VARCHAR, {"aaaa-a-long-string", "zzzz-a-long-string",
                                              "aaaa-a-long-string", "zzzz-a-long-string"});
  // The builder's buffer is edited in place to store a prefix word that disagrees with the slot's
  // bytes.
  auto* sb = static_cast<TolvekStringBuffer*>(const_cast<void*>(odd.view.data));
  sb->slots[1].prefix = 0;
  sb->slots[3].prefix = 0;
  OrderedColumn oo = order(odd, "s");
  ASSERT_EQ(oo.ordered, 1);
  const auto* slots = reinterpret_cast<const TolvekStringSlot*>(oo.values.get());
  ASSERT_EQ(oo.slot_count, 2u);
  // Entry 0 is the "zzzz" string, and it keeps the zero word it was given.
  EXPECT_EQ(slots[0].prefix, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(oo.arena.get()), 4), "zzzz");
  // Traced: the "zzzz" rows (1 and 3) get code 0 and the "aaaa" rows get code 1.
  EXPECT_EQ(oo.codes, (std::vector<uint32_t>{1, 0, 1, 0}));
}

TEST(ValueOrder, IntegerDictionariesSortByValueAcrossWidthsAndSigns) {
  // For each width, six values are repeated three times. With unsigned types, -1 becomes max and
  // min becomes 0, so duplicates collapse: uint8 gives {0, 1, 100, 255}. The expected dictionary
  // is std::sort under T's own order, then duplicates are removed.
  auto check = [](auto sample, uint32_t type) {
    using T = decltype(sample);
    const std::vector<T> values = {std::numeric_limits<T>::max(), 0, std::numeric_limits<T>::min(),
                                   static_cast<T>(1), static_cast<T>(-1), static_cast<T>(100)};
    std::vector<T> rows;
    for (int copy = 0; copy < 3; ++copy) rows.insert(rows.end(), values.begin(), values.end());
    CxxColumn c = builders::dense<T>(type, rows);
    OrderedColumn oc = order(c);
    ASSERT_EQ(oc.ordered, 1) << type;
    std::vector<T> want = values;
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_EQ(dictionary_of<T>(oc), want) << type;
    expect_codes_decode<T>(c, oc);
  };
  check(int8_t{}, INT8);
  check(int16_t{}, INT16);
  check(int32_t{}, INT32);
  check(int64_t{}, INT64);
  check(uint8_t{}, UINT8);
  check(uint16_t{}, UINT16);
  check(uint32_t{}, UINT32);
  check(uint64_t{}, UINT64);
}

TEST(ValueOrder, StringColumnsKeepTheirEstimateWhenDeclined) {
  // 7 is coprime with both 9000 and 3000, so every one of the distinct values appears among the
  // 10,000 rows.
  auto column_of = [](uint32_t distinct) {
    std::vector<std::optional<std::string>> rows;
    for (uint32_t i = 0; i < 10000; ++i) {
      rows.push_back("customer-number-" + std::to_string((i * 7u) % distinct));
    }
    return builders::strings(VARCHAR, rows);
  };
  OrderedColumn many = order(column_of(9000));
  EXPECT_EQ(many.ordered, 0);
  // With 9,000 values in 10,000 rows the column is declined, and the estimate must land within 10%
  // of the true count.
  EXPECT_NEAR(many.distinct_estimate, 9000.0, 900.0);

  CxxColumn few_col = column_of(3000);
  OrderedColumn few = order(few_col);
  ASSERT_EQ(few.ordered, 1);
  EXPECT_EQ(few.distinct_count, 3000u);
  // Once a dictionary is chosen, the estimate is zeroed.
  EXPECT_EQ(few.distinct_estimate, 0.0);
  auto dict = string_dictionary_of(few);
  EXPECT_TRUE(std::is_sorted(dict.begin(), dict.end()));
  auto rows = builders::read_strings(few_col.view);
  // Spot-checks every 97th row against the dictionary.
  for (size_t i = 0; i < rows.size(); i += 97) EXPECT_EQ(dict[few.codes[i]], *rows[i]) << i;

  // Fewer than 1,024 distinct values: the estimate is exact, and a short
  // column is never declined on it.
  std::vector<std::optional<std::string>> rows2;
  // 500 values spread over 4,096 rows.
  for (uint32_t i = 0; i < 4096; ++i) rows2.push_back(std::to_string(i % 500));
  OrderedColumn exact = order(builders::strings(VARCHAR, rows2));
  EXPECT_EQ(exact.ordered, 1);
  EXPECT_EQ(exact.distinct_count, 500u);
}

// Dictionaries of thousands of values, strings inline and long with shared
// prefixes and integers of both signs, come out sorted, each value once.
TEST(ValueOrder, LargeDictionariesSortLikeTheirValues) {
  // Each string three times in a row: a sample of every third row sees no
  // repeat, and the estimate still finds a third as many values as rows.
  std::vector<std::string> values;
  for (uint32_t k = 0; k < 4096; ++k) {
    // The multiply wraps modulo 2^32 in uint32_t before the modulo 1000003. Values can collide,
    // which is why the expected list is deduplicated.
    std::string v = std::string(k % 7, 'x') + std::to_string((k * 2654435761u) % 1000003u);
    if (k % 3 == 0) v += "-with-a-long-tail";
    values.push_back(v);
  }
  std::vector<std::optional<std::string>> rows;
  for (const std::string& v : values) rows.insert(rows.end(), 3, v);
  CxxColumn text = builders::strings(VARCHAR, rows);
  OrderedColumn oc = order(text, "s");
  ASSERT_EQ(oc.ordered, 1);
  std::vector<std::string> want = values;
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  EXPECT_EQ(string_dictionary_of(oc), want);
  for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(want[oc.codes[i]], *rows[i]) << i;

  std::mt19937_64 rng(5);
  std::vector<int64_t> dict(5000);
  // The fixed seed makes the run repeatable. Dictionary values can repeat, and some codes may go
  // unused.
  for (int64_t& x : dict) x = static_cast<int64_t>(rng() % 20000) - 10000;
  std::vector<uint32_t> codes(20000);
  for (uint32_t& c : codes) c = static_cast<uint32_t>(rng() % dict.size());
  CxxColumn ints = builders::dictionary<int64_t>(INT64, dict, codes);
  OrderedColumn io = order(ints);
  ASSERT_EQ(io.ordered, 1);
  std::vector<int64_t> used;
  // Only the values some row refers to are expected, which matches DATA_ALL_REFERENCED.
  for (uint32_t c : codes) used.push_back(dict[c]);
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  EXPECT_EQ(dictionary_of<int64_t>(io), used);
  expect_codes_decode<int64_t>(ints, io);
}

// Equal long strings may differ in their uninterpreted lane. The dictionary
// keeps the lane of the slot sorted first among them, in byte order (little
// endian: 0x100 before 0x1), when values seldom repeat, and the first row's
// when they repeat a lot.
TEST(ValueOrder, EqualLongStringsKeepTheLaneOfOneSlot) {
  const std::string x = "the string that repeats";
  // Builds a string column, stamps each slot's lane2 with the given number, orders it, and returns
  // the lane2 stored on the dictionary entry equal to x.
  auto lane_of_x = [&](const std::vector<std::pair<std::string, uint32_t>>& rows) {
    std::vector<std::optional<std::string>> values;
    for (const auto& r : rows) values.push_back(r.first);
    CxxColumn c = builders::strings(VARCHAR, values);
    auto* sb = static_cast<TolvekStringBuffer*>(const_cast<void*>(c.view.data));
    for (size_t i = 0; i < rows.size(); ++i) sb->slots[i].lane2 = rows[i].second;
    OrderedColumn oc = order(c, "s");
    EXPECT_EQ(oc.ordered, 1);
    auto dict = string_dictionary_of(oc);
    const auto* slots = reinterpret_cast<const TolvekStringSlot*>(oc.values.get());
    for (size_t r = 0; r < dict.size(); ++r) {
      if (dict[r] == x) return slots[r].lane2;
    }
    ADD_FAILURE() << "no dictionary entry for the repeated string";
    return uint32_t{0};
  };
  std::vector<std::pair<std::string, uint32_t>> seldom;
  for (int i = 0; i < 10; ++i) seldom.push_back({"distinct long string " + std::to_string(i), 7});
  seldom.insert(seldom.begin() + 2, {x, 0x1});
  seldom.insert(seldom.begin() + 5, {x, 0x100});
  seldom.insert(seldom.begin() + 8, {x, 0x200});
  // Ten distinct strings plus three copies of x with lanes 0x1, 0x100 and 0x200; the expected lane
  // is 0x100.
  EXPECT_EQ(lane_of_x(seldom), 0x100u);

  std::vector<std::pair<std::string, uint32_t>> often(12, {x, 0x100});
  often[0].second = 0x1;
  often.push_back({"another long string here", 0});
  // Twelve copies of x, where the first row's lane is 0x1 and the others are 0x100; the expected
  // lane is 0x1.
  EXPECT_EQ(lane_of_x(often), 0x1u);
}

TEST(ValueOrder, SelectionOutOfRangeAmongValidRows) {
  OrderedColumn oc;
  CxxColumn bad = builders::dictionary<int32_t>(INT32, {1, 2}, {0, 1, 5});
  // Code 5 points past the two data values, so the call fails with Malformed and names the row,
  // and oc stays declined.
  Status st = order_column(bad.view, nullptr, "c", &oc);
  EXPECT_EQ(st.code, Code::Malformed);
  EXPECT_EQ(st.message, "column 'c': selection[2] == 5 is out of range for data_length 2");
  EXPECT_EQ(oc.ordered, 0);

  // A null row's code is not examined.
  CxxColumn masked = builders::dictionary<int32_t>(INT32, {1, 2}, {0, 1, 5}, {true, true, false});
  // The same bad code is accepted on a null row, and that row gets code 0.
  OrderedColumn ok = order(masked);
  EXPECT_EQ(ok.ordered, 1);
  EXPECT_EQ(ok.codes, (std::vector<uint32_t>{0, 1, 0}));

  // A long column of distinct values, which is declined, still reports a
  // valid row's code out of range, and not a null row's.
  std::vector<int64_t> distinct(5000);
  std::vector<uint32_t> codes(5000);
  for (uint32_t i = 0; i < 5000; ++i) {
    distinct[i] = i;
    codes[i] = i;
  }
  // Every value is distinct except for one valid row whose code is out of range.
  codes[4321] = 5000;
  CxxColumn long_bad = builders::dictionary<int64_t>(INT64, distinct, codes);
  st = order_column(long_bad.view, nullptr, "c", &oc);
  EXPECT_EQ(st.message, "column 'c': selection[4321] == 5000 is out of range for data_length 5000");
  std::vector<bool> valid(5000, true);
  valid[4321] = false;
  CxxColumn long_masked = builders::dictionary<int64_t>(INT64, distinct, codes, valid);
  // Masking that row leaves an ordinary distinct column, which is declined without error.
  EXPECT_EQ(order(long_masked).ordered, 0);
}

TEST(ValueOrder, DictionaryAllocationFailures) {
  const std::string long_a = "a string of nineteen";  // 20 bytes
  CxxColumn ints = builders::dense<int64_t>(INT64, {4, 4, 9});
  CxxColumn strs = builders::strings(VARCHAR, {long_a, "b", long_a});
  struct Case {
    const CxxColumn* column;
    int64_t succeed_first;
    const char* message;
  };
  // Traced sizes: two distinct int64 values take 16 data bytes; two string slots take 32 bytes, so
  // 16 per slot; one 20-byte long string takes 20 arena bytes.
  const Case cases[] = {
      {&ints, 0, "column 'x': 16 data bytes"},
      {&strs, 0, "column 'x': 32 slot bytes"},
      {&strs, 1, "column 'x': 20 arena bytes"},
  };
  for (const Case& c : cases) {
    OrderedColumn oc;
    // Sets how many allocations succeed before one fails. It is reset with -1 right after the
    // call, before the checks below run.
    tolvek_testing_set_alloc_failure(c.succeed_first);
    Status st = order_column(c.column->view, nullptr, "x", &oc);
    tolvek_testing_set_alloc_failure(-1);
    EXPECT_EQ(st.code, Code::OutOfMemory) << c.message;
    EXPECT_EQ(st.message, c.message);
    EXPECT_EQ(oc.ordered, 0);
    EXPECT_FALSE(oc.values);
    // After a failed allocation, the result keeps neither values nor arena.
    EXPECT_FALSE(oc.arena);
  }
}

}  // namespace
}  // namespace vinlo
