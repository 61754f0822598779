/*
 * Tests the bloom filter writer and its readers. bloom_build hashes each distinct stored value of
 * a string column into a filter made of an 8-byte header and 32-byte blocks. The header's first
 * 32-bit word is the block count and its second is reserved. bloom_probe and bloom_may_contain
 * test one value against those bytes. The cases check how the false-positive rate maps to bits per
 * key and how that sets the block count, one filter laid out byte for byte, that no stored value
 * is ever missed, which columns get no filter, and the exact Malformed messages for filters that
 * cannot be probed.
 */
#include "vinlo/src/write/bloom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "testing/column_builders.h"
#include "vinlo/src/common/read_records.h"

namespace vinlo {
namespace {

// Copies four bytes into a uint32_t with memcpy, so the offset need not be aligned. The word is
// read in host byte order, the same order the expected words are written in further down.
uint32_t word_at(const std::vector<uint8_t>& f, size_t offset) {
  uint32_t w;
  std::memcpy(&w, f.data() + offset, 4);
  return w;
}

// A refused build fails the test without stopping it and returns the still-empty vector, because
// bloom_build leaves its output alone when it refuses.
std::vector<uint8_t> build(const CxxColumn& c, double fpp) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(bloom_build(c.view, fpp, &out));
  return out;
}

// On an error status the message is reported. present stays false, since a failed probe does not
// write its output, so the caller sees "absent".
bool probe(const std::vector<uint8_t>& filter, const std::string& value) {
  bool present = false;
  Status st = bloom_probe(filter.data(), filter.size(),
                          reinterpret_cast<const uint8_t*>(value.data()),
                          static_cast<uint32_t>(value.size()), &present);
  EXPECT_TRUE(st.ok()) << st.message;
  return present;
}

// Every row is non-null and distinct. For example, n = 3 gives value-0, value-1 and value-2, so
// the key count equals n.
CxxColumn distinct_strings(uint32_t n, const std::string& stem = "value-") {
  std::vector<std::optional<std::string>> rows;
  for (uint32_t i = 0; i < n; ++i) rows.push_back(stem + std::to_string(i));
  return builders::strings(VARCHAR, rows);
}

TEST(Bloom, BitsPerKeyCurve) {
  struct Case {
    double fpp;
    double bits;
  };
  // Rates at or below 0.001 all give 17.4, and rates of 0.25 and above all give 4.5. 0.03 lies
  // between the 0.02 and 0.05 points. 8.2477 is what interpolating linearly in ln(fpp) gives:
  // ln(1.5)/ln(2.5) ≈ 0.4425 of the way from 9.0 to 7.3.
  const Case cases[] = {{0.0005, 17.4}, {0.001, 17.4}, {0.005, 12.9}, {0.01, 10.7},
                        {0.02, 9.0},    {0.05, 7.3},   {0.1, 6.1},    {0.25, 4.5},
                        {0.9, 4.5},     {0.03, 8.2477}};
  for (const Case& c : cases) EXPECT_NEAR(bits_per_key_for(c.fpp), c.bits, 5e-5) << c.fpp;
}

// Blocks = ceil(distinct × bits per key / 256). For 1000 keys at 0.01: 1000 × 10.7 / 256 = 41.8,
// so 42 blocks. For 5000 at 0.05: 36500 / 256 = 142.6, so 143. The rates 0.0, 1.0, -1.0 and NaN
// size the filter like 0.05. At the 17.4 floor, 35 keys would need 3 blocks, not 1.
TEST(Bloom, BlockCountFollowsDistinctValuesAndRate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    uint32_t distinct;
    double fpp;
    uint32_t blocks;
  };
  // 0.05 gives 7.3 bits per key: 35 keys fit one 256-bit block, 36 do not.
  const Case cases[] = {{35, 0.05, 1}, {36, 0.05, 2}, {35, 0.0, 1}, {36, 0.0, 2},
                        {36, 1.0, 2},  {36, -1.0, 2}, {36, nan, 2}, {35, nan, 1},
                        {1000, 0.01, 42}, {5000, 0.05, 143}};
  for (const Case& c : cases) {
    std::vector<uint8_t> f = build(distinct_strings(c.distinct), c.fpp);
    ASSERT_GE(f.size(), 8u);
    EXPECT_EQ(word_at(f, 0), c.blocks) << c.distinct << " at " << c.fpp;
    EXPECT_EQ(word_at(f, 4), 0u);
    // 8 header bytes plus 32 bytes (256 bits) for each block, with nothing after them.
    EXPECT_EQ(f.size(), 8 + 32 * size_t{c.blocks});
  }
  // Sized by distinct values, not rows: 10,000 rows of one value need one block.
  std::vector<std::optional<std::string>> same(10000, std::string("apple"));
  // One distinct value fits one block: 8 + 32 = 40 bytes.
  EXPECT_EQ(build(builders::strings(VARCHAR, same), 0.01).size(), 40u);

