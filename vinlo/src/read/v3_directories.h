// The chunk side of a version-3 reader: attaching a column node's directory
// block once it has been checked completely, resolving requested column names
// into nodes, and reading one row group as a batch or as column metadata.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tolvek/core/column.h"
#include "vinlo/src/common/read_records.h"
#include "vinlo/src/common/status.h"
#include "vinlo/src/read/chunk_node.h"
#include "vinlo/src/read/section_resolver.h"
#include "vinlo/src/read/v3_footer.h"

namespace vinlo::v3 {

// Checks the directory block handed in for node `node` against its summary,
// the row-group table and the footer's block extents, and only then attaches
// its chunk records and section entries. On failure the node is unchanged.
Status attach_directory(ReaderState* state, uint32_t node, const uint8_t* bytes,
                        std::size_t length);

// `top`: the node of each requested top-level column in request order (every
// top-level column when `names` is empty); `all`: every node needed to read
// them, once each, in node order.
Status resolve_columns(const ReaderState& state, const std::vector<std::string>& names,
                       std::vector<uint32_t>* top, std::vector<uint32_t>* all);

// Appends `node` and then, depth first, its descendants.
void collect_subtree(const ReaderState& state, uint32_t node, std::vector<uint32_t>* out);

// `node` and all its descendants have their directory blocks attached.
Status require_attached(const ReaderState& state, uint32_t node);

// The chunk node of `node` in `row_group`, children included. Every resolver
// made for it is handed to `resolvers`, which must outlive the chunk node.
void build_chunk_node(const ReaderState& state, uint32_t node, uint32_t row_group,
                      const chunk::ByteSource& source,
                      std::vector<std::unique_ptr<chunk::SectionResolver>>* resolvers,
                      chunk::ChunkNode* out);

// Reads the requested columns of one row group; `out` is filled only when
// every column succeeded.
Status read_row_group(const ReaderState& state, const chunk::ByteSource& source,
                      uint32_t row_group, const ReadOptions& options, CxxMorsel* out);

// Column metadata of every top-level column of one row group, without
// decoding column data. On failure `out` may be partly filled.
Status read_row_group_metadata(const ReaderState& state, const chunk::ByteSource& source,
                               uint32_t row_group, RowGroupMetadata* out);

}  // namespace vinlo::v3
