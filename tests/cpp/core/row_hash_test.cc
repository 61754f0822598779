/*
 * Tests row hashing: the 64-bit mixer (simd_hash_i64 and mix_hash), the combiner simd_mix_hash,
 * the key each column type is turned into before mixing, and the single hash that every null row
 * gets. It also checks that dense, dictionary and constant columns over the same rows hash alike.
 * Columns come from the builders in testing/column_builders.h, and hashes() runs tolvek_hash into
 * a buffer prefilled with 0xDEAD so that any unwritten row shows. The last tests cover the
 * row-count limit, a string dictionary hashed while allocation fails, and the type ids that throw.
 */
#include <gtest/gtest.h>
#include <xxhash.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "testing/column_builders.h"
#include "tolvek/core/ops_table.h"
#include "tolvek/core/row_hash.h"

using namespace builders;
using tolvek::ops::mix_hash;

namespace {
// Hash of every null row whatever its type; the MixerValues cases show it equals
// mix_hash(kNullRowKey).
constexpr uint64_t kNullHash = 0x73D59CFF8F94D86Cull;

std::vector<uint64_t> hashes(const TolvekVector& v) {
  std::vector<uint64_t> out(v.length, 0xDEADull);
  tolvek_hash(v, out.data(), v.length);
  return out;
}
std::vector<uint64_t> hashes(const CxxColumn& c) { return hashes(c.view); }
}  // namespace

TEST(CoreRowHash, MixerValues) {
  // Key 0 mixes to 1, not 0. The last key is a 3-byte string packed with its length in the low 32
  // bits, and StringKeysFromSlotOrXxh3 expects the same hash for "abc".
  struct Case {
    uint64_t key, hash;
  } cases[] = {
      {0, 0x1},
      {1, 0x9E3779B9E17D05AFull},
      {UINT64_MAX, 0x61C88646E17D05AAull},
      {tolvek::ops::kNullRowKey, kNullHash},
      {0x0063626100000003ull, 0x957E7B21E8A10F61ull},  // "abc"
  };
  std::vector<uint64_t> in, out(5);
  for (const Case& c : cases) in.push_back(c.key);
  simd_hash_i64(in.data(), out.data(), in.size());
  // The batch mixer and the scalar mix_hash must agree on each case.
  for (size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(out[i], cases[i].hash) << i;
    EXPECT_EQ(mix_hash(cases[i].key), cases[i].hash);
  }
  // In place, and null pointers or n = 0 do nothing.
  simd_hash_i64(in.data(), in.data(), in.size());
  // Mixing in place must give exactly the out-of-place results.
  EXPECT_EQ(in, out);
  simd_hash_i64(nullptr, out.data(), 5);
  simd_hash_i64(in.data(), nullptr, 5);
  EXPECT_EQ(in, out);

  // Long runs (the vector path and its scalar tail) agree with the formula.
  std::vector<uint64_t> keys(1027), mixed(1027), expect(1027);
  // The i << 61 term varies the top bits as well. 1027 is not a multiple of 2, 4 or 8, so whole
  // vector lanes leave a scalar tail.
  for (size_t i = 0; i < keys.size(); ++i) {
    keys[i] = (i * 0x0123456789ABCDEFull) ^ (i << 61);
    expect[i] = mix_hash(keys[i]);
  }
  simd_hash_i64(keys.data(), mixed.data(), keys.size());
  EXPECT_EQ(mixed, expect);
  std::vector<uint64_t> acc2 = keys;
  simd_mix_hash(acc2.data(), mixed.data(), acc2.size());
  // simd_mix_hash folds other into acc as acc[i] = mix_hash(acc[i] ^ other[i]).
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(acc2[i], mix_hash(keys[i] ^ mixed[i])) << i;

  std::vector<uint64_t> acc = {1, 2}, other = {3, 2};
  simd_mix_hash(acc.data(), other.data(), 2);
  EXPECT_EQ(acc[0], mix_hash(1 ^ 3));
  // Equal inputs cancel: 2 ^ 2 = 0, and mix_hash(0) is 1.
  EXPECT_EQ(acc[1], 0x1u);
  // A null other leaves acc untouched, so acc[1] stays 1.
  simd_mix_hash(acc.data(), nullptr, 2);
  EXPECT_EQ(acc[1], 0x1u);
}