  // A short string is its bytes, not its slot's stray bytes past its end:
  // 3,000 values written twice, the second time with other stray bytes, are
  // 3,000 keys.
  std::vector<std::optional<std::string>> twice;
  for (int copy = 0; copy < 2; ++copy) {
    for (int i = 0; i < 3000; ++i) twice.push_back("v" + std::to_string(i));
  }
  CxxColumn padded = builders::strings(VARCHAR, twice);
  // Reaches into the column's string buffer and rewrites the unused inline tail of each slot from
  // the second copy on. If stray bytes were hashed, the keys would double to 6000 and give
  // ceil(43800 / 256) = 172 blocks instead of 86.
  auto* sb = static_cast<TolvekStringBuffer*>(const_cast<void*>(padded.view.data));
  for (uint64_t j = 3000; j < sb->slot_count; ++j) {
    TolvekStringSlot& slot = sb->slots[j];
    for (uint32_t k = slot.length; k < kStringInlineMax; ++k) slot.inline_bytes[k] = 0xEE;
  }
  EXPECT_EQ(word_at(build(padded, 0.05), 0), 86u);  // ceil(3000 * 7.3 / 256)
}

TEST(Bloom, OneValueFilterWorkedOutByHand) {
  uint64_t h = 0;
  ASSERT_TRUE(bloom_hash_value(reinterpret_cast<const uint8_t*>("apple"), 5, &h));
  // Only the low 32 bits of this hash, 0x5c94729f, feed the per-word bit choice given below.
  ASSERT_EQ(h, 0x5889a1c15c94729fu);  // XXH64, seed 0
  // One block; word i gets bit ((0x5c94729f * salt[i]) mod 2^32) >> 27.
  const uint32_t words[8] = {0x4,     0x20000000, 0x4000000,  0x10000,
                             0x20000, 0x80,       0x80000000, 0x400};
  // Forty bytes: the header sets only its lowest byte, to one block, and leaves the reserved word
  // zero. After it come the eight expected 32-bit words.
  std::vector<uint8_t> want(40, 0);
  want[0] = 1;
  std::memcpy(want.data() + 8, words, sizeof words);
  // 10,000 rows of one constant are one key, so the filter matches the hand-built one exactly.
  EXPECT_EQ(build(builders::strings_constant(VARBINARY, "apple", 10000), 0.05), want);
  // A value that only null rows reference is stored, so it is in the filter.
  EXPECT_EQ(build(builders::strings_constant(VARCHAR, "apple", 3, {false, false, false}), 0.05),
            want);
}

TEST(Bloom, NoFalseNegatives) {
  std::vector<std::optional<std::string>> rows;
  // Lengths 0 to 100, including 12 and 13, the boundary the generated keys below also straddle.
  // Each length is repeated with five letters, so equal-length keys differ only in content.
  for (size_t len : {0, 1, 4, 8, 11, 12, 13, 14, 31, 100}) {
    for (char c = 'a'; c <= 'e'; ++c) rows.push_back(std::string(len, c));
  }
  for (uint32_t i = 0; i < 3000; ++i) {
    rows.push_back("k" + std::to_string(i));                             // inline
    rows.push_back("a-longer-key-" + std::to_string(i));                 // arena
    // Left-pads with 'x' to exactly 12 bytes, for example i = 42 gives "xxxxxxxxxx42". The next
    // line pads with 'y' to 13.
    rows.push_back(std::string(12 - std::to_string(i).size(), 'x') + std::to_string(i));  // 12
    rows.push_back(std::string(13 - std::to_string(i).size(), 'y') + std::to_string(i));  // 13
  }
  // Four string type codes. Each must build a filter in which every inserted row probes present.
  for (uint32_t type : {VARCHAR, STRING_ALIAS_63, VARBINARY, STRING_ALIAS_65}) {
    std::vector<uint8_t> f = build(builders::strings(type, rows), 0.01);
    for (const auto& r : rows) ASSERT_TRUE(probe(f, *r)) << type << " '" << *r << "'";
  }

  // And the filter does rule values out: near the target rate for non-members.
  std::vector<uint8_t> f = build(builders::strings(VARCHAR, rows), 0.01);
  int hits = 0;
  for (uint32_t i = 0; i < 20000; ++i) hits += probe(f, "absent-" + std::to_string(i));
  // 20,000 values never inserted may hit at most 600 times, three times the 1% target rate.
  EXPECT_LT(hits, 20000 * 0.03);

  // Null pointer with length 0 is the empty value.
  bool present = false;
  // The rows include the length-0 string, so a null pointer with length 0 must probe as present
  // rather than be refused.
  ASSERT_TRUE(bloom_probe(f.data(), f.size(), nullptr, 0, &present).ok());
  EXPECT_TRUE(present);
}

