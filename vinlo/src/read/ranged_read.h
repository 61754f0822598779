// Reading a version-3 file from a remote object range by range. The caller
// fetches bytes itself; the library says which ranges to fetch:
//   1. the tail (footer_extent), then the footer: open_reader_ranged;
//   2. plan_directory_fetch, fetch, attach_directories;
//   3. plan_fetch for the columns and row groups wanted, fetch, and the
//      fetched-range read_morsel for each row group.
// Fetched bytes are borrowed only for the call that receives them; nothing
// read keeps a pointer into them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tolvek/core/column.h"
#include "vinlo/src/common/read_records.h"
#include "vinlo/src/common/status.h"

namespace vinlo {

namespace v3 {
struct ReaderState;

// One range per unattached node of `nodes` (node order): its directory block,
// stretched over its first block's data when `with_first_block` is set.
// Coalesced into `out`, which is written only at the end.
Status plan_directories(const ReaderState& state, const std::vector<uint32_t>& nodes,
                        bool with_first_block, const FetchPolicy& policy,
                        std::vector<ByteRange>* out);

// One range per node and run of consecutive row groups over its non-empty
// data sections; index sections are never planned. `row_groups` must be
// ascending, distinct and below the row-group count.
Status plan_chunks(const ReaderState& state, const std::vector<uint32_t>& nodes,
                   const std::vector<uint32_t>& row_groups, const FetchPolicy& policy,
                   std::vector<ByteRange>* out);
}  // namespace v3

// Opens a reader from the last `tail_len` bytes of the object (at least the
// 24-byte tail) and the footer the tail locates. No node is attached and no
// file byte is kept. `out` is assigned only on success.
Status open_reader_ranged(const void* tail, std::size_t tail_len, const void* footer,
                          std::size_t footer_len, uint64_t footer_offset, uint64_t object_size,
                          FileReader* out);

// The directory blocks still to fetch for `columns` (empty: every column).
Status plan_directory_fetch(const FileReader& reader, const std::vector<std::string>& columns,
                            bool with_first_block, const FetchPolicy& policy,
                            std::vector<ByteRange>* out);

// Checks and attaches the directory block of every unattached node of
// `columns` from `fetched`. Attachments made before a failure stay, so a
// second call with the missing ranges completes the rest.
Status attach_directories(FileReader* reader, const std::vector<std::string>& columns,
                          const std::vector<FetchedRange>& fetched);

// The data sections to fetch for `columns` over `row_groups`.
Status plan_fetch(const FileReader& reader, const std::vector<std::string>& columns,
                  const std::vector<uint32_t>& row_groups, const FetchPolicy& policy,
                  std::vector<ByteRange>* out);

// One row group read from fetched ranges; every section it needs must lie in
// one of them. `out` is filled only when every column succeeded.
Status read_morsel(const FileReader& reader, uint32_t row_group, const ReadOptions& options,
                   const std::vector<FetchedRange>& fetched, CxxMorsel* out);

// Merges ranges, sorted by offset and then length so that the same plan comes
// out on every run: a gap is bridged while the run's gap bytes stay within
// `max_waste_ratio` of its useful bytes, and a run grows past
// `max_range_bytes` (when not 0) only by ranges it already covers.
void coalesce(std::vector<ByteRange> ranges, const FetchPolicy& policy,
              std::vector<ByteRange>* out);

}  // namespace vinlo
