// The version-3 footer: parsed and checked into the public metadata and the
// private reader state that directory attachment, row-group reads and ranged
// planning work from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tolvek/core/logical_type.h"
#include "vinlo/src/common/layout.h"
#include "vinlo/src/common/read_records.h"
#include "vinlo/src/common/status.h"

namespace vinlo::v3 {

// One column node of the file, numbered in depth-first pre-order.
struct Node {
  ColumnSummary summary;             // as read
  std::vector<BlockExtent> blocks;   // as read; block b covers row groups b*B .. b*B+B-1
  ColumnSketch sketch;               // family 2 with its hashes, or all zero
  std::string name;
  uint32_t field_id = 0;
  uint32_t type = 0;
  uint8_t has_logical = 0;           // the stored byte; non-zero means a descriptor
  LogicalType logical;               // zero when absent
  std::vector<uint32_t> children;    // node indices, in order
  std::vector<RowGroupColumnStatistics> statistics;  // one per row group
  bool attached = false;             // directory block read and checked
  std::vector<ChunkRecord> chunks;   // filled by attachment, one per row group
  std::vector<SectionEntry> sections;  // filled by attachment
  std::string label;                 // "column '<name>''s extent", for section messages
};

struct ReaderState {
  FooterHeader header;               // as read
  uint64_t footer_offset = 0;
  std::vector<RowGroupEntry> row_groups;
  std::vector<Node> nodes;           // index = node number
  std::vector<uint32_t> top_level;   // node index of each top-level column
};

// Parses and checks the footer bytes of a version-3 file whose checksum the
// caller has verified. `metadata` is written only when every check passed; a
// failed parse leaves `state` partly filled, to be discarded.
Status parse_footer(const uint8_t* footer, std::size_t length, uint64_t footer_offset,
                    FileMetadata* metadata, ReaderState* state);

}  // namespace vinlo::v3