TEST(CoreRowHash, KeysOfEachTypeWorkedByHand) {
  // Each signed type holding -1 sign-extends to all ones, as UINT64_MAX already is, so all of them
  // share mix_hash(UINT64_MAX). The narrower unsigned types zero-extend instead, so 255 keys as
  // 255.
  const uint64_t minus_one = mix_hash(UINT64_MAX);
  EXPECT_EQ(hashes(dense<int8_t>(INT8, {-1}))[0], minus_one);
  EXPECT_EQ(hashes(dense<int16_t>(INT16, {-1}))[0], minus_one);
  EXPECT_EQ(hashes(dense<int32_t>(INT32_ALIAS_41, {-1}))[0], minus_one);
  EXPECT_EQ(hashes(dense<int64_t>(INT64, {-1}))[0], minus_one);
  EXPECT_EQ(hashes(dense<int64_t>(INT64_ALIAS_5, {-1}))[0], minus_one);
  EXPECT_EQ(hashes(dense<Int128Value>(DECIMAL128, {int128_from(-1)}))[0], minus_one);
  EXPECT_EQ(hashes(dense<uint8_t>(UINT8, {255}))[0], mix_hash(255));
  EXPECT_EQ(hashes(dense<uint16_t>(UINT16, {65535}))[0], mix_hash(65535));
  EXPECT_EQ(hashes(dense<uint32_t>(UINT32, {0xFFFFFFFFu}))[0], mix_hash(0xFFFFFFFFull));
  EXPECT_EQ(hashes(dense<uint64_t>(UINT64, {UINT64_MAX}))[0], minus_one);

  // Decimal: values that fit in an int64 key as the int64; others mix hi in.
  auto dec = hashes(dense<Int128Value>(
      DECIMAL128, {{0, 1}, int128_from(INT64_MIN), {0x8000000000000000ull, 0}, {5, UINT64_MAX}}));
  // {0, 1} is lo 0 and hi 1, which does not fit an int64, so the key is 0 ^ (1 *
  // 0x9E3779B97F4A7C15).
  EXPECT_EQ(dec[0], mix_hash(0x9E3779B97F4A7C15ull));
  EXPECT_EQ(dec[1], mix_hash(0x8000000000000000ull));
  // {0x8000000000000000, 0} is 2^63, just past INT64_MAX. Its key is lo ^ (0 * constant) = lo, the
  // same key as INT64_MIN in dec[1].
  EXPECT_EQ(dec[2], mix_hash(0x8000000000000000ull ^ 0));
  EXPECT_EQ(dec[3], mix_hash(5 ^ (UINT64_MAX * 0x9E3779B97F4A7C15ull)));

  // Floats hash their bit patterns: -0.0 and +0.0 differ, as do NaN payloads.
  const float nanf = std::numeric_limits<float>::quiet_NaN();
  // A float keys as its 32-bit pattern zero-extended, so +0.0 gives key 0 and hash 1. -nanf
  // differs from nanf only in the sign bit.
  auto f32 = hashes(dense<float>(FLOAT32, {0.0f, -0.0f, 1.5f, nanf, -nanf}));
  EXPECT_EQ(f32[0], 0x1u);
  EXPECT_EQ(f32[1], mix_hash(0x80000000ull));
  EXPECT_EQ(f32[2], mix_hash(0x3FC00000ull));
  EXPECT_EQ(f32[3], mix_hash(0x7FC00000ull));
  EXPECT_EQ(f32[4], mix_hash(0xFFC00000ull));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto f64 = hashes(dense<double>(FLOAT64, {-0.0, 1.0, nan}));
  EXPECT_EQ(f64[0], mix_hash(0x8000000000000000ull));
  EXPECT_EQ(f64[1], mix_hash(0x3FF0000000000000ull));
  EXPECT_EQ(f64[2], mix_hash(0x7FF8000000000000ull));

  auto b = hashes(bools({true, false}));
  EXPECT_EQ(b[0], mix_hash(1));
  EXPECT_EQ(b[1], mix_hash(0));

  // Interval: micros + months x 2592000000000, wrapping.
  auto iv = hashes(dense<IntervalValue>(INTERVAL, {{1, 5}, {-1, 0}, {INT64_MAX, INT64_MAX}}));
  // The first field is months and the second micros: 1 * 2592000000000 + 5.
  EXPECT_EQ(iv[0], mix_hash(2592000000005ull));
  EXPECT_EQ(iv[1], mix_hash(static_cast<uint64_t>(-2592000000000ll)));
  // INT64_MAX on both sides overflows, and the key is the unsigned wrapped sum.
  EXPECT_EQ(iv[2], mix_hash(uint64_t{INT64_MAX} + uint64_t{INT64_MAX} * 2592000000000ull));

  UuidValue u{};
  for (int i = 0; i < 16; ++i) u[i] = static_cast<uint8_t>(i + 1);
  // lo and hi are the first and last 8 bytes read little-endian, combined as lo ^ hi * constant,
  // the same rule as a decimal that does not fit an int64.
  const uint64_t lo = 0x0807060504030201ull, hi = 0x100F0E0D0C0B0A09ull;
  EXPECT_EQ(hashes(dense<UuidValue>(UUID, {u}))[0], mix_hash(lo ^ (hi * 0x9E3779B97F4A7C15ull)));
}

