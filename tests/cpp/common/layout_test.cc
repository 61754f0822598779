/*
 * Pins the byte layout of the on-disk records, field by field, by comparing `sizeof` and
 * `offsetof` against fixed numbers. It also checks the magic words, the little-endian placement of
 * the tail's off-alignment checksum, the section placement arithmetic and the checksum function's
 * reference output. Any change to a record's fields, order or packing makes one of these cases
 * fail. Each failure names the record or field involved.
 */
#include "vinlo/src/common/layout.h"

#include <gtest/gtest.h>

#include <cstring>

#include "vinlo/src/common/checksum.h"

namespace vinlo {
namespace {

// Each record size is fixed here, so growing or reordering a struct breaks this case before it
// changes what files hold.
TEST(LayoutTest, RecordSizes) {
  const struct {
    const char* name;
    size_t size;
    // The name is streamed into the failure message, so a mismatch says which record moved instead
    // of only printing two numbers.
    size_t expected;
  } cases[] = {
      {"FileHead", sizeof(FileHead), 16},
      {"FileTail", sizeof(FileTail), 24},
      {"DirectoryBlockHeader", sizeof(DirectoryBlockHeader), 16},
      {"ChunkRecord", sizeof(ChunkRecord), 64},
      {"SectionEntry", sizeof(SectionEntry), 48},
      {"ZoneMapHeader", sizeof(ZoneMapHeader), 8},
      {"ZoneMapEntry", sizeof(ZoneMapEntry), 16},
      {"FooterHeader", sizeof(FooterHeader), 64},
      {"RowGroupEntry", sizeof(RowGroupEntry), 16},
      {"SchemaEntry", sizeof(SchemaEntry), 20},
      {"ClusterSpecHeader", sizeof(ClusterSpecHeader), 4},
      {"SortKey", sizeof(SortKey), 8},
      {"ColumnSummary", sizeof(ColumnSummary), 64},
      {"BlockExtent", sizeof(BlockExtent), 16},
      {"SketchHeader", sizeof(SketchHeader), 8},
      {"StatisticsBlob", sizeof(StatisticsBlob), 4},
      {"ColumnStatistics", sizeof(ColumnStatistics), 56},
  };
  for (const auto& c : cases) EXPECT_EQ(c.size, c.expected) << c.name;
}

// Several expected offsets are not multiples of the field's natural alignment, such as
// FileTail.footer_checksum at 4 and SortKey.nulls_first at 5. These records must therefore be
// packed, with no padding added by the compiler.
TEST(LayoutTest, KeyFieldOffsets) {
  const struct {
    const char* name;
    size_t offset;
    size_t expected;
  } cases[] = {
      {"FileHead.version", offsetof(FileHead, version), 4},
      {"FileHead.checksum_algorithm", offsetof(FileHead, checksum_algorithm), 7},
      {"FileHead.reserved", offsetof(FileHead, reserved), 8},
      {"FileTail.footer_checksum", offsetof(FileTail, footer_checksum), 4},
      {"FileTail.version", offsetof(FileTail, version), 12},
      {"FileTail.endianness", offsetof(FileTail, endianness), 14},
      {"FileTail.reserved", offsetof(FileTail, reserved), 16},
      {"FileTail.magic", offsetof(FileTail, magic), 20},
      {"DirectoryBlockHeader.section_count", offsetof(DirectoryBlockHeader, section_count), 12},
      {"ChunkRecord.vector_flags", offsetof(ChunkRecord, vector_flags), 8},
      {"ChunkRecord.payloads_elided", offsetof(ChunkRecord, payloads_elided), 11},
      {"ChunkRecord.data_first", offsetof(ChunkRecord, data_first), 12},
      {"ChunkRecord.index_count", offsetof(ChunkRecord, index_count), 24},
      {"ChunkRecord.reserved", offsetof(ChunkRecord, reserved), 28},
      {"ChunkRecord.slot_count", offsetof(ChunkRecord, slot_count), 32},
      {"ChunkRecord.arena_capacity", offsetof(ChunkRecord, arena_capacity), 48},
      {"ChunkRecord.reserved2", offsetof(ChunkRecord, reserved2), 56},
      {"SectionEntry.codec", offsetof(SectionEntry, codec), 3},
      {"SectionEntry.offset", offsetof(SectionEntry, offset), 8},
      {"SectionEntry.plain_bytes", offsetof(SectionEntry, plain_bytes), 32},
      {"SectionEntry.checksum", offsetof(SectionEntry, checksum), 40},
      {"FooterHeader.layout_version", offsetof(FooterHeader, layout_version), 4},
      {"FooterHeader.row_count", offsetof(FooterHeader, row_count), 8},
      {"FooterHeader.column_count", offsetof(FooterHeader, column_count), 20},
      {"FooterHeader.file_uuid", offsetof(FooterHeader, file_uuid), 24},
      {"FooterHeader.created_at_unix_us", offsetof(FooterHeader, created_at_unix_us), 40},
      {"FooterHeader.writer_tag_bytes", offsetof(FooterHeader, writer_tag_bytes), 48},
      {"FooterHeader.block_row_groups", offsetof(FooterHeader, block_row_groups), 52},
      {"FooterHeader.data_region_bytes", offsetof(FooterHeader, data_region_bytes), 56},
      {"SchemaEntry.type", offsetof(SchemaEntry, type), 8},
      {"SchemaEntry.has_logical", offsetof(SchemaEntry, has_logical), 12},
      {"SchemaEntry.child_count", offsetof(SchemaEntry, child_count), 16},
      {"SortKey.nulls_first", offsetof(SortKey, nulls_first), 5},
      {"SortKey.reserved", offsetof(SortKey, reserved), 6},
      {"ColumnSummary.directory_bytes", offsetof(ColumnSummary, directory_bytes), 8},
      {"ColumnSummary.directory_checksum", offsetof(ColumnSummary, directory_checksum), 16},
      {"ColumnSummary.index_offset", offsetof(ColumnSummary, index_offset), 40},
      {"ColumnSummary.block_count", offsetof(ColumnSummary, block_count), 56},
      {"ColumnSummary.child_count", offsetof(ColumnSummary, child_count), 60},
      {"SketchHeader.k", offsetof(SketchHeader, k), 2},
      {"SketchHeader.hash_count", offsetof(SketchHeader, hash_count), 4},
      {"ColumnStatistics.min_ordinal", offsetof(ColumnStatistics, min_ordinal), 8},
      {"ColumnStatistics.null_count", offsetof(ColumnStatistics, null_count), 24},
      {"ColumnStatistics.sum_lo", offsetof(ColumnStatistics, sum_lo), 32},
      {"ColumnStatistics.sum_hi", offsetof(ColumnStatistics, sum_hi), 40},
      {"ColumnStatistics.ndv", offsetof(ColumnStatistics, ndv), 48},
  };
  for (const auto& c : cases) EXPECT_EQ(c.offset, c.expected) << c.name;
}

// The magic is copied into bytes in host order. The spelled text matches only when the host stores
// the integer's low byte first, so this check, like the tail test below, assumes a little-endian
// host.
TEST(LayoutTest, MagicsSpellTheirBytes) {
  const struct {
    uint32_t magic;
    const char* bytes;
  } cases[] = {{kFileMagic, "VINL"}, {kFooterMagic, "VNLI"}, {kDirectoryMagic, "VNLC"}};
  for (const auto& c : cases) {
    char raw[4];
    std::memcpy(raw, &c.magic, 4);
    EXPECT_EQ(std::string(raw, 4), c.bytes);
  }
}

// The tail's checksum sits off its natural alignment; it must still land on
// bytes 4..11, little-endian.
TEST(LayoutTest, TailChecksumOccupiesBytesFourToEleven) {
  // Only some fields are set. The expected bytes 14 to 19 are zero, so the test relies on
  // FileTail's default construction clearing endianness and reserved.
  FileTail tail;
  tail.footer_bytes = 0x11223344u;
  // The checksum is written through the setter rather than the member because at offset 4 a plain
  // uint64_t access would be unaligned.
  tail.set_footer_checksum(0x0807060504030201ULL);
  tail.version = kWriteVersion;
  tail.magic = kFileMagic;
  uint8_t raw[24];
  std::memcpy(raw, &tail, sizeof raw);
  // 0x11223344 stored low byte first gives 0x44 0x33 0x22 0x11 at bytes 0..3. The checksum
  // 0x0807060504030201 gives bytes 1..8 at 4..11. The 3 at byte 12 requires kWriteVersion's low
  // byte to be 3.
  const uint8_t expected[24] = {0x44, 0x33, 0x22, 0x11, 1, 2, 3, 4, 5, 6, 7, 8,
                                3,    0,    0,    0,    0, 0, 0, 0, 'V', 'I', 'N', 'L'};
  EXPECT_EQ(0, std::memcmp(raw, expected, sizeof raw));

  // Reading the bytes back into a fresh struct and going through the getter shows the round trip
  // works without an aligned 8-byte load.
  FileTail back;
  std::memcpy(&back, raw, sizeof back);
  EXPECT_EQ(back.footer_checksum_value(), 0x0807060504030201ULL);
}

// align_section rounds a position up to the next multiple of 64, as the cases around 64 show: 0
// stays 0, 64 stays 64, and 65 becomes 128.
TEST(LayoutTest, PlacementArithmetic) {
  // One row group, one section: the smallest directory block, and the first
  // section of a 0-row INT64 column lands at 192.
  EXPECT_EQ(directory_block_bytes(1, 1), 128u);
  // The head plus a 128-byte directory block ends somewhere above 128, and rounding up puts the
  // first section at 192.
  EXPECT_EQ(align_section(kFileHeadBytes + directory_block_bytes(1, 1)), 192u);
  EXPECT_EQ(align_section(0), 0u);
  EXPECT_EQ(align_section(64), 64u);
  EXPECT_EQ(align_section(65), 128u);
  EXPECT_EQ(kMinFileBytes, 104u);
}

// The empty-input value pins both the algorithm and its seed. The two five-byte strings show that
// a one-byte change alters the hash and that the hash depends only on the bytes, not on where they
// are stored.
TEST(ChecksumTest, IsXxh3SixtyFourWithSeedZero) {
  // Reference value of XXH3-64 (seed 0) over no bytes.
  EXPECT_EQ(checksum_xxh3_64(nullptr, 0), 0x2D06800538D394C2ULL);
  const char a[] = "vinlo";
  const char b[] = "vinlp";
  EXPECT_NE(checksum_xxh3_64(a, 5), checksum_xxh3_64(b, 5));
  EXPECT_EQ(checksum_xxh3_64(a, 5), checksum_xxh3_64(std::string("vinlo").data(), 5));
}

}  // namespace
}  // namespace vinlo
