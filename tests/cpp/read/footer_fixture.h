// Hand-assembled version-3 files for the footer and opening tests. The
// records stay editable until bytes() serialises them, so a test can damage
// exactly one field of an otherwise consistent file.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "testing/column_builders.h"
#include "tolvek/core/logical_type.h"
#include "tolvek/core/types.h"
#include "vinlo/src/common/checksum.h"
#include "vinlo/src/common/layout.h"
#include "vinlo/src/write/file_writer.h"

namespace footer_fixture {

using namespace vinlo;
using Bytes = std::vector<uint8_t>;

// Appends the object representation of `record` byte for byte, padding included, so the bytes
// written are the struct's in-memory layout on the host.
template <typename T>
void put(Bytes& out, const T& record) {
  const auto* p = reinterpret_cast<const uint8_t*>(&record);
  out.insert(out.end(), p, p + sizeof(T));
}

// Appends `n` raw bytes from `data`; the footer stores names and the writer tag this way, with no
// terminator.
inline void put_bytes(Bytes& out, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + n);
}

// One schema entry as the footer stores it; `child_count` is written as the
// number of children.
struct Column {
  // The type defaults to INT64, so Column("a") is an INT64 leaf with no field id, descriptor or
  // children.
  explicit Column(std::string n, uint32_t t = INT64) : name(std::move(n)), type(t) {}

  std::string name;
  uint32_t type = INT64;
  uint32_t field_id = 0;
  bool has_logical = false;
  LogicalType logical{};
  std::vector<Column> children;
};

// The single child is named after the parent: array_column("l", INT32) gives "l" over an INT32
// "l.element", which flattens to two nodes.
inline Column array_column(const std::string& name, uint32_t element_type) {
  Column c(name, ARRAY);
  c.children.push_back(Column(name + ".element", element_type));
  return c;
}

// Writes the entry, then the name bytes, then the logical descriptor only when has_logical is set,
// then recurses into the children. The schema therefore comes out in pre-order, and child_count
// tells how many of the entries that follow sit directly beneath this one.
inline void put_schema(Bytes& out, const Column& c) {
  SchemaEntry e;
  e.field_id = c.field_id;
  e.name_bytes = static_cast<uint32_t>(c.name.size());
  e.type = c.type;
  e.has_logical = c.has_logical ? 1 : 0;
  e.child_count = static_cast<uint32_t>(c.children.size());
  put(out, e);
  put_bytes(out, c.name.data(), c.name.size());
  if (c.has_logical) put(out, c.logical);
  for (const Column& child : c.children) put_schema(out, child);
}

// The footer records of one node.
struct NodeRecords {
  ColumnSummary summary;
  std::vector<BlockExtent> blocks;
  SketchHeader sketch;
  std::vector<uint64_t> hashes;
  std::vector<Bytes> statistics;  // per row group: the whole blob, length prefix included
};

// The blob is a four-byte `declared` prefix, then the record plus `extra` bytes of 0xEE, cut or
// zero-padded to exactly `declared` bytes. The prefix can therefore disagree with the record's
// size; with `declared` 0 the blob is the prefix alone.
inline Bytes statistics_blob(uint32_t declared, const ColumnStatistics& record, size_t extra = 0) {
  Bytes blob;
  put(blob, declared);
  Bytes body;
  put(body, record);
  body.resize(body.size() + extra, 0xEE);
  body.resize(declared);
  blob.insert(blob.end(), body.begin(), body.end());
  return blob;
}

// Each field is kept separately, so a test can change one, and bytes() writes them in this order.
struct Footer {
  FooterHeader header;
  std::string writer_tag;
  std::vector<RowGroupEntry> row_groups;
  std::vector<Column> columns;
  ClusterSpecHeader cluster;
  std::vector<SortKey> keys;
  std::vector<NodeRecords> nodes;  // pre-order
  Bytes trailing;

  // No count is written for any vector, so the header's and records' count fields must be kept in
  // step with the vectors by whoever edits them. Every node's statistics come only after all
  // nodes' summaries, extents and sketches.
  Bytes bytes() const {
    Bytes out;
    put(out, header);
    put_bytes(out, writer_tag.data(), writer_tag.size());
    for (const RowGroupEntry& e : row_groups) put(out, e);
    for (const Column& c : columns) put_schema(out, c);
    put(out, cluster);
    for (const SortKey& k : keys) put(out, k);
    for (const NodeRecords& n : nodes) {
      put(out, n.summary);
      for (const BlockExtent& b : n.blocks) put(out, b);
      put(out, n.sketch);
      for (uint64_t h : n.hashes) put(out, h);
    }
    for (const NodeRecords& n : nodes) {
      for (const Bytes& blob : n.statistics) out.insert(out.end(), blob.begin(), blob.end());
    }
    out.insert(out.end(), trailing.begin(), trailing.end());
    return out;
  }
};