// The 12-byte string is packed into two words and mixed, while the 13-byte one is hashed with XXH3
// and then mixed; that is where the switch between the two paths lies. Every string-family type
// must give the same results.
TEST(CoreRowHash, StringKeysFromSlotOrXxh3) {
  const std::string twelve = "abcdefghijkl";
  const std::string thirteen = "abcdefghijklm";
  for (uint32_t type : {VARCHAR, STRING_ALIAS_63, VARBINARY, STRING_ALIAS_65}) {
    auto h = hashes(strings(type, {"abc", "", twelve, thirteen, std::nullopt}));
    EXPECT_EQ(h[0], 0x957E7B21E8A10F61ull) << type;
    // The empty string hashes to 1, as key 0 does.
    EXPECT_EQ(h[1], 0x1u);
    // 12 bytes: w0 = length | "abcd" << 32, w1 = "efghijkl".
    const uint64_t w0 = 12 | (uint64_t{0x64636261} << 32);
    const uint64_t w1 = 0x6C6B6A6968676665ull;
    EXPECT_EQ(h[2], mix_hash(w0 + w1 * 0x9E3779B97F4A7C15ull));
    EXPECT_EQ(h[3], mix_hash(XXH3_64bits(thirteen.data(), thirteen.size())));
    // A null entry gets kNullHash instead of a packed key.
    EXPECT_EQ(h[4], kNullHash);
  }
}

TEST(CoreRowHash, NullRowsHashTheNullKeyForEveryType) {
  // In every column row 0 is null and row 1 is a valid 7. The VARBINARY column marks row 0 null
  // with std::nullopt instead of a bitmap.
  const std::vector<bool> valid = {false, true};
  std::vector<CxxColumn> cols = {
      dense<int8_t>(INT8, {7, 7}, valid),           dense<int16_t>(INT16, {7, 7}, valid),
      dense<int32_t>(INT32, {7, 7}, valid),         dense<int32_t>(INT32_ALIAS_30, {7, 7}, valid),
      dense<int64_t>(INT64_ALIAS_42, {7, 7}, valid), dense<uint8_t>(UINT8, {7, 7}, valid),
      dense<uint16_t>(UINT16, {7, 7}, valid),       dense<uint32_t>(UINT32, {7, 7}, valid),
      dense<uint64_t>(UINT64, {7, 7}, valid),       dense<float>(FLOAT32, {7, 7}, valid),
      dense<double>(FLOAT64, {7, 7}, valid),        bools({true, true}, valid),
      dense<IntervalValue>(INTERVAL, {{7, 7}, {7, 7}}, valid),
      dense<Int128Value>(DECIMAL128, {{7, 7}, {7, 7}}, valid),
      dense<UuidValue>(UUID, {UuidValue{7}, UuidValue{7}}, valid),
      strings(VARBINARY, {std::nullopt, "a string longer than twelve"}),
  };
  for (const CxxColumn& c : cols) {
    auto h = hashes(c);
    EXPECT_EQ(h[0], kNullHash) << c.view.type;
    // The valid row must not land on the null hash in any type.
    EXPECT_NE(h[1], kNullHash) << c.view.type;
  }
}

