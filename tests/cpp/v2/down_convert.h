// Copies the sections of a version-3 file, row group by row group, into a
// version-2 container assembled by the test builder: the breadth of the
// version-3 writer (every type, codec and read-acceleration setting) in
// version-2 files. Reads the source through the version-3 reader's state,
// never through the version-2 reader under test.
#pragma once

#include <cstring>
#include <stdexcept>
#include <vector>

#include "read/read_test_support.h"
#include "v2/v2_file_builder.h"
#include "vinlo/src/common/read_records.h"
#include "vinlo/src/read/read_ops.h"
#include "vinlo/src/read/v3_footer.h"

namespace down_convert {

using namespace vinlo;
using v2_build::Bytes;

inline Bytes statistics_bytes(const RowGroupColumnStatistics& e) {
  if (!e.present) return {};
  const ColumnStatistics s = read_test::statistics_of(e);
  Bytes blob(sizeof s);
  std::memcpy(blob.data(), &s, sizeof s);
  return blob;
}

inline int g_compressed = 0;  // sections copied with a codec, to show the codecs are covered

inline v2_build::Section copy_section(const Bytes& v3, const SectionEntry& e) {
  g_compressed += e.codec != CODEC_NONE;
  v2_build::Section s;
  s.kind = e.kind;
  s.encoding = e.encoding;
  s.codec = e.codec;
  s.stored.assign(v3.begin() + e.offset, v3.begin() + e.offset + e.stored_bytes);
  s.encoded_bytes = e.encoded_bytes;
  s.plain_bytes = e.plain_bytes;
  return s;
}

inline v2_build::Column copy_column(const Bytes& v3, const v3::ReaderState& state, uint32_t n, uint32_t r) {
  const v3::Node& node = state.nodes[n];
  const ChunkRecord& c = node.chunks[r];
  v2_build::Column out;
  out.field_id = node.field_id;
  out.name = node.name;
  out.type = node.type;
  out.vector_flags = c.vector_flags;
  out.has_logical = node.has_logical;
  std::memcpy(out.logical.data(), &node.logical, sizeof node.logical);
  out.selection_kind = c.selection_kind;
  out.value_order = c.value_order;
  out.length = c.length;
  out.data_length = c.data_length;
  for (uint32_t i = 0; i < c.data_count; ++i) {
    out.data.push_back(copy_section(v3, node.sections[c.data_first + i]));
  }
  for (uint32_t i = 0; i < c.index_count; ++i) {
    out.index.push_back(copy_section(v3, node.sections[c.index_first + i]));
  }
  out.slot_count = c.slot_count;
  out.arena_used = c.arena_used;
  out.arena_capacity = c.arena_capacity;
  out.payloads_elided = c.payloads_elided;
  out.statistics = statistics_bytes(node.statistics[r]);
  for (uint32_t child : node.children) out.children.push_back(copy_column(v3, state, child, r));
  return out;
}

// The version-3 file's row groups as version-2 row groups, every other one
// with its section list reversed.
inline Bytes convert(const Bytes& v3) {
  FileReader reader;
  Status st = open_reader(v3.data(), v3.size(), &reader);
  if (!st.ok()) throw std::runtime_error(st.message);
  const v3::ReaderState& state = *reader.v3_state;
  const FileMetadata& m = reader.metadata;
  v2_build::File file;
  std::memcpy(file.uuid.data(), m.file_uuid, 16);
  file.created_at_unix_us = m.created_at_unix_us;
  file.writer_tag = m.writer_tag;
  for (const SortKey& k : m.cluster_keys) file.cluster_keys.push_back({k.column, k.descending, k.nulls_first});
  for (uint32_t r = 0; r < m.row_groups.size(); ++r) {
    v2_build::RowGroup rg;
    rg.row_count = m.row_groups[r].row_count;
    for (uint32_t n : state.top_level) rg.columns.push_back(copy_column(v3, state, n, r));
    for (const RowGroupColumnStatistics& e : m.row_groups[r].column_statistics) {
      rg.file_statistics.push_back(statistics_bytes(e));
    }
    rg.reverse_section_list = r % 2 == 1;
    rg.region_lead = 3 * r;
    file.row_groups.push_back(rg);
  }
  return v2_build::build(file).bytes;
}

}  // namespace down_convert