// bytes() concatenates head, region, footer and tail with nothing between them.
struct File {
  FileHead head;
  Bytes region;  // everything between the head and the footer
  Footer footer;
  FileTail tail;
  bool seal_tail = true;  // fill footer_bytes and footer_checksum from the footer

  // The footer starts right after the head and the region, the order bytes() uses.
  uint64_t footer_offset() const { return kFileHeadBytes + region.size(); }

  Bytes bytes() const {
    Bytes out;
    put(out, head);
    out.insert(out.end(), region.begin(), region.end());
    const Bytes f = footer.bytes();
    out.insert(out.end(), f.begin(), f.end());
    FileTail t = tail;
    // With seal_tail set, the size and checksum are taken from the footer as serialised now, so
    // any edit to the footer still gets a matching tail; clearing it keeps whatever the test put
    // in `tail`.
    if (seal_tail) {
      t.footer_bytes = static_cast<uint32_t>(f.size());
      t.set_footer_checksum(checksum_xxh3_64(f.data(), f.size()));
    }
    put(out, t);
    return out;
  }
};

// The defaults give one row group of three rows, one row group per block, and no statistics,
// sketches, zone maps or writer tag.
struct Options {
  std::vector<uint32_t> row_counts{3};
  uint32_t block_row_groups = 1;
  bool statistics = false;
  bool sketches = false;
  bool index = false;  // one zone map per node and row group
  std::string writer_tag;
};

// Appends a pointer to the column, then each child's subtree, which is pre-order. The pointers
// point into `c`, so they are valid only while it is alive.
inline void flatten(const Column& c, std::vector<const Column*>* out) {
  out->push_back(&c);
  for (const Column& child : c.children) flatten(child, out);
}