namespace {
// One column of a type in three shapes over the same rows: row i has value
// dict[codes[i]] and validity valid[i].
struct Shapes {
  const char* name;
  std::function<CxxColumn(const std::vector<uint32_t>& codes, const std::vector<bool>& valid)> dense, dict;
  std::function<CxxColumn(uint32_t length, const std::vector<bool>& valid)> constant;
};

// Builds the three shapes of a fixed-width type from a three-entry dictionary. Dense copies
// dict[c] for each row, dict passes the codes to the dictionary builder, and constant repeats
// dict[0].
template <class T>
Shapes fixed(const char* name, uint32_t type, std::vector<T> dict) {
  return Shapes{
      name,
      [=](const std::vector<uint32_t>& codes, const std::vector<bool>& valid) {
        std::vector<T> rows;
        for (uint32_t c : codes) rows.push_back(dict[c]);
        return builders::dense<T>(type, rows, valid);
      },
      [=](const std::vector<uint32_t>& codes, const std::vector<bool>& valid) {
        return builders::dictionary<T>(type, dict, codes, valid);
      },
      [=](uint32_t length, const std::vector<bool>& valid) {
        return builders::constant<T>(type, dict[0], length, valid);
      }};
}

// Like fixed, but for strings. The dense shape writes std::nullopt wherever valid marks a row
// null, since strings() takes nulls that way; an empty valid leaves every row valid.
Shapes text(const char* name, uint32_t type, std::vector<std::string> dict) {
  return Shapes{
      name,
      [=](const std::vector<uint32_t>& codes, const std::vector<bool>& valid) {
        std::vector<std::optional<std::string>> rows;
        for (size_t i = 0; i < codes.size(); ++i) {
          if (valid.empty() || valid[i]) {
            rows.push_back(dict[codes[i]]);
          } else {
            rows.push_back(std::nullopt);
          }
        }
        return builders::strings(type, rows);
      },
      [=](const std::vector<uint32_t>& codes, const std::vector<bool>& valid) {
        return builders::strings_dictionary(type, dict, codes, valid);
      },
      [=](uint32_t length, const std::vector<bool>& valid) {
        return builders::strings_constant(type, dict[0], length, valid);
      }};
}

// The dictionary {false, true, false} makes codes 0 and 2 false and code 1 true, which matches the
// dense shape's c == 1. The constant shape is a one-entry dictionary with every code 0.
Shapes boolean() {
  return Shapes{
      "bool",
      [](const std::vector<uint32_t>& codes, const std::vector<bool>& valid) {
        std::vector<bool> rows;
        for (uint32_t c : codes) rows.push_back(c == 1);
        return builders::bools(rows, valid);
      },
      [](const std::vector<uint32_t>& codes, const std::vector<bool>& valid) {
        return builders::bools_dictionary({false, true, false}, codes, valid);
      },
      [](uint32_t length, const std::vector<bool>& valid) {
        return builders::bools_dictionary({false}, std::vector<uint32_t>(length, 0), valid);
      }};
}
}  // namespace

