// Assembling a row group's batch from its chunk nodes, and column metadata
// from a chunk node, for chunk nodes of either file version.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "vinlo/src/common/checksum.h"
#include "vinlo/src/common/read_records.h"
#include "vinlo/src/read/chunk_node.h"
#include "vinlo/src/read/row_group_assembly.h"
#include "vinlo/src/read/section_resolver.h"
#include "read/section_image.h"

namespace {

using namespace vinlo;
using namespace vinlo::chunk;

SectionEntry empty_section(uint16_t kind, uint64_t offset, uint64_t stored = 0) {
  SectionEntry e;
  e.kind = kind;
  e.offset = offset;
  e.stored_bytes = e.encoded_bytes = e.plain_bytes = stored;
  return e;
}

// A chunk node over `resolver` whose data slice is entries [first, first + count).
ChunkNode node(const std::string& name, uint32_t type, uint32_t rows, const SectionResolver* resolver,
               uint32_t first = 0, uint32_t count = 0) {
  ChunkNode n;
  n.name = name;
  n.head.type = type;
  n.head.selection_kind = IDENTITY;
  n.head.length = rows;
  n.head.data_length = rows;
  n.head.data_first = first;
  n.head.data_count = count;
  n.head.index_first = first + count;
  n.resolver = resolver;
  return n;
}

// Section lists with nothing behind them: any section a build resolved
// would fail, so a refusal that names no section proves none was read.
struct NoBytes {
  ByteSource source;
  std::vector<SectionEntry> entries;
  SectionResolver resolver{source, entries, Extent{0, 4096}, Extent{0, 0}, "column 'x''s extent", 3};
};

CxxMorsel previous_batch() {
  CxxMorsel m;
  m.names = {"before"};
  m.columns.resize(1);
  m.row_count = 0;
  m.aux_flag = 9;
  return m;
}

TEST(BuildRowGroup, OptionsAreCheckedBeforeAnyColumnIsBuilt) {
  NoBytes b;
  std::vector<ChunkNode> nodes = {node("a", INT64, 3, &b.resolver), node("b", INT64, 3, &b.resolver),
                                  node("c", INT64, 3, &b.resolver)};
  struct Case {
    ReadOptions options;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{}, {1}}, "read_morsel: length_only was given without an explicit column list to index"},
      {{{"a", "b", "c"}, {0, 1}},
       "read_morsel: length_only has 2 entries but 3 columns were requested — the two are positional"},
      {{{"a", "zz"}, {}}, "requested column 'zz' is not in this file"},
  };
  for (const Case& c : cases) {
    CxxMorsel out = previous_batch();
    Status st = build_row_group(nodes, 3, c.options, &out);
    EXPECT_EQ(st.code, Code::Malformed);
    EXPECT_EQ(st.message, c.message);
    EXPECT_EQ(out.names, std::vector<std::string>{"before"});
  }
}

TEST(BuildRowGroup, AFailingColumnLeavesTheBatchAsItWas) {
  NoBytes b;
  // NULL_TYPE columns build without sections; the INT64 one has no data.
  std::vector<ChunkNode> nodes = {node("a", NULL_TYPE, 3, &b.resolver), node("b", NULL_TYPE, 3, &b.resolver),
                                  node("c", INT64, 3, &b.resolver)};
  CxxMorsel out = previous_batch();
  Status st = build_row_group(nodes, 3, ReadOptions{}, &out);
  EXPECT_EQ(st.code, Code::Malformed);
  EXPECT_EQ(st.message, "column 'c' has no data section");
  EXPECT_EQ(out.names, std::vector<std::string>{"before"});
  EXPECT_EQ(out.aux_flag, 9);

  st = build_row_group(nodes, 4, ReadOptions{{"b"}, {}}, &out);
  EXPECT_EQ(st.message, "column 'b' has 3 rows but the file declares 4");

  // A name requested twice yields that column twice, built once and shared;
  // the batch is replaced.
  st = build_row_group(nodes, 3, ReadOptions{{"b", "a", "b"}, {}}, &out);
  ASSERT_TRUE(st.ok()) << st.message;
  EXPECT_EQ(out.names, (std::vector<std::string>{"b", "a", "b"}));
  ASSERT_EQ(out.columns.size(), 3u);
  EXPECT_EQ(out.columns[0].owner, out.columns[2].owner);
  EXPECT_NE(out.columns[0].owner, out.columns[1].owner);
  EXPECT_EQ(out.columns[0].view.length, 3u);
  EXPECT_EQ(out.row_count, 0u);
  EXPECT_EQ(out.aux_flag, 0);
}