// A consistent file: every node holds one PLAIN kData section of 8 bytes per
// row in each row group, with a valid directory block, optional zone maps,
// statistics and sketches.
inline File make_file(const std::vector<Column>& columns, const Options& o = {}) {
  File file;
  file.head.magic = kFileMagic;
  file.head.version = 3;
  const uint32_t R = static_cast<uint32_t>(o.row_counts.size());
  const uint32_t B = o.block_row_groups;
  std::vector<const Column*> nodes;
  for (const Column& c : columns) flatten(c, &nodes);

  Footer& f = file.footer;
  f.columns = columns;
  f.writer_tag = o.writer_tag;
  uint64_t rows = 0;
  for (uint32_t r = 0; r < R; ++r) {
    f.row_groups.push_back(RowGroupEntry{o.row_counts[r], rows});
    rows += o.row_counts[r];
  }
  // Row group r's data entry sits at r*per_group, and its zone-map entry, when index is set, sits
  // just after it.
  const uint32_t per_group = o.index ? 2 : 1;
  // Ceiling division: R=3 and B=2 give 2 blocks, the first over row groups 0 and 1, the second
  // over row group 2.
  const uint32_t expected_blocks = (R + B - 1) / B;

  auto offset_now = [&] { return kFileHeadBytes + file.region.size(); };
  // Zero-pads the region so the next write lands at file offset `at`; an `at` below the current
  // end would shorten the region instead.
  auto pad_to = [&](uint64_t at) { file.region.resize(at - kFileHeadBytes, 0); };

  // Section entries are filled as the sections are placed; the directory
  // block is written once its node's entries are known.
  std::vector<std::vector<SectionEntry>> sections(nodes.size());
  // Kept as region offsets, because a node's directory bytes are written only after all its
  // sections, zone maps included, are placed.
  std::vector<size_t> directory_at(nodes.size());
  for (size_t n = 0; n < nodes.size(); ++n) {
    NodeRecords rec;
    const uint64_t dir_offset = offset_now();
    // The size depends only on R and the section count, so the room can be reserved before any
    // entry is known.
    const uint32_t dir_bytes =
        static_cast<uint32_t>(directory_block_bytes(R, uint64_t{R} * per_group));
    directory_at[n] = file.region.size();
    file.region.resize(file.region.size() + dir_bytes, 0);
    sections[n].resize(uint64_t{R} * per_group);
    rec.blocks.assign(expected_blocks, BlockExtent{});
    uint64_t first = 0, last_end = 0;
    for (uint32_t r = 0; r < R; ++r) {
      const uint64_t at = align_section(offset_now());
      pad_to(at);
      Bytes data;
      // Each value is 1000*r + i + n, so nodes and row groups differ: node 1, row group 2, row 0
      // holds 2001.
      for (uint32_t i = 0; i < o.row_counts[r]; ++i) put(data, int64_t{1000} * r + i + int64_t(n));
      file.region.insert(file.region.end(), data.begin(), data.end());
      SectionEntry& e = sections[n][r * per_group];
      e.kind = kData;
      e.offset = at;
      e.stored_bytes = e.encoded_bytes = e.plain_bytes = data.size();
      e.checksum = checksum_xxh3_64(data.data(), data.size());
      if (r == 0) first = at;
      last_end = at + data.size();
      // An empty row group adds no extent. The first non-empty one in a block sets the offset, and
      // later ones stretch the length to their end. In assembled_sample, row group 1 is empty, so
      // block 0 spans only row group 0's data.
      if (!data.empty()) {
        BlockExtent& b = rec.blocks[r / B];
        if (b.length == 0) b.offset = at;
        b.length = at + data.size() - b.offset;
      }
    }
    rec.summary.directory_offset = dir_offset;
    rec.summary.directory_bytes = dir_bytes;
    rec.summary.data_offset = first;
    // The range runs from row group 0's section to the end of the last one, alignment padding
    // included.
    rec.summary.data_bytes = last_end - first;
    rec.summary.block_count = expected_blocks;
    rec.summary.child_count = static_cast<uint32_t>(nodes[n]->children.size());
    if (o.sketches) {
      rec.sketch.hash_family = VECTOR_HASH;
      rec.sketch.k = kSketchK;
      rec.hashes = {10 + n, 20 + n, 30 + n};
      rec.sketch.hash_count = 3;
    }
    for (uint32_t r = 0; r < R; ++r) {
      if (o.statistics) {
        ColumnStatistics s;
        s.flags = STAT_MIN | STAT_MAX | STAT_NULL_COUNT;
        s.min_ordinal = int64_t{1000} * r + int64_t(n);
        s.max_ordinal = s.min_ordinal + o.row_counts[r];
        rec.statistics.push_back(statistics_blob(kStatisticsRecordBytes, s));
      } else {
        // Without statistics each row group still gets a zero-length blob, so every node holds R
        // blobs.
        rec.statistics.push_back(statistics_blob(0, ColumnStatistics{}));
      }
    }
    f.nodes.push_back(rec);
  }
  // Zone maps are placed after every node's data, so a node's index range is contiguous but lies
  // apart from its data range.
  if (o.index) {
    for (size_t n = 0; n < nodes.size(); ++n) {
      ColumnSummary& s = f.nodes[n].summary;
      for (uint32_t r = 0; r < R; ++r) {
        const uint64_t at = align_section(offset_now());
        pad_to(at);
        Bytes zone;
        // A row group of 0 rows gets a header with zero chunks and no entries.
        const uint32_t chunks = (o.row_counts[r] + kZoneMapChunkRows - 1) / kZoneMapChunkRows;
        put(zone, ZoneMapHeader{kZoneMapChunkRows, chunks});
        for (uint32_t c = 0; c < chunks; ++c) {
          const int64_t lo = int64_t{1000} * r + int64_t(n);
          put(zone, ZoneMapEntry{lo, lo + o.row_counts[r] - 1});
        }
        file.region.insert(file.region.end(), zone.begin(), zone.end());
        SectionEntry& e = sections[n][r * per_group + 1];
        e.kind = kZoneMap;
        e.offset = at;
        e.stored_bytes = e.encoded_bytes = e.plain_bytes = zone.size();
        e.checksum = checksum_xxh3_64(zone.data(), zone.size());
        if (r == 0) s.index_offset = at;
        // Stretches the node's index range to the end of this row group's zone map.
        s.index_bytes = at + zone.size() - s.index_offset;
      }
    }
  }
  // Each directory holds one ChunkRecord per row group, pointing at its data entry and at the
  // zone-map entry after it, then every SectionEntry. Its checksum goes into the node's summary.
  for (size_t n = 0; n < nodes.size(); ++n) {
    Bytes dir;
    put(dir, DirectoryBlockHeader{kDirectoryMagic, static_cast<uint32_t>(n), R, R * per_group});
    for (uint32_t r = 0; r < R; ++r) {
      ChunkRecord c;
      c.length = c.data_length = o.row_counts[r];
      c.vector_flags = 0x01;
      c.selection_kind = IDENTITY;
      c.data_first = r * per_group;
      c.data_count = 1;
      // Without an index, index_count is 0 and index_first is just one past the data entry.
      c.index_first = c.data_first + 1;
      c.index_count = per_group - 1;
      put(dir, c);
    }
    for (const SectionEntry& e : sections[n]) put(dir, e);
    // Fills the room reserved at directory_at[n] when the node's sections were laid out.
    std::memcpy(file.region.data() + directory_at[n], dir.data(), dir.size());
    f.nodes[n].summary.directory_checksum = checksum_xxh3_64(dir.data(), dir.size());
  }

  FooterHeader& h = f.header;
  h.magic = kFooterMagic;
  h.layout_version = 3;
  h.row_count = rows;
  h.row_group_count = R;
  h.column_count = static_cast<uint32_t>(columns.size());
  for (int i = 0; i < 16; ++i) h.file_uuid[i] = static_cast<uint8_t>(0xA0 + i);
  h.created_at_unix_us = 1765700000000000ull;
  h.writer_tag_bytes = static_cast<uint32_t>(o.writer_tag.size());
  h.block_row_groups = B;
  // Set after the zone maps are placed, so it covers the whole region.
  h.data_region_bytes = file.region.size();

  file.tail.version = 3;
  file.tail.magic = kFileMagic;
  return file;
}