TEST(CoreRowHash, SameHashWhateverTheShape) {
  std::vector<Shapes> all = {
      fixed<int8_t>("int8", INT8, {-3, 100, -128}),
      fixed<int16_t>("int16", INT16, {-3, 30000, 5}),
      fixed<int32_t>("int32", INT32, {-3, 1 << 30, 5}),
      fixed<int32_t>("int32_30", INT32_ALIAS_30, {-3, 9, 5}),
      fixed<int64_t>("int64", INT64, {-3, INT64_MAX, 5}),
      fixed<int64_t>("int64_40", INT64_ALIAS_40, {-3, INT64_MIN, 5}),
      fixed<uint8_t>("uint8", UINT8, {3, 255, 5}),
      fixed<uint16_t>("uint16", UINT16, {3, 65535, 5}),
      fixed<uint32_t>("uint32", UINT32, {3, 0xFFFFFFFFu, 5}),
      fixed<uint64_t>("uint64", UINT64, {3, UINT64_MAX, 5}),
      fixed<float>("float32", FLOAT32, {-0.0f, std::nanf(""), 2.5f}),
      fixed<double>("float64", FLOAT64, {-0.0, std::nan(""), 2.5}),
      fixed<IntervalValue>("interval", INTERVAL, {{1, 2}, {-3, 4}, {0, 0}}),
      fixed<Int128Value>("decimal", DECIMAL128, {{1, 2}, int128_from(-7), {0, 0}}),
      fixed<UuidValue>("uuid", UUID, {UuidValue{1, 2}, UuidValue{3}, UuidValue{}}),
      text("varchar", VARCHAR, {"short", "a string well past twelve bytes", ""}),
      text("varbinary", VARBINARY, {"exactly12byt", "thirteen byte", "x"}),
      boolean(),
  };
  // 2500 rows: spans three blocks of 1024.
  std::vector<uint32_t> codes;
  std::vector<bool> valid;
  // Codes cycle 0, 1, 2, since (i * 7) % 3 gives 0, 1, 2, 0 for i = 0 to 3. Rows 2, 7, 12 and so
  // on are null, so nulls fall in all three blocks.
  for (uint32_t i = 0; i < 2500; ++i) {
    codes.push_back((i * 7) % 3);
    valid.push_back(i % 5 != 2);
  }
  for (const Shapes& s : all) {
    // Each shape runs once without a bitmap and once with one.
    for (const std::vector<bool>& validity : {std::vector<bool>{}, valid}) {
      auto expect = hashes(s.dense(codes, validity));
      EXPECT_EQ(hashes(s.dict(codes, validity)), expect) << s.name;
      // Every dense row hashes as its own single-row column would.
      for (uint32_t i : {0u, 1u, 2u, 1023u, 1024u, 2499u}) {
        std::vector<bool> one;
        if (!validity.empty()) one.push_back(validity[i]);
        EXPECT_EQ(hashes(s.dense({codes[i]}, one))[0], expect[i]) << s.name << " row " << i;
      }
    }
    // A constant column: every row equal, nulls where the bitmap says.
    auto k = hashes(s.constant(5, {true, false, true, true, false}));
    // The expected non-null hash is that of dict[0] as a single-row dense column.
    auto one = hashes(s.dense({0}, {}));
    EXPECT_EQ(k, (std::vector<uint64_t>{one[0], kNullHash, one[0], one[0], kNullHash})) << s.name;
  }
}

TEST(CoreRowHash, OnlyTheFirstNRowsAreWritten) {
  auto c = dense<int64_t>(INT64, {1, 2, 3});
  std::vector<uint64_t> out(3, 42);
  // n = 2 writes rows 0 and 1 only, so out[2] keeps its 42.
  tolvek_hash(c.view, out.data(), 2);
  EXPECT_EQ(out[1], mix_hash(2));
  EXPECT_EQ(out[2], 42u);
  tolvek_hash(c.view, out.data(), 0);
  // n = 0 wrote nothing, so out[0] still holds row 0's hash from the first call.
  EXPECT_EQ(out[0], mix_hash(1));
}

TEST(CoreRowHash, StringDictionaryWithoutMemoryForItsKeysGivesTheSameHashes) {
  std::vector<uint32_t> codes;
  // Forty rows cycle through a long string, a short one and an empty one.
  for (uint32_t i = 0; i < 40; ++i) codes.push_back(i % 3);
  auto col = strings_dictionary(VARCHAR, {"a string well past twelve bytes", "tiny", ""}, codes);
  auto expect = hashes(col);
  // Between the two set_alloc_failure calls allocation is made to fail, yet hash_string called
  // directly must still match the hashes computed normally.
  tolvek_testing_set_alloc_failure(0);
  std::vector<uint64_t> got(codes.size());
  tolvek::ops::hash_string(col.view, got.data(), static_cast<uint32_t>(got.size()));
  // Reset before the check, so that a failing EXPECT does not leave later tests failing their
  // allocations.
  tolvek_testing_set_alloc_failure(-1);
  EXPECT_EQ(got, expect);
}

TEST(CoreRowHash, UnsupportedTypesThrow) {
  // These ids are outside kHashed, among them 109, whose row the table test shows to be null. Each
  // must throw std::invalid_argument even when n is 0.
  for (uint32_t type : {0u, 80u, 101u, 102u, 109u, 500u}) {
    TolvekVector v;
    v.type = type;
    uint64_t out = 0;
    EXPECT_THROW(tolvek_hash(v, &out, 0), std::invalid_argument) << type;
  }
}
