// Small, well-formed version-3 files whose declared sizes are far larger than
// their bytes: what a hostile user hands a reader to make it allocate. Every
// checksum is right, so the reader gets past the integrity checks to the
// point where the sizes are used. The columns may be nested: an ARRAY's
// element column declares as freely as a top-level one.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "footer_fixture.h"
#include "section_image.h"
#include "tolvek/core/types.h"
#include "vinlo/src/common/bitpack.h"
#include "vinlo/src/common/checksum.h"
#include "vinlo/src/common/layout.h"

namespace crafted {

using Bytes = std::vector<uint8_t>;
using namespace vinlo;

// A section as it is stored, with the sizes it declares.
struct Section {
  uint16_t kind = kData;
  Bytes stored;
  uint8_t encoding = PLAIN;
  uint8_t codec = CODEC_NONE;
  uint64_t encoded_bytes = 0;
  uint64_t plain_bytes = 0;
};

// One node's chunk: its record (whose data_first, data_count, index_first and
// index_count are filled in) and its data sections.
struct NodeChunk {
  ChunkRecord record;
  std::vector<Section> sections;
};

// A file of one row group of `rows` rows whose every node, a nested column's
// included, gets its chunk from `chunks`, in the pre-order of `columns`'
// nodes.
inline Bytes tree_file(const std::vector<footer_fixture::Column>& columns, uint64_t rows,
                       const std::vector<NodeChunk>& chunks) {
  using footer_fixture::put;
  footer_fixture::Options options;
  options.row_counts = {0};
  footer_fixture::File file = footer_fixture::make_file(columns, options);
  footer_fixture::Footer& f = file.footer;
  f.row_groups = {RowGroupEntry{rows, 0}};
  f.header.row_count = rows;
  if (chunks.size() != f.nodes.size()) return {};

  // The image holds the head's room too, so that section offsets are file
  // offsets. Each node's directory block comes before its sections.
  Bytes image(kFileHeadBytes, 0);
  for (size_t n = 0; n < chunks.size(); ++n) {
    const NodeChunk& chunk = chunks[n];
    const uint64_t dir_offset = image.size();
    const uint64_t dir_bytes = directory_block_bytes(1, chunk.sections.size());
    image.resize(image.size() + dir_bytes, 0);
    std::vector<SectionEntry> entries;
    for (const Section& s : chunk.sections) {
      entries.push_back(fixture::append_stored(image, s.kind, s.stored, s.encoding, s.codec,
                                               s.encoded_bytes, s.plain_bytes));
    }
    uint64_t first = align_section(image.size()), end = first;
    if (entries.empty()) {
      image.resize(first, 0);
    } else {
      first = entries.front().offset;
      end = entries.back().offset + entries.back().stored_bytes;
    }
    Bytes dir;
    put(dir, DirectoryBlockHeader{kDirectoryMagic, static_cast<uint32_t>(n), 1,
                                  static_cast<uint32_t>(entries.size())});
    ChunkRecord c = chunk.record;
    c.data_first = 0;
    c.data_count = static_cast<uint32_t>(entries.size());
    c.index_first = c.data_count;
    c.index_count = 0;
    put(dir, c);
    for (const SectionEntry& e : entries) put(dir, e);
    std::memcpy(image.data() + dir_offset, dir.data(), dir.size());

    footer_fixture::NodeRecords& node = f.nodes[n];
    node.summary.directory_offset = dir_offset;
    node.summary.directory_bytes = static_cast<uint32_t>(dir_bytes);
    node.summary.directory_checksum = checksum_xxh3_64(dir.data(), dir.size());
    node.summary.data_offset = first;
    node.summary.data_bytes = end - first;
    node.blocks = {BlockExtent{end > first ? first : 0, end - first}};
  }
  file.region.assign(image.begin() + kFileHeadBytes, image.end());
  f.header.data_region_bytes = file.region.size();
  return file.bytes();
}

// A file of one column of one node whose chunk record and data sections are
// the caller's.
inline Bytes one_chunk_file(const footer_fixture::Column& column, const ChunkRecord& record,
                            const std::vector<Section>& sections) {
  return tree_file({column}, record.length, {NodeChunk{record, sections}});
}

// A NULL_TYPE column of `rows` rows: no sections at all.
inline Bytes null_rows(uint32_t rows) {
  ChunkRecord r;
  r.length = r.data_length = rows;
  r.vector_flags = SEL_IDENTITY;
  r.selection_kind = IDENTITY;
  return one_chunk_file(footer_fixture::Column("n", NULL_TYPE), r, {});
}

// An INT64 column of `rows` rows repeating one stored value.
inline Bytes constant_rows(uint32_t rows) {
  ChunkRecord r;
  r.length = rows;
  r.data_length = 1;
  r.selection_kind = CONSTANT;
  Section data;
  data.stored = fixture::raw(std::vector<int64_t>{42});
  data.encoded_bytes = data.plain_bytes = 8;
  return one_chunk_file(footer_fixture::Column("k", INT64), r, {data});
}

// A VARCHAR column of `slots` empty strings whose four slot lanes are each a
// bare bit-packing header of width 0: eight bytes that stand for 4 x slots.
inline Bytes empty_string_slots(uint32_t slots) {
  ChunkRecord r;
  r.length = r.data_length = slots;
  r.vector_flags = SEL_IDENTITY;
  r.selection_kind = IDENTITY;
  r.slot_count = slots;
  std::vector<Section> lanes;
  for (uint16_t k = 0; k < 4; ++k) {
    Section lane;
    lane.kind = static_cast<uint16_t>(kSlotLane0 + k);
    BitPackHeader h;
    h.count = slots;
    h.width = 0;
    lane.stored.resize(sizeof h);
    std::memcpy(lane.stored.data(), &h, sizeof h);
    lane.encoding = BITPACK;
    lane.encoded_bytes = sizeof h;
    lane.plain_bytes = 4 * uint64_t{slots};
    lanes.push_back(lane);
  }
  return one_chunk_file(footer_fixture::Column("s", VARCHAR), r, lanes);
}

// An INT64 column of `rows` rows over one value, whose stored selection is a
// zstd frame that claims `claimed` bytes of bit-packed codes and holds four.
inline Bytes selection_claiming(uint32_t rows, uint64_t claimed) {
  ChunkRecord r;
  r.length = rows;
  r.data_length = 1;
  r.selection_kind = STORED;
  Section data;
  data.stored = fixture::raw(std::vector<int64_t>{7});
  data.encoded_bytes = data.plain_bytes = 8;
  Section selection;
  selection.kind = kSelection;
  selection.stored = fixture::zstd_frame_promising(claimed);
  selection.encoding = BITPACK;
  selection.codec = CODEC_ZSTD;
  selection.encoded_bytes = claimed;
  selection.plain_bytes = 4 * uint64_t{rows};
  return one_chunk_file(footer_fixture::Column("k", INT64), r, {data, selection});
}

}  // namespace crafted