TEST(Bloom, ColumnsWithoutAFilter) {
  CxxColumn numeric = builders::dense<int64_t>(INT64, {1, 2});
  CxxColumn empty = builders::strings(VARCHAR, {});
  CxxColumn elided = builders::strings(VARCHAR, {"x", "a string longer than twelve"});
  builders::elide_payloads(elided);
  CxxColumn no_arena = builders::strings(VARCHAR, {"a string longer than twelve"});
  // Clears the arena pointer, so the one long value's bytes cannot be reached and the build must
  // refuse.
  const_cast<TolvekStringBuffer*>(static_cast<const TolvekStringBuffer*>(no_arena.view.data))
      ->arena = nullptr;
  struct Case {
    const char* what;
    TolvekVector v;
  };
  // The last case is a hand-made VARCHAR vector of one row whose data pointer is null.
  const Case cases[] = {
      {"numeric", numeric.view},
      {"empty", empty.view},
      {"elided payloads", elided.view},
      {"long string bytes absent", no_arena.view},
      {"null string data", TolvekVector{nullptr, nullptr, 1, 0, nullptr, VARCHAR, 0}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out = {1, 2, 3};
    // Each refusal returns false and leaves the output exactly as it was, here {1, 2, 3}, so the
    // caller can tell "no filter" apart from a filter.
    EXPECT_FALSE(bloom_build(c.v, 0.05, &out)) << c.what;
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3})) << c.what;
  }
}

TEST(Bloom, ProbeRefusesMalformedFilters) {
  std::vector<uint8_t> one_block = build(distinct_strings(3), 0.05);
  ASSERT_EQ(one_block.size(), 40u);
  std::vector<uint8_t> claims_two = one_block;
  // The header claims 2 blocks while 32 bytes of bitset follow, so length and block count
  // disagree.
  claims_two[0] = 2;
  std::vector<uint8_t> zero_blocks = one_block;
  zero_blocks[0] = 0;
  // Seven bytes cannot hold the 8-byte header.
  std::vector<uint8_t> seven(7, 0xFF);
  const uint8_t value[] = {'v'};
  struct Case {
    const std::vector<uint8_t>* filter;
    const uint8_t* value;
    uint32_t value_length;
    const char* message;
  };
  const Case cases[] = {
      {&seven, value, 1, "bloom filter is too small to hold its header"},
      {&zero_blocks, value, 1, "bloom filter declares zero blocks, so it has no bitset to probe"},
      {&claims_two, value, 1, "bloom filter length disagrees with its declared block count"},
      {&one_block, nullptr, 3, "bloom probe: value bytes are null"},
  };
  for (const Case& c : cases) {
    // Preset to true, so the check below proves a refused probe leaves the output untouched.
    bool present = true;
    Status st = bloom_probe(c.filter->data(), c.filter->size(), c.value, c.value_length, &present);
    EXPECT_EQ(st.code, Code::Malformed) << c.message;
    EXPECT_EQ(st.message, c.message);
    EXPECT_TRUE(present) << "out untouched: " << c.message;
  }

  // The reserved word is ignored on read.
  std::vector<uint8_t> reserved = one_block;
  // Byte 5 lies in the reserved word, bytes 4 to 7. The probe must still succeed and still find a
  // stored value.
  reserved[5] = 0x7F;
  EXPECT_TRUE(probe(reserved, "value-1"));
}

TEST(Bloom, MayContain) {
  // A default ColumnMetadata has an empty bloom vector, which means no filter, so nothing can be
  // ruled out.
  ColumnMetadata meta;
  bool present = false;
  ASSERT_TRUE(bloom_may_contain(meta, reinterpret_cast<const uint8_t*>("q"), 1, &present).ok());
  EXPECT_TRUE(present);  // no filter: nothing ruled out

  meta.bloom = build(distinct_strings(50), 0.01);
  ASSERT_TRUE(
      bloom_may_contain(meta, reinterpret_cast<const uint8_t*>("value-7"), 7, &present).ok());
  EXPECT_TRUE(present);

  // A null output pointer is refused before the filter or the value is looked at.
  Status st = bloom_may_contain(meta, nullptr, 0, nullptr);
  EXPECT_EQ(st.code, Code::Malformed);
  EXPECT_EQ(st.message, "bloom_may_contain: null output");

  // Twelve bytes keep the header's one-block claim but leave only 4 bitset bytes. The probe's
  // length error passes through unchanged.
  meta.bloom.resize(12);
  st = bloom_may_contain(meta, reinterpret_cast<const uint8_t*>("q"), 1, &present);
  EXPECT_EQ(st.message, "bloom filter length disagrees with its declared block count");
}

}  // namespace
}  // namespace vinlo
