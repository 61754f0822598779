// Directory blocks are attached only once every check has passed, column
// names resolve into nodes, and row-group reads refuse unattached nodes and
// row groups the file does not have.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "read_test_support.h"
#include "testing/column_builders.h"
#include "vinlo/src/common/checksum.h"
#include "vinlo/src/read/open.h"
#include "vinlo/src/read/section_resolver.h"
#include "vinlo/src/read/v3_directories.h"
#include "vinlo/src/read/v3_footer.h"
#include "vinlo/src/write/file_writer.h"

namespace {

using namespace vinlo;
using read_test::Bytes;
using ull = unsigned long long;

// The printf attribute lets the compiler check each call's arguments against its format string, so
// a wrong specifier in an expected message becomes a build warning rather than a bad test.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // Expected messages longer than 639 characters would be cut off by vsnprintf and make the
  // comparison fail.
  char buf[640];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

// Copies sizeof(T) bytes from an arbitrary byte offset with memcpy, so unaligned fields in the
// block are read without alignment faults. The caller must keep at + sizeof(T) within the buffer.
template <typename T>
T get(const Bytes& b, size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
// Writes the bytes of v at offset at with memcpy. The same bounds precondition as get applies.
template <typename T>
void put(Bytes& b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

// Two row groups of three columns, one row group per block: "a" (INT64),
// "s" (VARCHAR, with a Bloom filter) and "arr" (ARRAY of INT32, whose element
// column has more rows than the row group).
struct DirectoryFixture {
  // The bytes of the whole written file. block() slices directory blocks out of it by the offsets
  // in each node's summary.
  Bytes file;
  FileMetadata metadata;
  // Filled by parse_footer. Nodes begin unattached, and each test decides which ones to attach and
  // with what bytes.
  v3::ReaderState state;

  // Writes each row group into its own block, locates the footer with open_file and parses it.
  // Failures are recorded with EXPECT and do not abort, so a broken write still shows its own
  // message before later assertions fail.
  explicit DirectoryFixture(std::vector<CxxMorsel> row_groups, bool read_acceleration = true) {
    WriteOptions o;
    o.read_acceleration = read_acceleration;
    o.block_row_groups = 1;
    FileWriter w;
    EXPECT_TRUE(w.begin(o, &file).ok());
    for (const CxxMorsel& m : row_groups) EXPECT_TRUE(w.add_row_group(m).ok());
    EXPECT_TRUE(w.finish().ok());
    uint16_t version = 0;
    uint64_t footer_offset = 0;
    uint32_t footer_bytes = 0;
    EXPECT_TRUE(open_file(file.data(), file.size(), &version, &footer_offset, &footer_bytes).ok());
    Status st = v3::parse_footer(file.data() + footer_offset, footer_bytes, footer_offset, &metadata, &state);
    EXPECT_TRUE(st.ok()) << st.message;
  }
  // Two row groups of three rows each. Seeds 0 and 1 make the values of the two row groups differ.
  DirectoryFixture() : DirectoryFixture({three_columns(3, 0), three_columns(3, 1)}) {}

  // For row i, "a" is i + 10·seed and the array holds the two elements i and i+1. With rows = 3,
  // offsets become {0, 2, 4, 6} and the element column has 6 rows, against 3 in the row group.
  static CxxMorsel three_columns(uint32_t rows, uint32_t seed) {
    std::vector<int64_t> a;
    std::vector<std::optional<std::string>> s;
    std::vector<int32_t> offsets = {0}, elements;
    for (uint32_t i = 0; i < rows; ++i) {
      a.push_back(i + 10 * seed);
      s.push_back(read_test::text(5 + 10 * i, seed));
      for (uint32_t k = 0; k < 2; ++k) elements.push_back(static_cast<int32_t>(i + k));
      offsets.push_back(static_cast<int32_t>(elements.size()));
    }
    return builders::morsel({{"a", builders::dense<int64_t>(INT64, a)},
                             {"s", builders::strings(VARCHAR, s)},
                             {"arr", builders::array(offsets, builders::dense<int32_t>(INT32, elements))}});
  }

  // Linear search over node names. On a miss it records a failure and returns node 0, so callers
  // never index past the end.
  uint32_t node_named(const std::string& name) const {
    for (uint32_t n = 0; n < state.nodes.size(); ++n) {
      if (state.nodes[n].name == name) return n;
    }
    ADD_FAILURE() << "no node " << name;
    return 0;
  }
  // Copies the node's directory block out of the file, covering exactly the directory_offset and
  // directory_bytes its footer summary records.
  Bytes block(uint32_t n) const {
    const ColumnSummary& s = state.nodes[n].summary;
    return Bytes(file.begin() + s.directory_offset, file.begin() + s.directory_offset + s.directory_bytes);
  }
  // Records the block's checksum in the node's summary, so that checks past
  // the checksum are reached.
  void reseal(uint32_t n, const Bytes& b) {
    state.nodes[n].summary.directory_checksum = checksum_xxh3_64(b.data(), b.size());
  }
  Status attach(uint32_t n, const Bytes& b) { return v3::attach_directory(&state, n, b.data(), b.size()); }
  // Attaches nodes in index order and stops at the first failure, leaving any later nodes
  // unattached.
  Status attach_all() {
    for (uint32_t n = 0; n < state.nodes.size(); ++n) VINLO_RETURN_IF_ERROR(attach(n, block(n)));
    return Status::Ok();
  }
};

// The directory block starts with a DirectoryBlockHeader, then one ChunkRecord per row group, then
// the SectionEntry list. The damage cases read the header as 32-bit fields: magic at byte 0, node
// at 4, chunk count at 8 and section count at 12.
constexpr size_t kChunk0 = sizeof(DirectoryBlockHeader);
// Used by chunk_at and section_at, so both offsets hold only for blocks written with exactly two
// row groups.
constexpr size_t kRows = 2;  // row groups of the fixture
// Chunk record r starts r records past the header. For example, chunk_at(1) is
// sizeof(DirectoryBlockHeader) + sizeof(ChunkRecord).
constexpr size_t chunk_at(size_t r) { return kChunk0 + sizeof(ChunkRecord) * r; }
// Section entries follow the kRows chunk records. Entry i is i entries past them.
constexpr size_t section_at(size_t i) { return kChunk0 + sizeof(ChunkRecord) * kRows + sizeof(SectionEntry) * i; }

TEST(V3Directories, AnUntouchedFileAttachesEveryNode) {
  DirectoryFixture f;
  Status st = f.attach_all();
  ASSERT_TRUE(st.ok()) << st.message;
  for (const v3::Node& n : f.state.nodes) {
    EXPECT_TRUE(n.attached) << n.name;
    EXPECT_EQ(n.chunks.size(), kRows);
  }
  // The element column's chunk lengths are its own, not the row group's.
  const v3::Node& element = f.state.nodes[f.node_named("arr.element")];
  // 3 rows × 2 elements per array = 6 element rows, while the row group table still says 3.
  EXPECT_EQ(element.chunks[0].length, 6u);
  EXPECT_EQ(f.state.row_groups[0].row_count, 3u);
}

// One corruption of a single column's directory block, with the Code it must produce. The message
// is built after the damage so that it can quote values taken from the damaged bytes or state.
struct Damage {
  const char* what;
  const char* column;
  std::function<void(DirectoryFixture&, Bytes&)> damage;
  // Whether to recompute the checksum after the damage. Without it, every change to the bytes
  // would stop at the checksum check.
  bool reseal;
  Code code;
  std::function<std::string(const DirectoryFixture&, const Bytes&)> message;
};

TEST(V3Directories, EachDamageIsReportedWithItsMessage) {
  const std::vector<Damage> cases = {
      {"checksum", "a", [](DirectoryFixture&, Bytes& b) { b[20] ^= 1; }, false, Code::ChecksumMismatch,
       [](const DirectoryFixture& f, const Bytes& b) {
         // This case is not resealed, so the recorded checksum is the one from before the bit at
         // byte 20 was flipped.
         return format("column 'a' directory block checksum mismatch: recorded %llu, computed %llu — "
                       "every offset in it is suspect",
                       static_cast<ull>(f.state.nodes[0].summary.directory_checksum),
                       static_cast<ull>(checksum_xxh3_64(b.data(), b.size())));
       }},
      {"header", "a",
       [](DirectoryFixture& f, Bytes& b) {
         // The summary's size shrinks along with the bytes, so the handed-size check passes and
         // the header-size check is the one that fails.
         b.resize(8);
         f.state.nodes[0].summary.directory_bytes = 8;
       },
       true, Code::Truncated,
       [](const DirectoryFixture&, const Bytes&) { return std::string("column 'a' directory block is too small for its header"); }},
      {"magic", "a", [](DirectoryFixture&, Bytes& b) { put<uint32_t>(b, 0, 0x11223344); }, true, Code::Malformed,
       [](const DirectoryFixture&, const Bytes&) {
         // The magic stays a hex literal as it appears in the expected message.
         return std::string("column 'a' directory magic is 0x11223344, not 0x434C4E56");
       }},
      {"node", "a", [](DirectoryFixture&, Bytes& b) { put<uint32_t>(b, 4, 5); }, true, Code::Malformed,
       [](const DirectoryFixture&, const Bytes&) {
         // The node field at byte 4 becomes 5, while column "a" is node 0.
         return std::string("column 'a' directory block names node 5 but its summary is node 0");
       }},
      {"chunk count", "a", [](DirectoryFixture&, Bytes& b) { put<uint32_t>(b, 8, 3); }, true, Code::Malformed,
       [](const DirectoryFixture&, const Bytes&) {
         // The chunk count at byte 8 becomes 3, while the file has 2 row groups.
         return std::string("column 'a' directory block holds 3 chunk records for 2 row groups");
       }},
      {"length", "a", [](DirectoryFixture&, Bytes& b) { put<uint32_t>(b, 12, get<uint32_t>(b, 12) + 1); }, true,
       Code::Malformed,
       [](const DirectoryFixture&, const Bytes& b) {
         // The section count was raised by one, so the expected size includes one more
         // SectionEntry than the block actually holds.
         uint32_t sections = get<uint32_t>(b, 12);
         return format("column 'a' directory block is %zu bytes but 2 chunks and %u sections need %llu", b.size(),
                       sections, static_cast<ull>(directory_block_bytes(2, sections)));
       }},
      {"chunk reserved", "a", [](DirectoryFixture&, Bytes& b) { put<uint64_t>(b, chunk_at(1) + 56, 1); }, true,
       Code::Malformed,
       [](const DirectoryFixture&, const Bytes&) {
         // Sets a non-zero value in the reserved field 56 bytes into row group 1's chunk record.
         return std::string("column 'a' row group 1 chunk record reserved bytes are not 0");
       }},
      {"rows", "a", [](DirectoryFixture&, Bytes& b) { put<uint32_t>(b, chunk_at(1), 4); }, true, Code::Malformed,
       [](const DirectoryFixture&, const Bytes&) {
         // The first 32-bit field of a chunk record is its row count. Row group 1 really has 3
         // rows.
         return std::string("column 'a' row group 1 declares 4 rows but the row group table says 3");
       }},
      {"slice past the list", "a", [](DirectoryFixture&, Bytes& b) { put<uint32_t>(b, chunk_at(0) + 24, 9); }, true,
       Code::Malformed,
       [](const DirectoryFixture&, const Bytes& b) {
         // The field 24 bytes into the chunk record becomes 9, so its slice ends past the section
         // list.
         return format("column 'a' row group 0 names sections past the %u in its directory block",
                       get<uint32_t>(b, 12));
       }},
      {"data section outside", "a",
       [](DirectoryFixture& f, Bytes& b) {
         // Moves the offset field (8 bytes into the entry) of row group 1's section to 64 bytes
         // before the column's data extent. The length field at +16 is left alone and is quoted in
         // the message.
         put<uint64_t>(b, section_at(1) + 8, f.state.nodes[0].summary.data_offset - 64);
       },
       true, Code::Malformed,
       [](const DirectoryFixture& f, const Bytes& b) {
         return format("column 'a' row group 1: required section kind 1 at [%llu, +%llu) is outside the "
                       "column's data extent",
                       static_cast<ull>(f.state.nodes[0].summary.data_offset - 64),
                       static_cast<ull>(get<uint64_t>(b, section_at(1) + 16)));
       }},
      {"first of two sections outside, in slice order", "s",
       [](DirectoryFixture& f, Bytes& b) {
         // Sections data_first+2 and data_first+1 of row group 1 both land before the data extent.
         // The message must name the +1 entry, which comes first in slice order, even though it
         // was damaged last.
         const ChunkRecord c = get<ChunkRecord>(b, chunk_at(1));
         ASSERT_GE(c.data_count, 3u);
         for (uint32_t k : {2u, 1u}) put<uint64_t>(b, section_at(c.data_first + k) + 8, f.state.nodes[1].summary.data_offset - k);
       },
       true, Code::Malformed,
       [](const DirectoryFixture& f, const Bytes& b) {
         const ChunkRecord c = get<ChunkRecord>(b, chunk_at(1));
         const SectionEntry e = get<SectionEntry>(b, section_at(c.data_first + 1));
         return format("column 's' row group 1: required section kind %u at [%llu, +%llu) is outside the "
                       "column's data extent",
                       e.kind, static_cast<ull>(f.state.nodes[1].summary.data_offset - 1),
                       static_cast<ull>(e.stored_bytes));
       }},
      {"index section outside", "s",
       [](DirectoryFixture& f, Bytes& b) {
         // Moves row group 0's single index section to start exactly at the end of the index
         // extent, one byte past its last valid start.
         const ChunkRecord c = get<ChunkRecord>(b, chunk_at(0));
         ASSERT_EQ(c.index_count, 1u);
         size_t at = section_at(c.index_first) + 8;
         put<uint64_t>(b, at, f.state.nodes[1].summary.index_offset + f.state.nodes[1].summary.index_bytes);
       },
       true, Code::Malformed,
       [](const DirectoryFixture& f, const Bytes& b) {
         const ChunkRecord c = get<ChunkRecord>(b, chunk_at(0));
         const SectionEntry e = get<SectionEntry>(b, section_at(c.index_first));
         return format("column 's' row group 0: optional section kind 256 at [%llu, +%llu) is outside the "
                       "column's index extent",
                       static_cast<ull>(f.state.nodes[1].summary.index_offset + f.state.nodes[1].summary.index_bytes),
                       static_cast<ull>(e.stored_bytes));
       }},
      {"interleaved row groups", "a",
       [](DirectoryFixture&, Bytes& b) { put<uint32_t>(b, chunk_at(1) + 12, 0); }, true, Code::Malformed,
       [](const DirectoryFixture&, const Bytes& b) {
         // Row group 1's section slice now starts at entry 0, which is row group 0's section. Its
         // offset therefore precedes the end of that same section, and both values are read from
         // entry 0.
         const SectionEntry e = get<SectionEntry>(b, section_at(0));
         return format("column 'a' row group 1's sections begin at %llu, before the previous row group's end "
                       "at %llu",
                       static_cast<ull>(e.offset), static_cast<ull>(e.offset + e.stored_bytes));
       }},
      {"block extent", "a", [](DirectoryFixture& f, Bytes&) { f.state.nodes[0].blocks[1].offset += 64; }, false,
       Code::Malformed,
       [](const DirectoryFixture& f, const Bytes&) {
         // Only the footer's block extent moves. The bytes stay unchanged, so no reseal is needed
         // and the check that chunks agree with the footer is what fails.
         const BlockExtent& b = f.state.nodes[0].blocks[1];
         return format("column 'a' block 1: the footer records [%llu, +%llu) but the directory block's chunks "
                       "span [%llu, +%llu)",
                       static_cast<ull>(b.offset), static_cast<ull>(b.length), static_cast<ull>(b.offset - 64),
                       static_cast<ull>(b.length));
       }},
  };
  // A fresh fixture for each case keeps damage to shared state, such as a summary or block extent,
  // from leaking into the next case.
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.what);
    DirectoryFixture f;
    uint32_t n = f.node_named(c.column);
    Bytes b = f.block(n);
    c.damage(f, b);
    if (c.reseal) f.reseal(n, b);
    Status st = f.attach(n, b);
    EXPECT_EQ(st.code, c.code);
    EXPECT_EQ(st.message, c.message(f, b));
    // A rejected block must leave the node exactly as it was before the attach: unattached and
    // without chunks.
    EXPECT_FALSE(f.state.nodes[n].attached);
    EXPECT_TRUE(f.state.nodes[n].chunks.empty());
  }
}

TEST(V3Directories, ABlockHandedOneByteTooManyIsRefusedBeforeItsChecksum) {
  DirectoryFixture f;
  Bytes b = f.block(0);
  // The extra byte makes the handed length differ from the summary's directory_bytes. The test
  // expects Malformed, not ChecksumMismatch, although the checksum would also differ.
  b.push_back(0);
  Status st = f.attach(0, b);
  EXPECT_EQ(st.code, Code::Malformed);
  EXPECT_EQ(st.message, format("column 'a' directory block was handed %zu bytes but is %zu", b.size(), b.size() - 1));
}

TEST(V3Directories, AFailedAttachLeavesAnAttachedNodeAsItWas) {
  DirectoryFixture f;
  ASSERT_TRUE(f.attach_all().ok());
  const std::vector<ChunkRecord> before = f.state.nodes[0].chunks;
  Bytes bad = f.block(0);
  // A row count of 99 in row group 0 fails the row-table check after the checksum has been made to
  // match again.
  put<uint32_t>(bad, chunk_at(0), 99);
  f.reseal(0, bad);
  EXPECT_EQ(f.attach(0, bad).code, Code::Malformed);
  EXPECT_TRUE(f.state.nodes[0].attached);
  ASSERT_EQ(f.state.nodes[0].chunks.size(), before.size());
  // Compares byte for byte, so the failed attach must not have rewritten any chunk record in
  // place.
  EXPECT_EQ(std::memcmp(f.state.nodes[0].chunks.data(), before.data(), before.size() * sizeof(ChunkRecord)), 0);
}

TEST(V3Directories, RowGroupsOfOnlyEmptySectionsLeaveTheirBlockEmpty) {
  // Row group 0 has no rows and read acceleration is off, so its block of "a" holds nothing and
  // the footer gives it offset 0 and length 0.
  DirectoryFixture f({DirectoryFixture::three_columns(0, 0), DirectoryFixture::three_columns(3, 1)}, false);
  const uint32_t a = f.node_named("a");
  EXPECT_EQ(f.state.nodes[a].blocks[0].offset, 0u);
  EXPECT_EQ(f.state.nodes[a].blocks[0].length, 0u);
  Status st = f.attach_all();
  ASSERT_TRUE(st.ok()) << st.message;

  // A footer that gives the empty block an offset disagrees with the chunks.
  DirectoryFixture g({DirectoryFixture::three_columns(0, 0), DirectoryFixture::three_columns(3, 1)}, false);
  // Node index a comes from f. That is valid for g because both files are written from the same
  // columns.
  g.state.nodes[a].blocks[0].offset = g.state.nodes[a].summary.data_offset;
  EXPECT_EQ(g.attach(a, g.block(a)).code, Code::Malformed);
}

TEST(V3Directories, RowGroupsMayShareTheirEmptySections) {
  // Two row groups of no rows: every section of "a" is empty and sits at the
  // start of its (empty) data extent, so the second row group may name the
  // first one's sections.
  DirectoryFixture f({DirectoryFixture::three_columns(0, 0), DirectoryFixture::three_columns(0, 1)}, false);
  const uint32_t a = f.node_named("a");
  Bytes b = f.block(a);
  const ChunkRecord c0 = get<ChunkRecord>(b, chunk_at(0));
  ASSERT_GT(c0.data_count, 0u);
  // Every section is checked to be empty and then placed at the start of the data extent, so each
  // zero-length section lies inside the extent.
  for (uint32_t i = 0; i < get<uint32_t>(b, 12); ++i) {
    ASSERT_EQ(get<SectionEntry>(b, section_at(i)).stored_bytes, 0u);
    put<uint64_t>(b, section_at(i) + 8, f.state.nodes[a].summary.data_offset);
  }
  // Row group 1 now names the same slice as row group 0. The attach must accept this because empty
  // sections take no bytes.
  ChunkRecord c1 = get<ChunkRecord>(b, chunk_at(1));
  c1.data_first = c0.data_first;
  c1.data_count = c0.data_count;
  put<ChunkRecord>(b, chunk_at(1), c1);
  f.reseal(a, b);
  Status st = f.attach(a, b);
  ASSERT_TRUE(st.ok()) << st.message;
  EXPECT_EQ(f.state.nodes[a].chunks[1].data_first, c0.data_first);
}

TEST(V3Directories, ResolveColumnsKeepsRequestOrderAndListsEveryNeededNodeOnce) {
  DirectoryFixture f;
  std::vector<uint32_t> top, all;
  ASSERT_TRUE(v3::resolve_columns(f.state, {}, &top, &all).ok());
  // An empty request selects every top-level column in file order.
  EXPECT_EQ(top, f.state.top_level);
  EXPECT_EQ(all, (std::vector<uint32_t>{0, 1, 2, 3}));

  // Nodes are numbered a = 0, s = 1, arr = 2, arr.element = 3. The top-level list keeps request
  // order and duplicates, while the needed list is sorted, has no duplicates and adds each
  // requested column's children.
  ASSERT_TRUE(v3::resolve_columns(f.state, {"arr", "a", "arr"}, &top, &all).ok());
  EXPECT_EQ(top, (std::vector<uint32_t>{2, 0, 2}));
  EXPECT_EQ(all, (std::vector<uint32_t>{0, 2, 3}));

  // Only top-level names resolve. A child's dotted name is refused even though a node with that
  // name exists.
  Status st = v3::resolve_columns(f.state, {"a", "arr.element"}, &top, &all);
  EXPECT_EQ(st.code, Code::Malformed);
  EXPECT_EQ(st.message, "requested column 'arr.element' is not in this file");
}

TEST(V3Directories, ReadsRefuseUnattachedNodesAndMissingRowGroups) {
  DirectoryFixture f;
  // One fetched range covers the whole file, so every read below can find its bytes and only the
  // attach checks can fail.
  chunk::ByteSource source(std::vector<FetchedRange>{FetchedRange{0, f.file.size(), f.file.data()}});
  CxxMorsel m;
  RowGroupMetadata rg;

  Status st = v3::read_row_group(f.state, source, 0, ReadOptions{{"arr"}, {}}, &m);
  EXPECT_EQ(st.code, Code::Malformed);
  EXPECT_EQ(st.message,
            "column 'arr''s directory block is not attached; a ranged reader must attach_directories() "
            "for every column it reads");

  // The parent attached, its element column not: the message names the element.
  ASSERT_TRUE(f.attach(2, f.block(2)).ok());
  st = v3::read_row_group(f.state, source, 0, ReadOptions{{"arr"}, {}}, &m);
  EXPECT_NE(st.message.find("column 'arr.element''s directory block is not attached"), std::string::npos)
      << st.message;
  // Metadata reading checks every node and stops at "a", the first node that is still unattached.
  st = v3::read_row_group_metadata(f.state, source, 0, &rg);
  EXPECT_NE(st.message.find("column 'a''s directory block is not attached"), std::string::npos) << st.message;

  // A name the file lacks fails before any node is looked at.
  st = v3::read_row_group(f.state, source, 0, ReadOptions{{"zz"}, {}}, &m);
  EXPECT_EQ(st.message, "requested column 'zz' is not in this file");

  ASSERT_TRUE(f.attach_all().ok());
  ASSERT_TRUE(v3::read_row_group(f.state, source, 1, ReadOptions{{"arr"}, {}}, &m).ok());
  EXPECT_EQ(m.columns.size(), 1u);
  // Row groups are numbered from 0, so index 2 is one past the end of a two-row-group file.
  st = v3::read_row_group(f.state, source, 2, ReadOptions{}, &m);
  EXPECT_EQ(st.code, Code::Malformed);
  EXPECT_EQ(st.message, "row group 2 was requested but this file has 2");
  st = v3::read_row_group_metadata(f.state, source, 2, &rg);
  EXPECT_EQ(st.message, "row group 2 was requested but this file has 2");
  // The batch still holds the single column read from row group 1 before the two failed reads.
  EXPECT_EQ(m.columns.size(), 1u);  // a failed read leaves the batch alone
}

}  // namespace