// Three row groups of 2, 0 and 1 rows, two to a block, with statistics,
// sketches and zone maps: an INT64 "a" and an ARRAY of INT32 "l".
inline File assembled_sample() {
  Options o;
  o.row_counts = {2, 0, 1};
  o.block_row_groups = 2;
  o.statistics = true;
  o.sketches = true;
  o.index = true;
  o.writer_tag = "t";
  return make_file({Column("a"), array_column("l", INT32)}, o);
}

// ---------------------------------------------------------------------------
// Files from the writer

// The descriptor of the sample's timestamp column.
inline LogicalType sample_timestamp_type() { return LogicalType{5, 2, 60, 0, 0, {0, 0}, 0}; }

// Row group r of the sample: ids ascending across row groups (the cluster
// key), a nullable string, an INT64 with a descriptor and an ARRAY of INT32.
inline CxxMorsel sample_row_group(uint32_t r) {
  // Row group r has 3+r rows and ids from 100*r, so ids ascend across row groups: r=1 gives
  // 100..103.
  const int64_t base = 100 * int64_t(r);
  const uint32_t rows = 3 + r;
  std::vector<int64_t> ids, ts;
  std::vector<std::optional<std::string>> names;
  std::vector<int32_t> offsets{0}, elements;
  for (uint32_t i = 0; i < rows; ++i) {
    ids.push_back(base + i);
    ts.push_back(1700000000000000 + base + i);
    // Row 1 of every row group has a null name.
    names.push_back(i == 1 ? std::nullopt : std::optional<std::string>("name-" + std::to_string(base + i)));
    // Row i gets i%3 elements, and the offsets track the running element count: for r=0 they are
    // 0, 0, 1, 3.
    for (uint32_t e = 0; e < i % 3; ++e) elements.push_back(int32_t(base + e));
    offsets.push_back(int32_t(elements.size()));
  }
  // Static, so the descriptor is built once, while interning happens on each call.
  static const LogicalType timestamp = sample_timestamp_type();
  return builders::morsel({{"id", builders::dense<int64_t>(INT64, ids)},
                           {"name", builders::strings(VARCHAR, names)},
                           {"ts", builders::dense<int64_t>(INT64, ts, {}, logical_type_intern(timestamp))},
                           {"tags", builders::array(offsets, builders::dense<int32_t>(INT32, elements))}});
}

inline WriteOptions sample_options(bool read_acceleration) {
  WriteOptions o;
  o.read_acceleration = read_acceleration;
  // One field id for each of sample_row_group's four columns, in its order.
  o.field_ids = {11, 12, 13, 14};
  for (int i = 0; i < 16; ++i) o.file_uuid[i] = static_cast<uint8_t>(i * 17);
  o.created_at_unix_us = 1765720000123456ull;
  o.writer_tag = "footer-reader sample";
  o.cluster_keys = {SortKey{0, 0, 1, 0}};
  o.block_row_groups = 2;
  return o;
}

// `row_groups` row groups through one FileWriter into a buffer; empty on a
// writer failure, which the caller asserts against.
inline Bytes write_sample(uint32_t row_groups, bool read_acceleration) {
  Bytes out;
  FileWriter writer;
  // Any failure returns an empty buffer and drops whatever was already written.
  if (!writer.begin(sample_options(read_acceleration), &out).ok()) return {};
  for (uint32_t r = 0; r < row_groups; ++r) {
    if (!writer.add_row_group(sample_row_group(r)).ok()) return {};
  }
  if (!writer.finish().ok()) return {};
  return out;
}

}  // namespace footer_fixture