TEST(BuildRowGroup, ABatchWithoutColumnsCarriesTheRowCount) {
  std::vector<ChunkNode> none;
  CxxMorsel out = previous_batch();
  ASSERT_TRUE(build_row_group(none, 7, ReadOptions{}, &out).ok());
  EXPECT_TRUE(out.columns.empty());
  EXPECT_TRUE(out.names.empty());
  EXPECT_EQ(out.row_count, 7u);

  // A count the batch's 32-bit field cannot hold is refused, not wrapped.
  Status st = build_row_group(none, uint64_t{1} << 32, ReadOptions{}, &out);
  EXPECT_EQ(st.code, Code::Malformed);
  EXPECT_EQ(st.message, "row group declares 4294967296 rows, beyond a batch's 32-bit row count");
  EXPECT_EQ(out.row_count, 7u);
}

TEST(FillMetadata, TheByteExtentCoversDataSectionsOfTheNodeAndItsElements) {
  ByteSource source;
  std::vector<SectionEntry> entries = {
      empty_section(kData, 192), empty_section(kValidity, 256),  // node "e": two empty sections
      empty_section(kData, 320, 16),                            // ARRAY offsets
      empty_section(kData, 448, 8),                             // its element's data
      empty_section(kData, 1024),                               // an element with only an empty section
  };
  SectionResolver r(source, entries, Extent{0, 4096}, Extent{0, 0}, "column 'x''s extent", 3);

  ColumnMetadata out;
  ASSERT_TRUE(fill_metadata(node("e", INT64, 0, &r, 0, 2), &out).ok());
  EXPECT_EQ(out.byte_offset, 192u);
  EXPECT_EQ(out.byte_bytes, 64u);
  EXPECT_TRUE(out.bloom.empty());
  EXPECT_EQ(out.zone_map.chunk_rows, 0u);
  EXPECT_TRUE(out.zone_map.chunks.empty());

  ChunkNode array = node("arr", ARRAY, 1, &r, 2, 1);
  array.children.push_back(node("arr.element", INT64, 1, &r, 3, 1));
  ASSERT_TRUE(fill_metadata(array, &out).ok());
  EXPECT_EQ(out.byte_offset, 320u);
  EXPECT_EQ(out.byte_bytes, 448u + 8 - 320);
  ASSERT_EQ(out.children.size(), 1u);
  EXPECT_EQ(out.children[0].name, "arr.element");
  EXPECT_EQ(out.children[0].byte_offset, 448u);

  // An element whose sections are all empty does not widen the extent,
  // wherever they lie.
  array.children[0] = node("arr.element", INT64, 0, &r, 4, 1);
  ASSERT_TRUE(fill_metadata(array, &out).ok());
  EXPECT_EQ(out.byte_offset, 320u);
  EXPECT_EQ(out.byte_bytes, 16u);
  EXPECT_EQ(out.children[0].byte_offset, 1024u);
  EXPECT_EQ(out.children[0].byte_bytes, 0u);

  // Without any data section there is no extent.
  ASSERT_TRUE(fill_metadata(node("n", NULL_TYPE, 5, &r, 5, 0), &out).ok());
  EXPECT_EQ(out.byte_offset, 0u);
  EXPECT_EQ(out.byte_bytes, 0u);

  Status st = fill_metadata(node("bad", INT64, 1, &r, 4, 3), &out);
  EXPECT_EQ(st.code, Code::Malformed);
  EXPECT_EQ(st.message, "column 'bad' references sections [4, 7) but only 5 exist");
}


