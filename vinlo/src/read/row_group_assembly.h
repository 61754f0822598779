// The end of every row-group read, for both file versions: the requested
// columns assembled into one batch, and a chunk node turned into column
// metadata without decoding its data.
#pragma once

#include <cstdint>
#include <vector>

#include "tolvek/core/column.h"
#include "vinlo/src/common/read_records.h"
#include "vinlo/src/common/status.h"
#include "vinlo/src/read/chunk_node.h"

namespace vinlo::chunk {

// Builds the requested columns (every node when options.columns is empty)
// from a row group's top-level chunk nodes, checks each against `row_count`,
// and fills `out` in one step only when every column succeeded; on failure
// `out` is left exactly as it was.
Status build_row_group(const std::vector<ChunkNode>& nodes, uint64_t row_count,
                       const ReadOptions& options, CxxMorsel* out);

// Identity, shape, statistics, byte extent, Bloom filter bytes and zone map of
// a chunk node and its children. Only index sections are read. On failure
// `out` may be partly filled.
Status fill_metadata(const ChunkNode& node, ColumnMetadata* out);

}  // namespace vinlo::chunk
