// The file footer of a version-2 file: header, writer tag, row-group
// directory, schema, cluster spec and the per-row-group statistics area, and
// the statistics blob that both the footer and the row-group footers carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vinlo/src/common/layout.h"
#include "vinlo/src/common/read_records.h"
#include "vinlo/src/common/status.h"
#include "vinlo/src/read/footer_parse.h"
#include "vinlo/src/v2/records.h"

namespace vinlo::v2 {

// One node's statistics in one row group, as the file statistics area holds
// them.
struct ParsedStatistics {
  uint8_t present = 0;  // the node's blob was non-empty
  ColumnStatistics statistics;  // zero where the blob was short
  uint32_t k = 0;
  uint8_t has_sketch = 0;
  std::vector<uint64_t> hashes;  // in stored order
};

struct ParsedFileFooter {
  FileFooterHeader header;
  std::string writer_tag;
  std::vector<RowGroupEntry> row_groups;
  std::vector<footer::ParsedSchema> schema;  // top-level entries
  std::vector<SortKey> cluster_keys;
  // One list per row group, one entry per column node in pre-order.
  std::vector<std::vector<ParsedStatistics>> statistics;
};

// Parses and checks the footer bytes of a version-2 file whose checksum the
// caller has verified; `footer_offset` is where those bytes start in the
// file. After a failure `out` holds what was parsed so far.
Status parse_file_footer(const uint8_t* footer, std::size_t length, uint64_t footer_offset,
                         ParsedFileFooter* out);

// Reads a statistics blob of `length` bytes: a prefix of the statistics
// record (the caller zeroes `statistics`), and with STAT_V2_SKETCH the sketch
// capacity and hashes. `label` names the blob in messages.
Status parse_statistics_blob(const uint8_t* blob, uint32_t length, const char* label,
                             ColumnStatistics* statistics, uint8_t* has_sketch, uint32_t* k,
                             std::vector<uint64_t>* hashes);

// The file sketch of node `node`: the union of the row groups' hashes, cut to
// k, when every row group carries a sketch of the same non-zero k for it;
// otherwise no sketch.
ColumnSketch merge_sketches(const ParsedFileFooter& parsed, uint32_t node);

}  // namespace vinlo::v2
