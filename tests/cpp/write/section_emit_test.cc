/*
 * Tests of section emission: each emit_ function encodes its input, stages the stored bytes for a
 * node and appends one SectionEntry to that node's accumulator. The Emission fixture wires a Stage
 * and a NodeAccum into a WriteContext for node 3. It then reads each entry's bytes back from the
 * stage, verifies their xxh3 checksum and undoes any codec so they can be compared with the input.
 * The cases fix when compression is applied and kept, which encoding selection, fixed data and
 * slot lanes choose, and that a failed staging write records no entry.
 */
#include "vinlo/src/write/section_emit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testing/column_builders.h"
#include "vinlo/src/common/bitpack.h"
#include "vinlo/src/common/checksum.h"
#include "vinlo/src/common/codecs.h"
#include "vinlo/src/write/column_encoder.h"

namespace vinlo {
namespace {

// Each test shares one stage and one accumulator, so tests that loop over cases clear
// accum_.sections before each emission.
class Emission : public ::testing::Test {
 protected:
  // Node 3 is also the node stored() reads from, so copy_to reads back what the emissions staged.
  WriteContext context(uint8_t codec, int32_t level = 0) {
    WriteContext ctx;
    ctx.stage = &stage_;
    ctx.node = 3;
    ctx.accum = &accum_;
    ctx.codec = codec;
    ctx.zstd_level = level;
    return ctx;
  }
  // The stored bytes of an entry, read back from the stage.
  std::vector<uint8_t> stored(const SectionEntry& e, bool index = false) {
    std::vector<uint8_t> out;
    Sink sink;
    sink.open_memory(&out);
    // copy_to takes e.stored_bytes starting at e.offset from node 3's data or index area, and the
    // checksum is checked over those stored bytes, that is after compression.
    EXPECT_TRUE(stage_.copy_to(3, index, e.offset, e.stored_bytes, sink).ok());
    EXPECT_EQ(checksum_xxh3_64(out.data(), out.size()), e.checksum);
    return out;
  }
  // The encoded bytes of an entry, its codec undone.
  std::vector<uint8_t> encoded(const SectionEntry& e, bool index = false) {
    std::vector<uint8_t> raw = stored(e, index);
    // An uncompressed entry's stored bytes are already the encoded form; otherwise encoded_bytes
    // gives the decompressed size, and any codec other than ZSTD is decoded as LZ4.
    if (e.codec == CODEC_NONE) return raw;
    std::vector<uint8_t> out(e.encoded_bytes);
    Status s = e.codec == CODEC_ZSTD
                   ? zstd_decode(raw.data(), raw.size(), e.encoded_bytes, out.data())
                   : lz4_decode(raw.data(), raw.size(), e.encoded_bytes, out.data());
    EXPECT_TRUE(s.ok()) << s.message;
    return out;
  }
  Stage stage_;
  NodeAccum accum_;
};

std::vector<uint8_t> random_bytes(std::size_t n, int bits, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  // Masking each draw to its low `bits` bits limits the entropy per byte, which sets how well the
  // bytes compress; the fixed seed makes each run the same.
  for (uint8_t& b : v) b = static_cast<uint8_t>(rng() & ((1u << bits) - 1));
  return v;
}

TEST_F(Emission, CompressesFrom10240BytesAndNeverABloomFilter) {
  struct Case {
    uint8_t codec;
    uint16_t kind;
    std::size_t n;
    bool compressed;
  };
  // Sizes 10239 and 10240 bracket the compression threshold for both codecs. Bloom sections stay
  // raw even at 100000 bytes, a zone map at the threshold is compressed, and CODEC_NONE never
  // compresses. All bytes are 0x5A, so every compressed case shrinks.
  const Case cases[] = {
      {CODEC_ZSTD, kData, 10239, false},   {CODEC_ZSTD, kData, 10240, true},
      {CODEC_LZ4, kArena, 10239, false},   {CODEC_LZ4, kArena, 10240, true},
      {CODEC_ZSTD, kBloom, 100000, false}, {CODEC_LZ4, kBloom, 100000, false},
      {CODEC_ZSTD, kZoneMap, 10240, true}, {CODEC_NONE, kData, 100000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "codec " << int(c.codec) << " kind " << c.kind << " n "
                                    << c.n);
    accum_.sections.clear();
    const std::vector<uint8_t> bytes(c.n, 0x5A);
    const WriteContext ctx = context(c.codec, c.codec == CODEC_ZSTD ? 3 : 0);
    ASSERT_TRUE(emit_encoded(ctx, c.kind, PLAIN, bytes.data(), bytes.size()).ok());
    ASSERT_EQ(accum_.sections.size(), 1u);
    const SectionEntry& e = accum_.sections[0];
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.encoding, PLAIN);
    EXPECT_EQ(e.reserved, 0u);
    // When compression is not applied, the entry records CODEC_NONE rather than the requested
    // codec, and its stored size equals its encoded size.
    EXPECT_EQ(e.codec, c.compressed ? c.codec : uint8_t{CODEC_NONE});
    EXPECT_EQ(e.encoded_bytes, c.n);
    EXPECT_EQ(e.plain_bytes, c.n);
    if (c.compressed) {
      EXPECT_LT(e.stored_bytes, c.n);
    } else {
      EXPECT_EQ(e.stored_bytes, c.n);
    }
    EXPECT_EQ(encoded(e), bytes);
  }
}

TEST(CompressionKept, PlainKeepsAnySavingEncodedFormsNeedFifteenPercent) {
  struct Case {
    uint8_t encoding;
    uint64_t compressed, encoded;
    bool kept;
  };
  // PLAIN keeps any saving, so 19999 of 20000 bytes is kept. BITPACK and DELTA_BITPACK need the
  // compressed size to be at most 85% of the encoded size: 17000/20000 is exactly 85% and kept,
  // while 17001 is not.
  const Case cases[] = {
      {PLAIN, 19999, 20000, true},        {PLAIN, 20000, 20000, false},
      {BITPACK, 17000, 20000, true},      {BITPACK, 17001, 20000, false},
      {DELTA_BITPACK, 17000, 20000, true}, {DELTA_BITPACK, 17001, 20000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compression_kept(c.encoding, c.compressed, c.encoded), c.kept)
        << int(c.encoding) << " " << c.compressed << "/" << c.encoded;
  }
}

TEST_F(Emission, EncodedSectionsStayRawWhenCompressionSavesLessThanFifteenPercent) {
  // Seven random bits per byte compress to about 88%: enough for PLAIN, not
  // for an encoded form. Six bits compress to about 75%: enough for both.
  const std::vector<uint8_t> mild = random_bytes(20000, 7, 1), strong = random_bytes(20000, 6, 2);
  const WriteContext ctx = context(CODEC_ZSTD, 1);
  ASSERT_TRUE(emit_encoded(ctx, kData, PLAIN, mild.data(), mild.size()).ok());
  // The trailing 80000 is recorded as the section's plain size, separate from the 20000 encoded
  // bytes passed in.
  ASSERT_TRUE(emit_encoded(ctx, kSelection, BITPACK, mild.data(), mild.size(), 80000).ok());
  ASSERT_TRUE(emit_encoded(ctx, kSelection, BITPACK, strong.data(), strong.size(), 80000).ok());
  ASSERT_EQ(accum_.sections.size(), 3u);
  EXPECT_EQ(accum_.sections[0].codec, CODEC_ZSTD);
  // Under BITPACK the mild data fails the fifteen-percent rule, so it is stored raw at its full
  // 20000 bytes.
  EXPECT_EQ(accum_.sections[1].codec, CODEC_NONE);
  EXPECT_EQ(accum_.sections[1].stored_bytes, 20000u);
  EXPECT_EQ(accum_.sections[2].codec, CODEC_ZSTD);
  EXPECT_EQ(accum_.sections[2].plain_bytes, 80000u);
  EXPECT_EQ(encoded(accum_.sections[2]), strong);
}

TEST_F(Emission, SelectionAndFixedDataPickTheirEncodings) {
  const WriteContext ctx = context(CODEC_NONE);
  const std::vector<uint32_t> codes = {0, 2, 1, 2, 0, 1, 1, 2};
  // Eight 4-byte codes are 32 plain bytes; packed they take fewer, so BITPACK is chosen.
  ASSERT_TRUE(emit_selection(ctx, codes.data(), 8, 3).ok());
  const std::vector<uint32_t> two = {0, 0};
  ASSERT_TRUE(emit_selection(ctx, two.data(), 2, 1).ok());  // 8 bytes packed is not smaller

  const std::vector<int32_t> ascending = {10, 11, 12, 13};
  // The final argument marks the data as value-ordered; with it false, the same four integers stay
  // PLAIN.
  ASSERT_TRUE(emit_fixed_data(ctx, ascending.data(), 4, 4, INT32, true).ok());
  ASSERT_TRUE(emit_fixed_data(ctx, ascending.data(), 4, 4, INT32, false).ok());
  const std::vector<double> doubles = {1, 2, 3, 4};
  ASSERT_TRUE(emit_fixed_data(ctx, doubles.data(), 4, 8, FLOAT64, true).ok());

  ASSERT_EQ(accum_.sections.size(), 5u);
  const SectionEntry& packed = accum_.sections[0];
  EXPECT_EQ(packed.kind, kSelection);
  EXPECT_EQ(packed.encoding, BITPACK);
  EXPECT_EQ(packed.plain_bytes, 32u);
  std::vector<uint32_t> decoded(8);
  std::vector<uint8_t> bytes = stored(packed);
  ASSERT_TRUE(bitpack_decode_codes(bytes.data(), bytes.size(), 8, decoded.data()).ok());
  EXPECT_EQ(decoded, codes);

  EXPECT_EQ(accum_.sections[1].encoding, PLAIN);
  // The PLAIN fallback stores the two codes as 4-byte words, 2 * 4 = 8 bytes.
  EXPECT_EQ(accum_.sections[1].stored_bytes, 8u);

  const SectionEntry& delta = accum_.sections[2];
  EXPECT_EQ(delta.kind, kData);
  EXPECT_EQ(delta.encoding, DELTA_BITPACK);
  // Four ascending INT32 values are 16 plain bytes, and the delta form stores them in 13.
  EXPECT_EQ(delta.stored_bytes, 13u);
  EXPECT_EQ(delta.plain_bytes, 16u);
  EXPECT_EQ(accum_.sections[3].encoding, PLAIN);  // not value-ordered: never delta-coded
  EXPECT_EQ(accum_.sections[4].encoding, PLAIN);  // floats are never delta-coded
  EXPECT_EQ(accum_.sections[4].stored_bytes, 32u);
}

TEST_F(Emission, SlotLanesTakeTheirSmallestFormEarlierFormWinningTies) {
  struct Case {
    const char* name;
    std::vector<std::string> strings;
    uint8_t encodings[4];
    uint64_t stored[4];
  };
  // Each of the four lanes holds 4 bytes per string, so plain_bytes is 4 times the string count.
  // Three empty strings pack at width 0 into 8 bytes, below the 12 plain bytes. Two strings give 8
  // bytes both packed and plain, so PLAIN wins the tie.
  const Case cases[] = {
      {"three empty strings: width-0 bit-packing", {"", "", ""},
       {BITPACK, BITPACK, BITPACK, BITPACK}, {8, 8, 8, 8}},
      {"two empty strings: packing is not smaller", {"", ""},
       {PLAIN, PLAIN, PLAIN, PLAIN}, {8, 8, 8, 8}},
      // Lane 0 (all 1): delta 12 bytes ties bit-packing 8 + 4; delta comes first.
      {"32 one-byte strings", std::vector<std::string>(32, "a"),
       {DELTA_BITPACK, DELTA_BITPACK, BITPACK, BITPACK}, {12, 12, 8, 8}},
      {"no slots", {}, {PLAIN, PLAIN, PLAIN, PLAIN}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    accum_.sections.clear();
    CxxColumn col = builders::strings_dictionary(VARCHAR, c.strings, {});
    const auto* block = static_cast<const TolvekStringBuffer*>(col.view.data);
    ASSERT_TRUE(emit_slot_lanes(context(CODEC_NONE), block->slots, block->slot_count).ok());
    ASSERT_EQ(accum_.sections.size(), 4u);
    for (int w = 0; w < 4; ++w) {
      const SectionEntry& e = accum_.sections[w];
      EXPECT_EQ(e.kind, kSlotLane0 + w);
      EXPECT_EQ(e.encoding, c.encodings[w]) << "lane " << w;
      EXPECT_EQ(e.stored_bytes, c.stored[w]) << "lane " << w;
      EXPECT_EQ(e.plain_bytes, 4 * c.strings.size());
    }
  }
}

TEST_F(Emission, CompressedLaneFormsAreComparedByTheirStoredSize) {
  // Lane 0 of 5,000 strings of lengths 1..5 in a repeating cycle: bit-packed
  // it is 1,883 bytes, too small to compress, but the plain 20,000 bytes
  // compress far below that.
  std::vector<std::string> strings;
  for (int i = 0; i < 5000; ++i) strings.push_back(std::string(1 + i % 5, 'x'));
  CxxColumn col = builders::strings_dictionary(VARCHAR, strings, {});
  const auto* block = static_cast<const TolvekStringBuffer*>(col.view.data);
  ASSERT_TRUE(emit_slot_lanes(context(CODEC_ZSTD, 3), block->slots, block->slot_count).ok());
  const SectionEntry& lane0 = accum_.sections[0];
  EXPECT_EQ(lane0.encoding, PLAIN);
  EXPECT_EQ(lane0.codec, CODEC_ZSTD);
  // The zstd-compressed plain lane must come out below the 1883-byte bit-packed form, which shows
  // that forms are compared by stored size after compression.
  EXPECT_LT(lane0.stored_bytes, 1883u);
  std::vector<uint8_t> bytes = encoded(lane0);
  ASSERT_EQ(bytes.size(), 20000u);
  uint32_t word = 0;
  // The decoded plain lane holds one 32-bit word per string, so string 7's word starts at byte 4 *
  // 7.
  std::memcpy(&word, bytes.data() + 4 * 7, 4);
  EXPECT_EQ(word, 3u);  // string 7 has 1 + 7 % 5 bytes
}

TEST_F(Emission, StagingFailureRecordsNoEntry) {
  // With no open file the staged write fails; the error comes back as Malformed with the system
  // error text, and the accumulator must stay empty so that no entry points at bytes that were
  // never staged.
  stage_.file_mode = 1;  // a scratch stage whose file is not open
  const uint8_t bytes[4] = {1, 2, 3, 4};
  Status s = emit_encoded(context(CODEC_NONE), kData, PLAIN, bytes, 4);
  EXPECT_EQ(s.code, Code::Malformed);
  EXPECT_EQ(s.message, "write failed on '': Bad file descriptor");
  EXPECT_TRUE(accum_.sections.empty());
}

}  // namespace
}  // namespace vinlo
