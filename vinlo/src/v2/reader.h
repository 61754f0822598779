// The version-2 reader: a whole version-2 file held in memory turned into
// the same metadata records and batches as a version-3 file gives. Opening
// (open_file) has checked the head, the tail and the footer checksum, and
// hands over the footer's place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tolvek/core/column.h"
#include "vinlo/src/common/read_records.h"
#include "vinlo/src/common/status.h"
#include "vinlo/src/v2/records.h"

namespace vinlo::v2 {

// What an opened FileReader keeps of a version-2 file for later row-group
// reads: its row-group directory.
struct ReaderState {
  std::vector<RowGroupEntry> row_groups;
};

// The file footer into `out`, with sketches merged across row groups. `out`
// and `state` (which may be null) are written only on success. `size` is not
// consulted: the footer places every row group inside the bytes before it.
Status read_metadata(const uint8_t* file, std::size_t size, uint64_t footer_offset,
                     uint32_t footer_bytes, FileMetadata* out, ReaderState* state);

// One row group's column metadata. `out` may be partly filled on failure.
Status read_row_group_metadata(const uint8_t* file, std::size_t size, uint64_t footer_offset,
                               uint32_t footer_bytes, uint32_t row_group, RowGroupMetadata* out);

// One row group as a batch; `out` is filled only when every column succeeded.
Status read_morsel_at(const uint8_t* file, const ReaderState& state, uint32_t row_group,
                      const ReadOptions& options, CxxMorsel* out);

}  // namespace vinlo::v2
