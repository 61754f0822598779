// Reading a whole file held in memory: its metadata, one row group's
// metadata, an opened reader for repeated reads, and one row group as a
// batch. The file bytes are borrowed for the call (for a FileReader, for the
// reader's life); nothing decoded points into them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tolvek/core/column.h"
#include "vinlo/src/common/read_records.h"
#include "vinlo/src/common/status.h"

namespace vinlo {

// The footer only: no directory block and no section is read. `out` is left
// untouched on failure.
Status read_metadata(const void* file, std::size_t size, FileMetadata* out);

// One row group's column metadata. Every directory block of the file is
// checked on the way. `out` may be partly filled on failure.
Status read_row_group_metadata(const void* file, std::size_t size, uint32_t row_group,
                               RowGroupMetadata* out);

// Opens the file for repeated reads; the caller keeps `file` alive and
// unchanged while it uses the reader. Every directory block is checked and
// attached. `out` is assigned in one step, and only on success.
Status open_reader(const void* file, std::size_t size, FileReader* out);

// One row group as a batch; `out` is filled only when every column succeeded.
Status read_morsel(const void* file, std::size_t size, uint32_t row_group,
                   const ReadOptions& options, CxxMorsel* out);
Status read_morsel(const FileReader& reader, uint32_t row_group, const ReadOptions& options,
                   CxxMorsel* out);

}  // namespace vinlo
