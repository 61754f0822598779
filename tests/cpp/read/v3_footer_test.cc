/*
 * Exercises the v3 footer parser against footers assembled field by field by footer_fixture, and
 * against files produced by FileWriter. A File's footer can be changed before bytes() serialises
 * it, so each corruption alters one field or cuts the serialised footer short. The test then
 * expects one exact Code and message. expect_refused also checks that a failed parse_footer leaves
 * the caller's FileMetadata untouched. Accepted footers are checked both in FileMetadata and in
 * the v3::ReaderState that directory attaching and row-group reads use later. The writer tests
 * re-derive the expected sketches from the sample row groups.
 */
#include "vinlo/src/read/v3_footer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "read/footer_fixture.h"
#include "vinlo/src/read/open.h"
#include "vinlo/src/write/sketch.h"

namespace vinlo {
namespace {

using footer_fixture::Bytes;
using footer_fixture::Column;
using footer_fixture::File;
using footer_fixture::Footer;
using footer_fixture::Options;

// Decimal text of a value, used to assemble expected messages around computed offsets.
std::string S(uint64_t v) { return std::to_string(v); }

Status parse(const Bytes& footer, uint64_t footer_offset, FileMetadata* metadata,
             v3::ReaderState* state) {
  return v3::parse_footer(footer.data(), footer.size(), footer_offset, metadata, state);
}

// Parses the fixture file's serialised footer at the offset where the fixture places it in the
// file.
Status parse(const File& file, FileMetadata* metadata, v3::ReaderState* state) {
  return parse(file.footer.bytes(), file.footer_offset(), metadata, state);
}

// Footer bytes before the first column summary.
size_t summaries_start(const Footer& f) {
  // A copy with no node records and no trailing bytes serialises to exactly the bytes that come
  // before the summaries, so its length is their start.
  Footer copy = f;
  copy.nodes.clear();
  copy.trailing.clear();
  return copy.bytes().size();
}

// Footer bytes before the first statistics blob.
size_t statistics_start(const Footer& f) {
  size_t at = summaries_start(f);
  // Each node takes a 64-byte summary, 16 bytes per block extent, an 8-byte sketch header and 8
  // bytes per hash. In the base file that is 64 + 2·16 + 8 + 3·8 = 128 bytes.
  for (const auto& n : f.nodes) at += 64 + 16 * n.blocks.size() + 8 + 8 * n.hashes.size();
  return at;
}

// Two top-level columns, one of them an ARRAY: three nodes, two row groups,
// with statistics, sketches and index sections.
File base_file() {
  // Two row groups of 3 and 2 rows, so the file has 5 rows and row group 1 begins at row 3.
  Options o;
  o.row_counts = {3, 2};
  o.statistics = true;
  o.sketches = true;
  o.index = true;
  o.writer_tag = "fixture 1.0";
  // The columns become three nodes in order: a, list and list.element.
  return footer_fixture::make_file({Column("a"), footer_fixture::array_column("list", INT64)}, o);
}

File one_column_without_statistics() {
  Options o;
  o.row_counts = {3, 2};
  return footer_fixture::make_file({Column("a")}, o);
}

TEST(V3FooterParse, MetadataAndStateOfAConsistentFooter) {
  File file = base_file();
  file.footer.columns[0].field_id = 5;
  file.footer.columns[0].has_logical = true;
  // The 60 set here is read back below as logical.offset_minutes.
  file.footer.columns[0].logical = LogicalType{2, 1, 60, 0, 0, {0, 0}, 0};
  file.footer.cluster.key_count = 1;
  file.footer.keys = {SortKey{1, 1, 0, 0}};
  FileMetadata md;
  v3::ReaderState state;
  Status st = parse(file, &md, &state);
  ASSERT_TRUE(st.ok()) << st.message;

  EXPECT_EQ(md.version, 3);
  EXPECT_EQ(md.row_count, 5u);
  EXPECT_EQ(0, std::memcmp(md.file_uuid, file.footer.header.file_uuid, 16));
  EXPECT_EQ(md.created_at_unix_us, file.footer.header.created_at_unix_us);
  EXPECT_EQ(md.writer_tag, "fixture 1.0");
  EXPECT_EQ(md.block_row_groups, 1u);
  ASSERT_EQ(md.columns.size(), 2u);
  EXPECT_EQ(md.columns[0].name, "a");
  EXPECT_EQ(md.columns[0].field_id, 5u);
  EXPECT_EQ(md.columns[0].has_logical, 1);
  EXPECT_EQ(md.columns[0].logical.offset_minutes, 60);
  EXPECT_EQ(md.columns[1].type, uint32_t{ARRAY});
  ASSERT_EQ(md.columns[1].children.size(), 1u);
  EXPECT_EQ(md.columns[1].children[0].name, "list.element");
  ASSERT_EQ(md.cluster_keys.size(), 1u);
  EXPECT_EQ(md.cluster_keys[0].column, 1u);
  ASSERT_EQ(md.sketches.size(), 3u);
  for (uint64_t n = 0; n < 3; ++n) {
    EXPECT_EQ(md.sketches[n].hash_family, VECTOR_HASH);
    EXPECT_EQ(md.sketches[n].k, 32u);
    // The fixture gives node n the sketch hashes 10+n, 20+n and 30+n, which are strictly
    // ascending.
    EXPECT_EQ(md.sketches[n].hashes, (std::vector<uint64_t>{10 + n, 20 + n, 30 + n}));
  }
  ASSERT_EQ(md.row_groups.size(), 2u);
  EXPECT_EQ(md.row_groups[1].row_count, 2u);
  EXPECT_EQ(md.row_groups[1].first_row, 3u);
  ASSERT_EQ(md.row_groups[1].column_statistics.size(), 3u);
  // Column 2 is node list.element, so the statistics are indexed per node, not per top-level
  // column.
  RowGroupColumnStatistics entry = md.row_groups[1].column_statistics[2];
  EXPECT_EQ(entry.present, 1);
  ColumnStatistics s = entry.statistics;
  EXPECT_EQ(s.min_ordinal, 1002);
  EXPECT_EQ(s.max_ordinal, 1004);

  EXPECT_EQ(state.footer_offset, file.footer_offset());
  EXPECT_EQ(state.top_level, (std::vector<uint32_t>{0, 1}));
  ASSERT_EQ(state.nodes.size(), 3u);
  EXPECT_EQ(state.nodes[1].children, (std::vector<uint32_t>{2}));
  EXPECT_EQ(state.nodes[2].name, "list.element");
  // Nodes carry a ready-made label that later extent messages use.
  EXPECT_EQ(state.nodes[2].label, "column 'list.element''s extent");
  EXPECT_EQ(state.nodes[0].has_logical, 1);
  EXPECT_FALSE(state.nodes[0].attached);
  EXPECT_EQ(state.nodes[0].statistics.size(), 2u);
  EXPECT_EQ(state.nodes[1].blocks.size(), 2u);
  EXPECT_EQ(state.nodes[1].blocks[1].offset, file.footer.nodes[1].blocks[1].offset);
  EXPECT_EQ(state.nodes[2].summary.index_bytes, file.footer.nodes[2].summary.index_bytes);
  EXPECT_EQ(state.row_groups.size(), 2u);
}

// The expected block count is the row-group count divided by block_row_groups, rounded up. For
// example, 5 row groups at 4 per block gives 2 blocks and 3 at 8 gives 1. With no columns there
// are no nodes, so the block check is vacuous.
TEST(V3FooterParse, AcceptedShapes) {
  struct Case {
    const char* label;
    std::vector<Column> columns;
    std::vector<uint32_t> row_counts;
    uint32_t block_row_groups;
    uint32_t blocks;
  } cases[] = {
      {"5 row groups at 4 per block", {Column("a")}, {1, 2, 3, 4, 5}, 4, 2},
      {"block size above the row groups", {Column("a")}, {1, 2, 3}, 8, 1},
      {"empty row groups", {Column("a")}, {0, 0, 4}, 2, 2},
      {"no columns", {}, {7}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Options o;
    o.row_counts = c.row_counts;
    o.block_row_groups = c.block_row_groups;
    File file = footer_fixture::make_file(c.columns, o);
    FileMetadata md;
    v3::ReaderState state;
    Status st = parse(file, &md, &state);
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(state.nodes.size(), c.columns.size());
    for (const v3::Node& node : state.nodes) {
      EXPECT_EQ(node.blocks.size(), c.blocks);
      // These options ask for no sketches, so each node's sketch is family 0 with no hashes.
      // md.sketches still gets one entry per column.
      EXPECT_EQ(node.sketch.hash_family, 0);
      EXPECT_TRUE(node.sketch.hashes.empty());
    }
    EXPECT_EQ(md.row_groups.size(), c.row_counts.size());
    EXPECT_EQ(md.sketches.size(), c.columns.size());
  }
}

TEST(V3FooterParse, SchemaAndSummariesNested33Levels) {
  Column leaf{"leaf"};
  // The first pass wraps leaf in l31 and the last wraps everything in l0. That makes a 33-deep
  // chain whose nodes are numbered parent before child, so the leaf is node 32.
  for (int i = 0; i < 32; ++i) {
    Column parent{"l" + std::to_string(31 - i), ARRAY};
    parent.children.push_back(leaf);
    leaf = parent;
  }
  File file = footer_fixture::make_file({leaf});
  FileMetadata md;
  v3::ReaderState state;
  Status st = parse(file, &md, &state);
  ASSERT_TRUE(st.ok()) << st.message;
  ASSERT_EQ(state.nodes.size(), 33u);
  EXPECT_EQ(state.nodes[32].name, "leaf");
  EXPECT_EQ(state.nodes[31].children, (std::vector<uint32_t>{32}));
}

TEST(V3FooterParse, ShortAndLongStatisticsRecords) {
  File file = one_column_without_statistics();
  ColumnStatistics record;
  record.flags = STAT_NULL_COUNT;
  record.min_ordinal = -4;
  record.null_count = 9;
  record.ndv = 33;
  // 60 bytes: the record and 4 bytes beyond it, which are skipped. 8 bytes:
  // flags and reserved only; the rest reads as zero.
  file.footer.nodes[0].statistics = {footer_fixture::statistics_blob(60, record, 4),
                                     footer_fixture::statistics_blob(8, record)};
  FileMetadata md;
  v3::ReaderState state;
  Status st = parse(file, &md, &state);
  ASSERT_TRUE(st.ok()) << st.message;
  ColumnStatistics full = md.row_groups[0].column_statistics[0].statistics;
  ColumnStatistics prefix = md.row_groups[1].column_statistics[0].statistics;
  // The 60-byte blob must reproduce the record bit for bit, so the 4 extra bytes are skipped and
  // not mixed in.
  EXPECT_EQ(0, std::memcmp(&full, &record, sizeof record));
  EXPECT_EQ(prefix.flags, STAT_NULL_COUNT);
  EXPECT_EQ(prefix.min_ordinal, 0);
  EXPECT_EQ(prefix.null_count, 0u);
  EXPECT_EQ(prefix.ndv, 0u);
  // A short record still counts as present. Only its missing fields read as zero.
  EXPECT_EQ(md.row_groups[1].column_statistics[0].present, 1);
}

// One case per check of the footer reader, each on an otherwise consistent
// footer; `keep` cuts the footer to that many bytes.
struct Corruption {
  const char* label;
  std::function<void(File&)> damage;
  Code code;
  std::string message;
  // SIZE_MAX means the serialised footer is not cut.
  size_t keep = SIZE_MAX;
};

void expect_refused(const File& base, const Corruption& c) {
  SCOPED_TRACE(c.label);
  File file = base;
  c.damage(file);
  Bytes footer = file.footer.bytes();
  // The cut is applied after the damage, so it can land inside a record that the damage has
  // changed.
  if (c.keep < footer.size()) footer.resize(c.keep);
  FileMetadata md;
  md.version = 77;  // a failed parse leaves the metadata as it was
  md.writer_tag = "before";
  v3::ReaderState state;
  Status st = parse(footer, file.footer_offset(), &md, &state);
  EXPECT_EQ(st.code, c.code);
  EXPECT_EQ(st.message, c.message);
  EXPECT_EQ(md.version, 77);
  EXPECT_EQ(md.writer_tag, "before");
  // A failed parse must not have filled in any columns either.
  EXPECT_TRUE(md.columns.empty());
}

TEST(V3FooterParse, CorruptedHeaderRowGroupsAndSchema) {
  const File base = base_file();
  const uint64_t F = base.footer_offset();
  const size_t size = base.footer.bytes().size();
  // The bytes that remain after the 64-byte header and the writer tag. The row-group count check
  // compares against this figure.
  const size_t after_tag = size - 64 - base.footer.writer_tag.size();
  // Then subtracts the two 16-byte row-group records, leaving what the column count is checked
  // against.
  const size_t after_rows = after_tag - 2 * 16;
  // The cases follow the order in which the parser reaches each field, so each damaged field is
  // the first thing to fail.
  const Corruption cases[] = {
      {"63 bytes", [](File&) {}, Code::Truncated, "footer is too small to hold its header", 63},
      {"magic", [](File& f) { f.footer.header.magic = 0x12345678; }, Code::Malformed,
       "footer magic is 0x12345678, not 0x494C4E56 — this is not a packed .vinlo footer. "
       "Regenerate the file with the current writer."},
      {"layout version", [](File& f) { f.footer.header.layout_version = 2; },
       Code::UnsupportedVersion, "footer declares layout version 2; the v3 reader implements 3"},
      {"header reserved", [](File& f) { f.footer.header.reserved = 5; }, Code::Malformed,
       "footer header reserved bytes are 5, not 0"},
      {"no row groups", [](File& f) { f.footer.header.row_group_count = 0; }, Code::Malformed,
       "file declares 0 row groups; a .vinlo file with no row groups describes no data"},
      {"block size 0", [](File& f) { f.footer.header.block_row_groups = 0; }, Code::Malformed,
       "file declares a block size of 0 row groups"},
      {"data region one byte long", [](File& f) { f.footer.header.data_region_bytes += 1; },
       Code::Malformed,
       "footer declares a " + S(F - 15) + "-byte data region but the footer starts at " + S(F) +
           ", after " + S(F - 16)},
      {"data region near 2^64",
       [](File& f) { f.footer.header.data_region_bytes = UINT64_MAX - 15; }, Code::Malformed,
       "footer declares a " + S(UINT64_MAX - 15) + "-byte data region but the footer starts at " +
           S(F) + ", after " + S(F - 16)},
      {"writer tag past the end", [](File& f) { f.footer.header.writer_tag_bytes = 100000; },
       Code::Truncated,
       "writer tag claims 100000 bytes but only " + S(size - 64) + " remain in the footer"},
      {"row groups cannot fit", [](File& f) { f.footer.header.row_group_count = 4000000000u; },
       Code::Malformed,
       "file claims 4000000000 row groups, which cannot fit in the remaining " + S(after_tag) +
           " footer bytes"},
      {"first_row of the second group", [](File& f) { f.footer.row_groups[1].first_row = 4; },
       Code::Malformed, "row group 1 declares first_row 4 but the row groups before it hold 3 rows"},
      {"first_row checked before the row count",
       [](File& f) {
         // Both fields are wrong, and the message must name first_row, which is checked before the
         // row count.
         f.footer.row_groups[0].first_row = 1;
         f.footer.row_groups[0].row_count = uint64_t{1} << 40;
       },
       Code::Malformed, "row group 0 declares first_row 1 but the row groups before it hold 0 rows"},
      {"row count of 2^32",
       [](File& f) {
         // Row group 1's first_row is moved to 2^32 to match, so the first_row check passes and
         // the 32-bit length check is the one that fails.
         f.footer.row_groups[0].row_count = uint64_t{1} << 32;
         f.footer.row_groups[1].first_row = uint64_t{1} << 32;
       },
       Code::Malformed, "row group 0 declares 4294967296 rows, beyond a vector's 32-bit length"},
      {"header row count", [](File& f) { f.footer.header.row_count = 6; }, Code::Malformed,
       "file declares 6 rows but its row groups hold 5"},
      {"columns cannot fit", [](File& f) { f.footer.header.column_count = 0xFFFFFFFFu; },
       Code::Malformed,
       "file claims 4294967295 columns, which cannot fit in the remaining " + S(after_rows) +
           " footer bytes"},
      {"schema entry", [](File& f) { f.footer.columns[0].children.push_back(Column("x")); },
       Code::Malformed, "schema entry 'a' has child_count 1 but type 4 is not ARRAY"},
      {"cluster spec",
       [](File& f) {
         f.footer.cluster.key_count = 1;
         f.footer.keys = {SortKey{2, 0, 1, 0}};
       },
       Code::Malformed, "cluster key 0 names column ordinal 2 but the schema has 2 top-level columns"},
      {"summaries cannot fit",
       [](File& f) { f.footer.nodes.clear(); }, Code::Malformed,
       "schema describes 3 column nodes, whose summaries cannot fit in the remaining 0 footer "
       "bytes"},
  };
  for (const Corruption& c : cases) expect_refused(base, c);
}

// Corrupts summaries and sketch headers of the base file's three 128-byte node records, then cuts
// a one-column file inside its block extents and sketch header.
TEST(V3FooterParse, CorruptedSummariesAndSketches) {
  const File base = base_file();
  const size_t records = summaries_start(base.footer);
  // Each node's records: summary 64, two block extents 32, sketch 8, hashes 24.
  const size_t node_bytes = 128;
  const size_t size = base.footer.bytes().size();
  const File single = one_column_without_statistics();
  const size_t single_records = summaries_start(single.footer);

  const Corruption cases[] = {
      {"third summary cut short",
       [](File& f) {
         // Clears every node's statistics. The cut then puts the end 10 bytes into node 2's
         // 64-byte summary, past the two complete 128-byte records of nodes 0 and 1.
         for (auto& n : f.footer.nodes) n.statistics.clear();
       },
       Code::Truncated, "footer ends inside column 'list.element''s summary",
       records + 2 * node_bytes + 10},
      {"summary reserved", [](File& f) { f.footer.nodes[0].summary.reserved = 7; },
       Code::Malformed, "column 'a' summary reserved bytes are 7, not 0"},
      {"zero-byte directory", [](File& f) { f.footer.nodes[1].summary.directory_bytes = 0; },
       Code::Malformed, "column 'list' declares a zero-byte directory block"},
      {"block count", [](File& f) { f.footer.nodes[0].summary.block_count = 3; }, Code::Malformed,
       "column 'a' declares 3 blocks but 2 row groups at 1 per block make 2"},
      {"summary child count", [](File& f) { f.footer.nodes[1].summary.child_count = 0; },
       Code::Malformed, "column 'list' summary declares 0 children but its schema entry 1"},
      {"hash family without hashes",
       [](File& f) {
         f.footer.nodes[0].sketch.hash_count = 0;
         f.footer.nodes[0].hashes.clear();
       },
       Code::Malformed, "column 'a' has no sketch hashes but declares family 2 and k 32"},
      {"k without hashes",
       [](File& f) {
         auto& n = f.footer.nodes[0];
         n.sketch = SketchHeader{0, 0, 4, 0};
         n.hashes.clear();
       },
       Code::Malformed, "column 'a' has no sketch hashes but declares family 0 and k 4"},
      {"sketch reserved", [](File& f) { f.footer.nodes[0].sketch.reserved = 1; }, Code::Malformed,
       "column 'a' sketch reserved byte is 1, not 0"},
      {"sketch family 1", [](File& f) { f.footer.nodes[2].sketch.hash_family = 1; },
       Code::Malformed,
       "column 'list.element' sketch declares hash family 1; a v3 file's sketches are family 2 "
       "(tolvek Vector.hash)"},
      {"more hashes than k", [](File& f) { f.footer.nodes[0].sketch.k = 2; }, Code::Malformed,
       "column 'a' sketch holds 3 hashes at k 2"},
      {"hashes cannot fit",
       [](File& f) {
         // Node 0 now claims 60000 8-byte hashes. The expected remainder excludes node 0's 64-byte
         // summary, its 32 bytes of block extents and its 8-byte sketch header.
         f.footer.nodes[0].sketch.k = 60000;
         f.footer.nodes[0].sketch.hash_count = 60000;
       },
       Code::Truncated,
       "column 'a' sketch claims 60000 hashes, which cannot fit in the remaining " +
           S(size - records - 64 - 32 - 8) + " footer bytes"},
      {"equal hashes", [](File& f) { f.footer.nodes[1].hashes = {11, 11, 31}; }, Code::Malformed,
       "column 'list' sketch hashes are not strictly ascending at 1"},
      {"descending hashes", [](File& f) { f.footer.nodes[1].hashes = {11, 21, 20}; },
       Code::Malformed, "column 'list' sketch hashes are not strictly ascending at 2"},
  };
  // Every case starts from a fresh copy of base inside expect_refused, so no damage carries over.
  for (const Corruption& c : cases) expect_refused(base, c);

  // A single node leaves room for its summary but not for what follows it.
  const Corruption short_cases[] = {
      {"block extents cannot fit", [](File&) {}, Code::Malformed,
       "column 'a' claims 2 block extents, which cannot fit in the remaining 20 footer bytes",
       single_records + 64 + 20},
      {"sketch cut short", [](File&) {}, Code::Truncated, "footer ends inside column 'a''s sketch",
       single_records + 64 + 32 + 4},
  };
  // 20 bytes cannot hold two 16-byte extents, which gives Malformed. A cut 4 bytes into the 8-byte
  // sketch header gives Truncated instead.
  for (const Corruption& c : short_cases) expect_refused(single, c);
}

// Each case moves one extent so that it leaves the data region [16, footer offset), overlaps a
// neighbour, or wraps around 2^64.
TEST(V3FooterParse, CorruptedLayout) {
  const File base = base_file();
  const uint64_t F = base.footer_offset();
  const auto& n0 = base.footer.nodes[0].summary;
  const auto& n1 = base.footer.nodes[1].summary;
  const auto& b0 = base.footer.nodes[0].blocks;
  // End of column a's data run. Column list's directory must not begin before it.
  const uint64_t run0_end = n0.data_offset + n0.data_bytes;

  // Offsets near UINT64_MAX check that an extent's end is compared without wrapping past 2^64.
  const Corruption cases[] = {
      {"directory inside the head", [](File& f) { f.footer.nodes[0].summary.directory_offset = 8; },
       Code::Malformed,
       "column 'a' directory block [8, +" + S(n0.directory_bytes) +
           ") is outside the data region [16, " + S(F) + ")"},
      {"directory past the footer",
       [](File& f) { f.footer.nodes[2].summary.directory_offset = UINT64_MAX - 10; },
       Code::Malformed,
       "column 'list.element' directory block [" + S(UINT64_MAX - 10) + ", +" +
           S(base.footer.nodes[2].summary.directory_bytes) + ") is outside the data region [16, " +
           S(F) + ")"},
      {"directory inside the previous run",
       [&](File& f) { f.footer.nodes[1].summary.directory_offset = n0.data_offset; },
       Code::Malformed,
       "column 'list' directory block at " + S(n0.data_offset) +
           " overlaps the previous column's run, which ends at " + S(run0_end)},
      {"data before its own directory",
       [&](File& f) { f.footer.nodes[0].summary.data_offset = n0.directory_offset; },
       Code::Malformed,
       "column 'a' data extent [" + S(n0.directory_offset) + ", +" + S(n0.data_bytes) +
           ") is not inside the data region after its own directory block"},
      {"data length wrapping", [](File& f) { f.footer.nodes[0].summary.data_bytes = UINT64_MAX; },
       Code::Malformed,
       "column 'a' data extent [" + S(n0.data_offset) + ", +" + S(UINT64_MAX) +
           ") is not inside the data region after its own directory block"},
      {"empty block with an offset", [](File& f) { f.footer.nodes[0].blocks[1] = {5, 0}; },
       Code::Malformed, "column 'a' block 1 is empty but declares offset 5"},
      {"overlapping blocks", [&](File& f) { f.footer.nodes[0].blocks[1].offset = b0[0].offset; },
       Code::Malformed,
       "column 'a' block 1 [" + S(b0[0].offset) + ", +" + S(b0[1].length) +
           ") is outside its data extent or overlaps the block before it"},
      {"block past its data extent",
       [](File& f) { f.footer.nodes[0].blocks[1].length = UINT64_MAX; }, Code::Malformed,
       "column 'a' block 1 [" + S(b0[1].offset) + ", +" + S(UINT64_MAX) +
           ") is outside its data extent or overlaps the block before it"},
      {"index offset without index bytes",
       [](File& f) { f.footer.nodes[0].summary.index_bytes = 0; }, Code::Malformed,
       "column 'a' has no index sections but declares index offset " + S(n0.index_offset)},
      {"index extents overlap",
       [&](File& f) { f.footer.nodes[1].summary.index_offset = n0.index_offset; }, Code::Malformed,
       "column 'list' index extent [" + S(n0.index_offset) + ", +" + S(n1.index_bytes) +
           ") is outside the index region or overlaps the column before it"},
      {"index extent inside the data region",
       [&](File& f) { f.footer.nodes[0].summary.index_offset = n1.data_offset; }, Code::Malformed,
       "column 'a' index extent [" + S(n1.data_offset) + ", +" + S(n0.index_bytes) +
           ") is outside the index region or overlaps the column before it"},
  };
  for (const Corruption& c : cases) expect_refused(base, c);
}

// Statistics records take 4 bytes of length prefix plus 56 of record, 60 in all, and end the
// footer. The cuts therefore land in the last record, which belongs to list.element in row group
// 1.
TEST(V3FooterParse, CorruptedStatisticsAndEnd) {
  const File base = base_file();
  const size_t size = base.footer.bytes().size();
  // Cutting 2 bytes leaves 54 of the 56 declared bytes. Cutting 58 leaves only 2 bytes of the last
  // record's 4-byte length prefix.
  const Corruption cases[] = {
      {"statistics length cut short", [](File&) {}, Code::Truncated,
       "column 'list.element' row group 1 declares 56 statistics bytes but only 54 remain in the "
       "footer",
       size - 2},
      {"footer ends in a length prefix", [](File&) {}, Code::Truncated,
       "footer ends inside column 'list.element''s statistics", size - 58},
      {"version-2 sketch flag",
       [](File& f) {
         ColumnStatistics s;
         s.flags = STAT_V2_SKETCH | STAT_NULL_COUNT;
         f.footer.nodes[0].statistics[1] = footer_fixture::statistics_blob(56, s);
       },
       Code::Malformed,
       "column 'a' row group 1 statistics set the v2 per-row-group sketch flag; v3 sketches live "
       "in the column summary"},
      {"one trailing byte", [](File& f) { f.footer.trailing = {0}; }, Code::Malformed,
       "footer has 1 bytes after its last record — it must end exactly at the tail"},
  };
  for (const Corruption& c : cases) expect_refused(base, c);
  // 3 nodes × 2 row groups × 60 bytes run exactly from the first statistics byte to the end of the
  // footer.
  EXPECT_EQ(statistics_start(base.footer) + 3 * 2 * 60, size);
}

// open_file finds where the footer starts and how long it is, and the footer is then parsed in
// place within the file's bytes.
Status read_written(const Bytes& file, FileMetadata* md) {
  uint16_t version = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
  VINLO_RETURN_IF_ERROR(open_file(file.data(), file.size(), &version, &offset, &length));
  v3::ReaderState state;
  return v3::parse_footer(file.data() + offset, length, offset, md, &state);
}

void expect_schema(const ColumnSchema& c, const char* name, uint32_t field_id, uint32_t type,
                   size_t children) {
  EXPECT_EQ(c.name, name);
  EXPECT_EQ(c.field_id, field_id);
  EXPECT_EQ(c.type, type);
  EXPECT_EQ(c.children.size(), children);
}

// Metadata read back from the writer's files equals what was written.
TEST(V3FooterWriterFiles, MetadataEqualsWhatWasWritten) {
  for (bool acceleration : {true, false}) {
    SCOPED_TRACE(acceleration ? "with read acceleration" : "without read acceleration");
    // Row group r has 3 + r rows, so the three groups hold 3 + 4 + 5 rows.
    const uint32_t R = 3;
    const Bytes file = footer_fixture::write_sample(R, acceleration);
    ASSERT_FALSE(file.empty());
    FileMetadata md;
    Status st = read_written(file, &md);
    ASSERT_TRUE(st.ok()) << st.message;
    const WriteOptions o = footer_fixture::sample_options(acceleration);

    EXPECT_EQ(md.version, 3);
    EXPECT_EQ(md.row_count, 3u + 4u + 5u);
    EXPECT_EQ(0, std::memcmp(md.file_uuid, o.file_uuid.data(), 16));
    EXPECT_EQ(md.created_at_unix_us, o.created_at_unix_us);
    EXPECT_EQ(md.writer_tag, o.writer_tag);
    EXPECT_EQ(md.block_row_groups, 2u);
    ASSERT_EQ(md.cluster_keys.size(), 1u);
    EXPECT_EQ(0, std::memcmp(&md.cluster_keys[0], &o.cluster_keys[0], sizeof(SortKey)));

    ASSERT_EQ(md.columns.size(), 4u);
    expect_schema(md.columns[0], "id", 11, INT64, 0);
    expect_schema(md.columns[1], "name", 12, VARCHAR, 0);
    expect_schema(md.columns[2], "ts", 13, INT64, 0);
    expect_schema(md.columns[3], "tags", 14, ARRAY, 1);
    // The element column keeps its parent's field id of 14.
    expect_schema(md.columns[3].children[0], "tags.element", 14, INT32, 0);
    EXPECT_EQ(md.columns[0].has_logical, 0);
    EXPECT_EQ(md.columns[2].has_logical, 1);
    const LogicalType timestamp = footer_fixture::sample_timestamp_type();
    EXPECT_EQ(0, std::memcmp(&md.columns[2].logical, &timestamp, sizeof timestamp));

    // Node order: id, name, ts, tags, tags.element.
    std::vector<KmvSketch> expected(5);
    // A node stays sketched only if every row group's view for it supports sketching. expected
    // collects the rows of all row groups into one sketch per node.
    std::vector<bool> sketched(5, true);
    ASSERT_EQ(md.row_groups.size(), R);
    uint64_t first_row = 0;
    for (uint32_t r = 0; r < R; ++r) {
      const RowGroupSummary& g = md.row_groups[r];
      EXPECT_EQ(g.row_count, 3u + r);
      EXPECT_EQ(g.first_row, first_row);
      first_row += g.row_count;
      ASSERT_EQ(g.column_statistics.size(), 5u);
      const CxxMorsel m = footer_fixture::sample_row_group(r);
      // The fifth view is the element column of "tags". It is reached through the array's owner
      // because it has no top-level slot in the morsel.
      const TolvekVector views[5] = {m.columns[0].view, m.columns[1].view, m.columns[2].view,
                                     m.columns[3].view, m.columns[3].owner->child->view};
      for (int n = 0; n < 5; ++n) {
        sketched[n] = sketched[n] && sketch_supported(views[n]);
        if (sketched[n]) {
          ASSERT_TRUE(sketch_add_rows(views[n], &expected[n]).ok());
        }
      }
      RowGroupColumnStatistics id = g.column_statistics[0];
      RowGroupColumnStatistics name = g.column_statistics[1];
      // Without read acceleration, no statistics are present, so the statistics checks that follow
      // are skipped.
      if (!acceleration) {
        for (const RowGroupColumnStatistics& e : g.column_statistics) EXPECT_EQ(e.present, 0);
        continue;
      }
      ColumnStatistics ids = id.statistics;
      EXPECT_EQ(id.present, 1);
      EXPECT_EQ(ids.flags & (STAT_MIN | STAT_MAX | STAT_NULL_COUNT),
                uint32_t{STAT_MIN | STAT_MAX | STAT_NULL_COUNT});
      // The sample's ids run from 100·r up to 100·r + 2 + r, one per row of the 3 + r rows.
      EXPECT_EQ(ids.min_ordinal, 100 * int64_t(r));
      EXPECT_EQ(ids.max_ordinal, 100 * int64_t(r) + 2 + r);
      EXPECT_EQ(ids.null_count, 0u);
      ColumnStatistics names = name.statistics;
      EXPECT_EQ(name.present, 1);
      EXPECT_EQ(names.null_count, 1u);
    }
    ASSERT_EQ(md.sketches.size(), 5u);
    for (int n = 0; n < 5; ++n) {
      SCOPED_TRACE(n);
      const ColumnSketch& got = md.sketches[n];
      // A node gets a VECTOR_HASH sketch only when acceleration is on and every row group could be
      // sketched. Otherwise its entry is NO_SKETCH with no hashes.
      if (acceleration && sketched[n]) {
        EXPECT_EQ(got.hash_family, VECTOR_HASH);
        EXPECT_EQ(got.k, kSketchK);
        EXPECT_EQ(got.hashes, expected[n].hashes);
      } else {
        EXPECT_EQ(got.hash_family, NO_SKETCH);
        EXPECT_TRUE(got.hashes.empty());
      }
    }
    // With acceleration on, the INT64 id column must be one of the sketched nodes, so the sketch
    // comparison above covers at least one node.
    EXPECT_TRUE(!acceleration || sketched[0]);
  }
}

}  // namespace
}  // namespace vinlo
