/*
 * Tests the per-value ordinals, type predicates, comparators and column statistics of the write
 * path. An ordinal maps a value to an int64 whose order follows the value's: signed integers
 * unchanged, unsigned ones shifted by 2^63, floats by the total order of their bits, intervals by
 * months at 30 days plus microseconds, and strings by their first eight bytes. compute_statistics
 * and chunk_ordinal_ranges walk valid rows through these ordinals and must match a row-by-row
 * reference, including through selections, dictionaries, and stray bytes or bits past the rows. A
 * dictionary passed to compute_statistics supplies the range while the rows still supply the sum.
 */
#include "vinlo/src/write/statistics.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "testing/column_builders.h"
#include "vinlo/src/write/value_order.h"

namespace vinlo {
namespace {

constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

// Quiet NaN with the sign bit set; it sorts below every other value in the bit order the ordinals
// follow.
double neg_nan() { return std::copysign(std::numeric_limits<double>::quiet_NaN(), -1.0); }

// Ordinal of the single value of a one-row column.
template <class T>
std::optional<int64_t> ordinal_of_value(uint32_t type, T value) {
  // Builds a one-row column and asks for row 0's ordinal; nullopt means the type has no ordinal.
  CxxColumn c = builders::dense<T>(type, {value});
  int64_t o = 0;
  if (!ordinal_of_impl(c.view, nullptr, 0, &o)) return std::nullopt;
  return o;
}

std::optional<int64_t> ordinal_of_string(uint32_t type, const std::string& s) {
  CxxColumn c = builders::strings(type, {s});
  int64_t o = 0;
  if (!column_ordinal_at(c.view, nullptr, 0, &o)) return std::nullopt;
  return o;
}

TEST(Ordinals, FixedWidthTypes) {
  struct Case {
    const char* what;
    std::optional<int64_t> got;
    std::optional<int64_t> want;
  };
  // Worked values: uint64 0, 2^63 and max map to int64 min, 0 and max. A negative float maps to
  // the complement of its magnitude bits, so -0.0 gives -1 and -1.0 gives -0x3FF0000000000001. An
  // interval of 2 months and -5 µs gives 2·2592000000000 − 5, and a huge month count wraps.
  const Case cases[] = {
      {"int8 -1", ordinal_of_value<int8_t>(INT8, -1), -1},
      {"int16 -300", ordinal_of_value<int16_t>(INT16, -300), -300},
      {"int32 min", ordinal_of_value<int32_t>(INT32, INT32_MIN), INT32_MIN},
      {"int32 alias 41", ordinal_of_value<int32_t>(INT32_ALIAS_41, -7), -7},
      {"int64 max", ordinal_of_value<int64_t>(INT64, kI64Max), kI64Max},
      {"int64 alias 42", ordinal_of_value<int64_t>(INT64_ALIAS_42, kI64Min), kI64Min},
      {"uint8 255", ordinal_of_value<uint8_t>(UINT8, 255), 255},
      {"uint16 max", ordinal_of_value<uint16_t>(UINT16, 65535), 65535},
      {"uint32 max", ordinal_of_value<uint32_t>(UINT32, UINT32_MAX), int64_t{UINT32_MAX}},
      {"uint64 0", ordinal_of_value<uint64_t>(UINT64, 0), kI64Min},
      {"uint64 max", ordinal_of_value<uint64_t>(UINT64, UINT64_MAX), kI64Max},
      {"uint64 2^63", ordinal_of_value<uint64_t>(UINT64, uint64_t{1} << 63), 0},
      {"float64 +0.0", ordinal_of_value<double>(FLOAT64, 0.0), 0},
      {"float64 -0.0", ordinal_of_value<double>(FLOAT64, -0.0), -1},
      {"float64 1.0", ordinal_of_value<double>(FLOAT64, 1.0), 0x3FF0000000000000},
      {"float64 -1.0", ordinal_of_value<double>(FLOAT64, -1.0), -0x3FF0000000000001},
      {"float32 -0.0", ordinal_of_value<float>(FLOAT32, -0.0f), -1},
      {"float32 1.0 widens", ordinal_of_value<float>(FLOAT32, 1.0f), 0x3FF0000000000000},
      {"interval", ordinal_of_value<builders::IntervalValue>(INTERVAL, {2, -5}),
       2 * 2592000000000LL - 5},
      {"interval wraps",
       ordinal_of_value<builders::IntervalValue>(INTERVAL, {kI64Max, 0}),
       static_cast<int64_t>(static_cast<uint64_t>(kI64Max) * 2592000000000ULL)},
      {"decimal128 has none",
       ordinal_of_value<builders::Int128Value>(DECIMAL128, builders::int128_from(3)), std::nullopt},
      {"uuid has none", ordinal_of_value<builders::UuidValue>(UUID, {}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  CxxColumn b = builders::bools({false, true});
  int64_t o = -5;
  // Bool ordinals are 0 and 1, read at the row index given.
  ASSERT_TRUE(ordinal_of_impl(b.view, nullptr, 1, &o));
  EXPECT_EQ(o, 1);
  ASSERT_TRUE(ordinal_of_impl(b.view, nullptr, 0, &o));
  EXPECT_EQ(o, 0);
}

TEST(Ordinals, FloatsFollowTheTotalOrderOfTheirBits) {
  const double inf = std::numeric_limits<double>::infinity();
  const double ascending[] = {neg_nan(), -inf, -1.5, -0.0, 0.0, 1e-30, 2.5, inf,
                              std::numeric_limits<double>::quiet_NaN()};
  int64_t previous = kI64Min;
  for (double d : ascending) {
    // Ordinals must rise strictly through the list, so negative NaN lies below -inf and positive
    // NaN above +inf; a float32 value must get the same ordinal as its widened double.
    int64_t o = *ordinal_of_value<double>(FLOAT64, d);
    EXPECT_GT(o, previous) << d;
    previous = o;
    if (!std::isnan(d)) {
      float narrow = static_cast<float>(d);
      EXPECT_EQ(*ordinal_of_value<float>(FLOAT32, narrow),
                *ordinal_of_value<double>(FLOAT64, static_cast<double>(narrow)))
          << d;
    }
  }
}

TEST(Ordinals, StringsOrderByTheirFirstEightBytes) {
  // "abc" zero-padded, read big-endian, shifted right by one.
  EXPECT_EQ(ordinal_of_string(VARCHAR, "abc"), int64_t{0x6162630000000000 >> 1});
  // The empty string reads as eight zero bytes, giving 0.
  EXPECT_EQ(ordinal_of_string(VARCHAR, ""), 0);
  // Eight 0xFF bytes shifted right by one give int64 max; the shift keeps every string ordinal
  // non-negative.
  EXPECT_EQ(ordinal_of_string(VARBINARY, "\xff\xff\xff\xff\xff\xff\xff\xff"), kI64Max);
  // Strings sharing an eight-byte prefix share an ordinal, inline or in the arena.
  auto shared = ordinal_of_string(VARCHAR, "abcdefgh");
  EXPECT_EQ(ordinal_of_string(STRING_ALIAS_63, "abcdefghXYZW"), shared);
  EXPECT_EQ(ordinal_of_string(VARCHAR, "abcdefgh-a-string-in-the-arena"), shared);
  EXPECT_LT(*ordinal_of_string(VARCHAR, "abcdefg"), *shared);
  EXPECT_LT(*shared, *ordinal_of_string(VARCHAR, "abcdefgj"));
  // The shift drops the lowest bit of the eighth byte.
  EXPECT_EQ(ordinal_of_string(VARCHAR, "abcdefgi"), shared);
  // This string type alias has no ordinal.
  EXPECT_EQ(ordinal_of_string(STRING_ALIAS_65, "abc"), std::nullopt);

  CxxColumn elided = builders::strings(VARCHAR, {"short", "a string of more than twelve bytes"});
  builders::elide_payloads(elided);
  int64_t o = 0;
  // With payloads elided, neither the short row nor the long row yields an ordinal.
  EXPECT_FALSE(ordinal_of_impl(elided.view, nullptr, 0, &o));
  EXPECT_FALSE(ordinal_of_impl(elided.view, nullptr, 1, &o));
}

TEST(Ordinals, TypePredicates) {
  for (uint32_t t = 0; t < 120; ++t) {
    // Each predicate is checked against an explicit set of type codes. Codes 60, 63 and 64 have
    // ordinals and count as orderable but have no comparator, and only the sum set has sums.
    bool ordinals = (t >= 1 && t <= 5) || t == 20 || t == 21 || t == 30 || (t >= 40 && t <= 43) ||
                    t == 50 || t == 60 || t == 63 || t == 64 || (t >= 104 && t <= 107);
    bool sum = (t >= 1 && t <= 5) || (t >= 104 && t <= 107);
    bool comparator = (t >= 1 && t <= 5) || t == 20 || t == 21 || t == 30 ||
                      (t >= 40 && t <= 43) || (t >= 103 && t <= 107);
    EXPECT_EQ(type_has_min_max(t), ordinals) << t;
    EXPECT_EQ(type_has_sum(t), sum) << t;
    EXPECT_EQ(comparator_for(t) != nullptr, comparator) << t;
    EXPECT_EQ(type_is_orderable(t), comparator || t == 60 || t == 63 || t == 64) << t;
  }
}

TEST(Ordinals, Comparators) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A comparator reads the values array as the given type and returns -1, 0 or 1 for items i and
  // j.
  auto cmp = [](uint32_t type, const void* values, uint32_t i, uint32_t j) {
    return comparator_for(type)(values, i, j);
  };
  const double d[] = {nan, neg_nan(), inf, -0.0, 0.0, -inf};
  EXPECT_EQ(cmp(FLOAT64, d, 0, 1), 0);   // two NaNs are equal
  EXPECT_EQ(cmp(FLOAT64, d, 1, 2), 1);   // a NaN, whatever its sign, is above +inf
  EXPECT_EQ(cmp(FLOAT64, d, 5, 0), -1);
  // Unlike ordinals, comparators treat -0.0 and +0.0 as equal and every NaN as equal.
  EXPECT_EQ(cmp(FLOAT64, d, 3, 4), 0);   // -0.0 equals +0.0
  const float f[] = {std::nanf(""), 1.0f, -2.0f};
  EXPECT_EQ(cmp(FLOAT32, f, 0, 1), 1);
  EXPECT_EQ(cmp(FLOAT32, f, 2, 1), -1);

  const uint64_t u[] = {UINT64_MAX, 1};
  EXPECT_EQ(cmp(UINT64, u, 0, 1), 1);
  // The same bits read as int64 are -1, below 1.
  EXPECT_EQ(cmp(INT64, u, 0, 1), -1);  // the same bits read as signed
  const uint8_t b[] = {200, 100};
  EXPECT_EQ(cmp(UINT8, b, 0, 1), 1);
  EXPECT_EQ(cmp(INT8, b, 0, 1), -1);

  // 128-bit: high words signed, then low words unsigned.
  const builders::Int128Value w[] = {{UINT64_MAX, 0}, {0, 1}, {0, UINT64_MAX}, {1, UINT64_MAX}};
  // Each value lists its low word first: {UINT64_MAX, 0} is below {0, 1} because its high word 0
  // is below 1, and a high word of UINT64_MAX reads as -1.
  EXPECT_EQ(cmp(DECIMAL128, w, 0, 1), -1);
  EXPECT_EQ(cmp(DECIMAL128, w, 2, 0), -1);
  EXPECT_EQ(cmp(DECIMAL128, w, 3, 2), 1);
  // Intervals compare by months at 30 days plus microseconds.
  const builders::IntervalValue iv[] = {{1, 0}, {0, 2592000000000LL}, {0, 2592000000001LL}};
  // One month equals 2592000000000 µs, so the first two intervals compare equal.
  EXPECT_EQ(cmp(INTERVAL, iv, 0, 1), 0);
  EXPECT_EQ(cmp(INTERVAL, iv, 0, 2), -1);
}

ColumnStatistics stats_of(const CxxColumn& c, const void* dict = nullptr, uint32_t dict_size = 0) {
  ColumnStatistics s;
  // reserved and ndv are preset to 99 so the tests prove compute_statistics zeroes them.
  s.reserved = 99;
  s.ndv = 99;
  Status st = compute_statistics(c.view, nullptr, "c", &s, dict, dict_size);
  EXPECT_TRUE(st.ok()) << st.message;
  return s;
}

TEST(Statistics, WorkedExamples) {
  struct Case {
    const char* what;
    CxxColumn column;
    uint32_t flags;
    uint64_t nulls;
    int64_t min, max;
    uint64_t sum_lo;
    int64_t sum_hi;
  };
  // Flags as the cases show: 0x04 (null count) is always set; 0x08 is set for summable types even
  // with no valid rows; 0x03 is set only when a valid row gave a min and max. The sum is 128-bit
  // two's complement across sum_lo and sum_hi. For example, kI64Min twice gives lo 0 and hi -1,
  // UINT64_MAX twice gives lo 0xFF…FE and hi 1, and the int8 dictionary rows give 3·(-100) + 7 =
  // -293.
  const Case cases[] = {
      {"int64 -1, 5, null", builders::dense_nullable<int64_t>(INT64, {-1, 5, std::nullopt}), 0x0F,
       1, -1, 5, 4, 0},
      {"int64 max twice: no wrap",
       builders::dense<int64_t>(INT64, {kI64Max, kI64Max}), 0x0F, 0, kI64Max, kI64Max,
       0xFFFFFFFFFFFFFFFE, 0},
      {"int64 -1", builders::dense<int64_t>(INT64, {-1}), 0x0F, 0, -1, -1, 0xFFFFFFFFFFFFFFFF, -1},
      {"int64 min twice", builders::dense<int64_t>(INT64, {kI64Min, kI64Min}), 0x0F, 0, kI64Min,
       kI64Min, 0, -1},
      {"uint64 max twice: zero-extended",
       builders::dense<uint64_t>(UINT64, {UINT64_MAX, UINT64_MAX}), 0x0F, 0, kI64Max, kI64Max,
       0xFFFFFFFFFFFFFFFE, 1},
      {"int8 rows through a dictionary",
       builders::dictionary<int8_t>(INT8, {-100, 7}, {0, 0, 1, 0}), 0x0F, 0, -100, 7,
       static_cast<uint64_t>(-293), -1},
      {"all-null int32",
       builders::dense<int32_t>(INT32, {4, 5, 6}, {false, false, false}), 0x0C, 3, 0, 0, 0, 0},
      {"null type", builders::null_column(7), 0x04, 7, 0, 0, 0, 0},
      {"double -0.0 and +0.0", builders::dense<double>(FLOAT64, {0.0, -0.0}), 0x07, 0, -1, 0, 0,
       0},
      {"bool", builders::bools({true, false}, {true, false}), 0x07, 1, 1, 1, 0, 0},
      {"strings", builders::strings(VARCHAR, {"b", std::nullopt, "a"}), 0x07, 1,
       int64_t{0x6100000000000000 >> 1}, int64_t{0x6200000000000000 >> 1}, 0, 0},
      {"zero rows", builders::dense<int64_t>(INT64, {}), 0x0C, 0, 0, 0, 0, 0},
      {"decimal128: null count only",
       builders::dense<builders::Int128Value>(DECIMAL128, {builders::int128_from(1)}), 0x04, 0, 0,
       0, 0, 0},
  };
  for (const Case& c : cases) {
    ColumnStatistics s = stats_of(c.column);
    EXPECT_EQ(s.flags, c.flags) << c.what;
    EXPECT_EQ(s.reserved, 0u) << c.what;
    EXPECT_EQ(s.null_count, c.nulls) << c.what;
    EXPECT_EQ(s.min_ordinal, c.min) << c.what;
    EXPECT_EQ(s.max_ordinal, c.max) << c.what;
    EXPECT_EQ(s.sum_lo, c.sum_lo) << c.what;
    EXPECT_EQ(s.sum_hi, c.sum_hi) << c.what;
    EXPECT_EQ(s.ndv, 0u) << c.what;
  }

  CxxColumn one = builders::dense<int64_t>(INT64, {1});
  // A null output pointer is refused with Malformed.
  Status st = compute_statistics(one.view, nullptr, "c", nullptr, nullptr, 0);
  EXPECT_EQ(st.code, Code::Malformed);
  EXPECT_EQ(st.message, "compute_statistics: out is null");
}

// Statistics and per-chunk ranges walk rows through an ordinal chosen once per
// column; each must agree with the row-by-row ordinal. Short strings carry
// stray bytes past their end, validity bytes are whole and partial, and rows
// reach their values through a shuffled selection.
TEST(Statistics, RangesAgreeWithTheOrdinalOfEachRow) {
  std::mt19937_64 rng(11);
  const uint32_t n = 20000;
  std::vector<uint32_t> codes(n);
  std::vector<bool> valid(n);
  // Null rows read value 0, the greatest of each column, which no valid row
  // reads: a walk that took a null row would show it.
  for (uint32_t i = 0; i < n; ++i) {
    valid[i] = i < 8000 || rng() % 7 != 0;  // whole valid bytes first, then gaps
    codes[i] = valid[i] ? 1 + static_cast<uint32_t>(rng() % (n - 1)) : 0;
  }
  std::vector<std::string> words(n);
  for (uint32_t i = 0; i < n; ++i) {
    // 1 to 15 bytes, inline and long; the stray bytes below sort above
    // every byte here, so a range that read them would move.
    words[i] = std::string(1 + rng() % 15, '\0');
    for (char& ch : words[i]) ch = static_cast<char>('a' + rng() % 3);
  }
  // Code 0 is read only by null rows, so "zzzz", above every word of 'a' to 'c', would surface as
  // a maximum if a null row were walked.
  words[0] = "zzzz";
  CxxColumn text = builders::strings_dictionary(VARCHAR, words, codes, valid);
  auto* sb = static_cast<TolvekStringBuffer*>(const_cast<void*>(text.view.data));
  // Fills inline bytes past each string's length with 0xAB, so an ordinal that read beyond the
  // length would change.
  for (uint64_t j = 0; j < sb->slot_count; ++j) {
    TolvekStringSlot& slot = sb->slots[j];
    for (uint32_t k = slot.length; k < kStringInlineMax; ++k) slot.inline_bytes[k] = 0xAB;
  }
  std::vector<double> doubles(n);
  std::vector<uint64_t> unsigneds(n);
  std::vector<int16_t> shorts(n);
  const double specials[] = {0.0, -0.0, neg_nan(), std::numeric_limits<double>::infinity(), -1.5};
  for (uint32_t i = 0; i < n; ++i) {
    doubles[i] = rng() % 4 == 0 ? specials[rng() % 5] : static_cast<double>(rng() % 1000) - 500;
    unsigneds[i] = rng() % 3 == 0 ? UINT64_MAX - rng() % 5 : rng() % 100;
    shorts[i] = valid[i] ? static_cast<int16_t>(rng() % 30000) : int16_t{32767};
  }
  // As with "zzzz", the value at index 0 (NaN, UINT64_MAX) and the short 32767 are the greatest,
  // and only null rows hold them.
  doubles[0] = std::numeric_limits<double>::quiet_NaN();
  unsigneds[0] = UINT64_MAX;
  std::vector<bool> bits(n);
  // Valid rows hold false and null rows hold true, so the bool range stays at 0 unless a null row
  // is read.
  for (uint32_t i = 0; i < n; ++i) bits[i] = !valid[i];
  const std::pair<const char*, CxxColumn> columns[] = {
      {"strings", text},
      {"float64", builders::dictionary<double>(FLOAT64, doubles, codes, valid)},
      {"uint64", builders::dictionary<uint64_t>(UINT64, unsigneds, codes, valid)},
      {"int16", builders::dense<int16_t>(INT16, shorts, valid)},
      {"bool", builders::bools(bits, valid)},
  };
  for (const auto& [what, c] : columns) {
    const TolvekVector& v = c.view;
    const uint32_t chunk = 8192;
    // 20000 rows in chunks of 8192 give 3 chunks, the last of 3616 rows. Each starts empty as
    // (max, min), and every chunk has valid rows because rows below 8000 are all valid.
    std::vector<ZoneMapEntry> want((n + chunk - 1) / chunk,
                                   ZoneMapEntry{std::numeric_limits<int64_t>::max(),
                                                std::numeric_limits<int64_t>::min()});
    for (uint32_t row = 0; row < n; ++row) {
      if (!valid[row]) continue;
      int64_t o = 0;
      // The reference reads the row's value through its selection entry, one row at a time.
      ASSERT_TRUE(column_ordinal_at(v, nullptr, v.selection[row], &o)) << what;
      want[row / chunk].min_ordinal = std::min(want[row / chunk].min_ordinal, o);
      want[row / chunk].max_ordinal = std::max(want[row / chunk].max_ordinal, o);
    }
    std::vector<ZoneMapEntry> got(want.size());
    ASSERT_TRUE(chunk_ordinal_ranges(v, chunk, got.data())) << what;
    for (size_t k = 0; k < want.size(); ++k) {
      EXPECT_EQ(got[k].min_ordinal, want[k].min_ordinal) << what << " chunk " << k;
      EXPECT_EQ(got[k].max_ordinal, want[k].max_ordinal) << what << " chunk " << k;
    }
    ColumnStatistics s = stats_of(c);
    // Folding the chunk ranges gives the column's range, which compute_statistics must match.
    int64_t lo = want[0].min_ordinal, hi = want[0].max_ordinal;
    for (const ZoneMapEntry& e : want) {
      lo = std::min(lo, e.min_ordinal);
      hi = std::max(hi, e.max_ordinal);
    }
    EXPECT_EQ(s.min_ordinal, lo) << what;
    EXPECT_EQ(s.max_ordinal, hi) << what;
  }

  // One row without an ordinal (a long string without its bytes) fails the
  // walk; a chunk size of 0 is refused.
  sb->arena = nullptr;
  std::vector<ZoneMapEntry> got(3);
  EXPECT_FALSE(chunk_ordinal_ranges(text.view, 8192, got.data()));
  // A chunk size of 0 is refused.
  EXPECT_FALSE(chunk_ordinal_ranges(builders::dense<int16_t>(INT16, {1}).view, 0, got.data()));
}

TEST(Statistics, NullCountCoversOnlyTheRows) {
  // Bits past the rows are set in the bitmap's last byte and must not count.
  std::vector<bool> valid(13, true);
  valid[3] = valid[12] = false;
  CxxColumn c = builders::dense<int16_t>(INT16, std::vector<int16_t>(13, 1), valid);
  // Rows 8 to 12 sit in bits 0 to 4 of byte 1; bits 5 to 7 lie past the rows, so only rows 3 and
  // 12 may count as null.
  const_cast<uint8_t*>(c.view.validity)[1] |= 0xE0;
  EXPECT_EQ(stats_of(c).null_count, 2u);
}

TEST(Statistics, ElidedStringsAndVectorBits) {
  CxxColumn s = builders::strings(VARCHAR, {"x", std::nullopt, "a string longer than twelve"});
  builders::elide_payloads(s);
  ColumnStatistics st = stats_of(s);
  // Elided strings keep only the null count.
  EXPECT_EQ(st.flags, uint32_t{STAT_NULL_COUNT});
  EXPECT_EQ(st.null_count, 1u);

  struct Case {
    uint8_t vector_flags;
    uint32_t stat_bits;
  };
  for (Case c : {Case{0x20, 0}, Case{0x10, 0x10}, Case{0x30, 0x30}, Case{0xC0, 0}}) {
    CxxColumn n = builders::null_column(2);
    n.view.flags = c.vector_flags;
    // Stat bit 0x10 is copied from the vector's flags, and 0x20 only when 0x10 is also set; 0xC0
    // contributes nothing.
    EXPECT_EQ(stats_of(n).flags, STAT_NULL_COUNT | c.stat_bits) << int{c.vector_flags};
  }
}

TEST(Statistics, IntegerDictionarySuppliesTheRangeAndRowsTheSum) {
  CxxColumn c = builders::dense<int32_t>(INT32, {9, -4, 9, 2});
  const int32_t dict[] = {-4, 2, 9};
  // min and max come from the dictionary's first and last entries, while the sum comes from the
  // rows: 9 − 4 + 9 + 2 = 16.
  ColumnStatistics s = stats_of(c, dict, 3);
  EXPECT_EQ(s.min_ordinal, -4);
  EXPECT_EQ(s.max_ordinal, 9);
  EXPECT_EQ(s.sum_lo, 16u);
  EXPECT_EQ(s.flags, 0x0Fu);
  // Range from the dictionary's ends, not from a row scan.
  const int32_t wide[] = {-50, 2, 70};
  // The dictionary's ends are used even though no row holds -50 or 70.
  s = stats_of(c, wide, 3);
  EXPECT_EQ(s.min_ordinal, -50);
  EXPECT_EQ(s.max_ordinal, 70);
}

// A value-ordered float column sorts -0.0 with +0.0 and every NaN above every
// number, so its dictionary's ends need not be its extreme ordinals.
TEST(Statistics, ValueOrderedFloatsNeverClaimMinAboveMax) {
  struct Case {
    const char* what;
    std::vector<double> rows;
  };
  const Case cases[] = {
      {"+0.0 and -0.0", {0.0, -0.0, 0.0, -0.0}},
      {"negative NaN above the numbers", {1.0, neg_nan(), 1.0, 3.0}},
      {"both NaN signs", {neg_nan(), std::numeric_limits<double>::quiet_NaN(), -2.0, neg_nan()}},
  };
  for (const Case& c : cases) {
    CxxColumn col = builders::dense<double>(FLOAT64, c.rows);
    OrderedColumn oc;
    ASSERT_TRUE(order_column(col.view, nullptr, "f", &oc).ok()) << c.what;
    ASSERT_EQ(oc.ordered, 1) << c.what;
    // The value-ordered dictionary from order_column must give the same range as a row scan.
    ColumnStatistics by_dict = stats_of(col, oc.values.get(), oc.distinct_count);
    ColumnStatistics by_rows = stats_of(col);
    EXPECT_LE(by_dict.min_ordinal, by_dict.max_ordinal) << c.what;
    EXPECT_EQ(by_dict.min_ordinal, by_rows.min_ordinal) << c.what;
    EXPECT_EQ(by_dict.max_ordinal, by_rows.max_ordinal) << c.what;
    EXPECT_EQ(by_dict.flags, 0x07u) << c.what;
  }

  // The same for FLOAT32, with the dictionary given directly.
  CxxColumn f = builders::dense<float>(FLOAT32, {0.0f, -0.0f});
  const float dict[] = {0.0f, -0.0f};
  // Value order puts 0.0 before -0.0, yet the range is still -1 to 0 rather than the ends' 0 and
  // -1.
  ColumnStatistics s = stats_of(f, dict, 2);
  EXPECT_EQ(s.min_ordinal, -1);
  EXPECT_EQ(s.max_ordinal, 0);
}

}  // namespace
}  // namespace vinlo
