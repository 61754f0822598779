// Small version-3 files of one row group whose every node, a nested column's
// included, gets the chunk record and the stored sections the caller gives
// it: what a file that declares more than it stores looks like when its
// shape is an ARRAY over an element column. Every checksum is right.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "crafted_files.h"
#include "footer_fixture.h"
#include "section_image.h"
#include "vinlo/src/common/checksum.h"
#include "vinlo/src/common/layout.h"

namespace crafted {

// One node's chunk: its record (whose data_first, data_count, index_first and
// index_count are filled in) and its data sections.
struct NodeChunk {
  ChunkRecord record;
  std::vector<Section> sections;
};

// `chunks` in the pre-order of `columns`' nodes; `rows` is the row group's.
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

}  // namespace crafted