TEST(FillMetadata, ABloomSectionThatPromisesMoreThanItHoldsIsRefusedCheaply) {
  // A zstd frame whose header declares 1 GiB of content but whose single raw
  // block holds 4 bytes.
  const uint64_t declared = uint64_t{1} << 30;
  const std::vector<uint8_t> frame = fixture::zstd_frame_promising(declared);

  ByteSource source(std::vector<FetchedRange>{FetchedRange{4096, frame.size(), frame.data()}});
  std::vector<SectionEntry> entries = {empty_section(kBloom, 4096, frame.size())};
  entries[0].codec = CODEC_ZSTD;
  entries[0].encoded_bytes = entries[0].plain_bytes = declared;
  entries[0].checksum = checksum_xxh3_64(frame.data(), frame.size());
  SectionResolver r(source, entries, Extent{0, 0}, Extent{4096, 4096}, "column 'x''s extent", 3);
  ChunkNode n = node("s", VARCHAR, 0, &r);
  n.head.index_first = 0;
  n.head.index_count = 1;

  const long before = fixture::peak_rss_kib();
  ColumnMetadata out;
  Status st = fill_metadata(n, &out);
  EXPECT_EQ(st.code, Code::Malformed) << st.message;
  EXPECT_NE(st.message.find("zstd section"), std::string::npos) << st.message;

  // Bit-packed filter bytes are refused before their declared size is used.
  entries[0] = empty_section(kBloom, 4096, 4);
  entries[0].encoding = BITPACK;
  entries[0].plain_bytes = declared;
  entries[0].checksum = checksum_xxh3_64(frame.data(), 4);
  st = fill_metadata(n, &out);
  EXPECT_EQ(st.code, Code::Malformed);
  EXPECT_NE(st.message.find("only PLAIN bytes are accepted"), std::string::npos) << st.message;
  EXPECT_LT(fixture::peak_rss_kib() - before, 256 * 1024) << "a declared size was allocated and filled";
}

TEST(FillMetadata, IdentityAndShapeComeFromTheChunk) {
  ByteSource source;
  std::vector<SectionEntry> entries;
  SectionResolver r(source, entries, Extent{0, 0}, Extent{0, 0}, "column 'x''s extent", 3);
  ChunkNode n = node("d", DECIMAL128, 4, &r);
  n.head.field_id = 17;
  n.head.has_logical = 5;  // any non-zero byte means a descriptor
  n.logical.precision = 38;
  n.logical.scale = 2;
  n.head.data_length = 2;
  n.head.selection_kind = STORED;
  n.head.value_order = ASCENDING;
  n.head.vector_flags = 0x14;
  n.has_statistics = 1;
  n.statistics.flags = STAT_NULL_COUNT;
  n.statistics.null_count = 3;
  ColumnMetadata out;
  ASSERT_TRUE(fill_metadata(n, &out).ok());
  EXPECT_EQ(out.name, "d");
  EXPECT_EQ(out.field_id, 17u);
  EXPECT_EQ(out.type, DECIMAL128);
  EXPECT_EQ(out.has_logical, 1);
  EXPECT_EQ(out.logical.precision, 38);
  EXPECT_EQ(out.logical.scale, 2);
  EXPECT_EQ(out.length, 4u);
  EXPECT_EQ(out.data_length, 2u);
  EXPECT_EQ(out.selection_kind, STORED);
  EXPECT_EQ(out.value_order, ASCENDING);
  EXPECT_EQ(out.vector_flags, 0x14);
  EXPECT_EQ(out.has_statistics, 1);
  ColumnStatistics s;
  std::memcpy(&s, reinterpret_cast<const uint8_t*>(&out) + offsetof(ColumnMetadata, statistics), sizeof s);
  EXPECT_EQ(s.null_count, 3u);
}

}  // namespace
