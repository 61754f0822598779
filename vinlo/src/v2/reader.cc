/*
 * Adapts a version-2 file held in memory to the common reader records. read_metadata parses the
 * file footer into a local ParsedFileFooter and converts it into FileMetadata. That conversion
 * covers schema, row-group summaries, per-node statistics and merged sketches, and only the
 * row-group directory is kept in ReaderState. read_row_group_metadata reparses the file footer on
 * each call before opening one row group. read_morsel_at instead uses the directory kept by a
 * prior read_metadata with a non-null state. Both open the row group through open_row_group_nodes
 * and pass its nodes to the chunk layer.
 */
#include "vinlo/src/v2/reader.h"

#include <cstring>
#include <utility>

#include "vinlo/src/read/row_group_assembly.h"
#include "vinlo/src/v2/file_footer.h"
#include "vinlo/src/v2/row_group.h"

namespace vinlo::v2 {
namespace {

Status no_such_row_group(uint32_t row_group, std::size_t count) {
  return fail_read(Code::Malformed, "row group %u was requested but this file has %zu", row_group,
                   count);
}

}  // namespace

Status read_metadata(const uint8_t* file, std::size_t /*size*/, uint64_t footer_offset,
                     uint32_t footer_bytes, FileMetadata* out, ReaderState* state) {
  // A local parse means a failure returns before either `out` or `state` is touched.
  ParsedFileFooter parsed;
  VINLO_RETURN_IF_ERROR(parse_file_footer(file + footer_offset, footer_bytes, footer_offset, &parsed));

  FileMetadata metadata;
  const FileFooterHeader& h = parsed.header;
  metadata.version = kLayoutVersion;
  metadata.row_count = h.row_count;
  std::memcpy(metadata.file_uuid, h.file_uuid, sizeof metadata.file_uuid);
  metadata.created_at_unix_us = h.created_at_unix_us;
  metadata.writer_tag = parsed.writer_tag;
  metadata.columns.resize(parsed.schema.size());
  for (std::size_t i = 0; i < parsed.schema.size(); ++i) {
    footer::fill_schema(parsed.schema[i], &metadata.columns[i]);
  }
  metadata.cluster_keys = parsed.cluster_keys;
  // Zero, as this layout has no directory blocks grouping row groups.
  metadata.block_row_groups = 0;
  // The first list exists because a successful parse refuses zero row groups. Its size is the
  // pre-order node count, not the number of top-level columns.
  const uint32_t nodes = static_cast<uint32_t>(parsed.statistics[0].size());
  metadata.sketches.reserve(nodes);
  // One sketch per node, merged across all row groups. A node with differing or missing sketches
  // gets an empty one.
  for (uint32_t n = 0; n < nodes; ++n) metadata.sketches.push_back(merge_sketches(parsed, n));
  metadata.row_groups.resize(parsed.row_groups.size());
  for (std::size_t r = 0; r < parsed.row_groups.size(); ++r) {
    RowGroupSummary& summary = metadata.row_groups[r];
    summary.row_count = parsed.row_groups[r].row_count;
    summary.first_row = parsed.row_groups[r].first_row;
    // Every row group's list has the same node count, because the statistics area is parsed with
    // one count for all of them.
    summary.column_statistics.resize(nodes);
    for (uint32_t n = 0; n < nodes; ++n) {
      const ParsedStatistics& s = parsed.statistics[r][n];
      RowGroupColumnStatistics& entry = summary.column_statistics[n];
      entry.present = s.present;
      // The entry is packed: its record is written as bytes.
      std::memcpy(reinterpret_cast<uint8_t*>(&entry) + offsetof(RowGroupColumnStatistics, statistics),
                  &s.statistics, sizeof(ColumnStatistics));
    }
  }

  // Moved only after metadata is fully built, since `parsed` is not read afterwards.
  if (state != nullptr) state->row_groups = std::move(parsed.row_groups);
  *out = std::move(metadata);
  return Status::Ok();
}

Status read_row_group_metadata(const uint8_t* file, std::size_t /*size*/, uint64_t footer_offset,
                               uint32_t footer_bytes, uint32_t row_group, RowGroupMetadata* out) {
  ParsedFileFooter parsed;
  VINLO_RETURN_IF_ERROR(parse_file_footer(file + footer_offset, footer_bytes, footer_offset, &parsed));
  // The index is checked against this parse's directory before any row-group byte is read.
  if (row_group >= parsed.row_groups.size()) {
    return no_such_row_group(row_group, parsed.row_groups.size());
  }
  OpenedRowGroup opened;
  VINLO_RETURN_IF_ERROR(open_row_group_nodes(file, parsed.row_groups[row_group], row_group, &opened));
  out->row_count = opened.header.row_count;
  // Built in place: moving a ColumnMetadata would bind its packed statistics.
  out->columns = std::vector<ColumnMetadata>(opened.nodes.size());
  for (std::size_t i = 0; i < opened.nodes.size(); ++i) {
    VINLO_RETURN_IF_ERROR(chunk::fill_metadata(opened.nodes[i], &out->columns[i]));
  }
  return Status::Ok();
}

Status read_morsel_at(const uint8_t* file, const ReaderState& state, uint32_t row_group,
                      const ReadOptions& options, CxxMorsel* out) {
  // The kept directory is used, so no file-footer parse happens per read.
  if (row_group >= state.row_groups.size()) {
    return no_such_row_group(row_group, state.row_groups.size());
  }
  OpenedRowGroup opened;
  VINLO_RETURN_IF_ERROR(open_row_group_nodes(file, state.row_groups[row_group], row_group, &opened));
  // The row count comes from the row-group footer, which open_row_group_nodes has already required
  // to equal the directory's count.
  return chunk::build_row_group(opened.nodes, opened.header.row_count, options, out);
}

}  // namespace vinlo::v2
