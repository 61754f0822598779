// The patched image: the output column nodes, their placement, and the bytes
// of the new file (head, directory blocks, copied and donor regions, index
// regions, footer, tail).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vinlo/src/common/layout.h"
#include "vinlo/src/common/read_records.h"
#include "vinlo/src/common/status.h"
#include "vinlo/src/patch/patch_input.h"

namespace vinlo::patch {

inline constexpr uint32_t kNoSource = UINT32_MAX;

// One column node of the result, in output pre-order.
struct OutNode {
  uint32_t source = kNoSource;  // node index in the source file, or kNoSource
  uint32_t donor = kNoSource;   // donor index, or kNoSource
  std::string name;             // for messages: a kept node's stored name
  uint32_t child_count = 0;
  std::vector<ChunkRecord> chunks;  // one per row group
  std::vector<SectionEntry> sections;
  std::vector<BlockExtent> blocks;
  ColumnSummary summary;
  ColumnSketch sketch;
  std::vector<RowGroupColumnStatistics> statistics;  // one per row group
  // A donor node's section payloads, one per section: the donor's stored
  // bytes or a synthesised validity bitmap.
  std::vector<const std::vector<uint8_t>*> payloads;
  std::vector<std::vector<uint8_t>> bitmaps;
};

// The node list: each kept top-level column with its subtree, in file order,
// then one constant node per donor over every row group of the source.
void build_nodes(const Parsed& source, const std::vector<bool>& keep,
                 const std::vector<Donor>& donors, std::vector<OutNode>* nodes);

// Places the nodes and writes the image into `out`. `names` holds the
// result name of every top-level column of the source (used for the kept
// ones). A placement failure leaves `out` untouched.
Status write_image(const Parsed& source, const std::vector<bool>& keep,
                   const std::vector<std::string>& names, const std::vector<Donor>& donors,
                   std::vector<OutNode>& nodes, std::vector<uint8_t>* out);

}  // namespace vinlo::patch
