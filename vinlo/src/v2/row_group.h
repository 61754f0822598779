// One row group of a version-2 file opened for decoding: its checksummed
// footer parsed into column entries and section entries, and those turned
// into the chunk nodes that section resolution, column assembly and column
// metadata share with version 3.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tolvek/core/logical_type.h"
#include "vinlo/src/common/layout.h"
#include "vinlo/src/common/status.h"
#include "vinlo/src/read/chunk_node.h"
#include "vinlo/src/read/section_resolver.h"
#include "vinlo/src/v2/records.h"

namespace vinlo::v2 {

// One column entry of a row-group footer with its subtree.
struct ParsedColumn {
  ColumnDirectoryEntry entry;  // the 80 bytes as stored
  std::string name;
  LogicalType logical{};  // zero when absent
  uint8_t has_statistics = 0;
  ColumnStatistics statistics;
  std::vector<ParsedColumn> children;
};

// The chunk nodes point at the resolver, and the resolver at the source and
// the section list, so an opened row group stays where it was built.
struct OpenedRowGroup {
  RowGroupFooterHeader header;
  std::string writer_tag;
  std::vector<ParsedColumn> columns;  // top level
  std::vector<SectionEntry> sections;
  chunk::ByteSource source;  // the row group's data region over the file bytes
  std::unique_ptr<chunk::SectionResolver> resolver;
  std::string label;  // "row group <r>'s region"
  std::vector<chunk::ChunkNode> nodes;  // one per top-level column

  OpenedRowGroup() = default;
  OpenedRowGroup(const OpenedRowGroup&) = delete;
  OpenedRowGroup& operator=(const OpenedRowGroup&) = delete;
};

// Verifies and parses row group `row_group`'s footer in the whole file
// `file`, whose directory entry the file footer has already placed inside
// the file, and builds its chunk nodes.
Status open_row_group_nodes(const uint8_t* file, const RowGroupEntry& entry, uint32_t row_group,
                            OpenedRowGroup* out);

}  // namespace vinlo::v2
