// Records of a version-2 vinlo file, the layout before directory blocks: one
// data region and one checksummed footer per row group, and a file footer
// that indexes the row groups. The head, tail, schema entries, cluster spec,
// section entries and statistics record are shared with version 3
// (common/layout.h). Bytes that no reader interprets are kept as opaque
// arrays so that nothing is ever derived from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace vinlo::v2 {

inline constexpr uint16_t kLayoutVersion = 2;
// Statistics blob with STAT_V2_SKETCH: the 56-byte record, then k and the
// hash count, then the hashes.
inline constexpr uint64_t kSketchBlobHeaderBytes = 64;

struct FileFooterHeader {
  uint32_t magic = 0;  // kFooterMagic
  uint16_t layout_version = 0;
  uint16_t reserved = 0;  // rejected when non-zero
  uint64_t row_count = 0;
  uint32_t row_group_count = 0;
  uint32_t column_count = 0;
  uint8_t file_uuid[16] = {};
  uint64_t created_at_unix_us = 0;
  uint32_t writer_tag_bytes = 0;
  uint8_t opaque[4] = {};
};

// One row group of the file footer's directory, in row order.
struct RowGroupEntry {
  uint64_t row_count = 0;
  uint64_t first_row = 0;
  uint64_t data_offset = 0;  // the row group's data region
  uint64_t data_bytes = 0;
  uint64_t footer_offset = 0;  // at or after the end of the data region
  uint64_t footer_checksum = 0;
  uint32_t footer_bytes = 0;
  uint32_t reserved = 0;  // rejected when non-zero
};

struct RowGroupFooterHeader {
  uint64_t row_count = 0;
  uint32_t column_count = 0;
  uint32_t section_count = 0;
  uint8_t opaque[24] = {};
  uint32_t writer_tag_bytes = 0;
  uint8_t opaque2[4] = {};
};

// One column of one row group: followed by name_bytes of name, a 12-byte
// LogicalType when has_logical is non-zero, then child_count entry trees.
struct ColumnDirectoryEntry {
  uint32_t field_id = 0;
  uint32_t name_bytes = 0;
  uint32_t type = 0;  // TolvekType code
  uint8_t vector_flags = 0;
  uint8_t has_logical = 0;
  uint8_t selection_kind = 0;  // SelectionKind
  uint8_t value_order = 0;     // ValueOrder
  uint32_t length = 0;
  uint32_t data_length = 0;
  uint32_t child_count = 0;
  uint32_t data_first = 0;
  uint32_t data_count = 0;
  uint32_t statistics_bytes = 0;  // this column's blob after the section list; 0 = none
  uint64_t slot_count = 0;
  uint64_t arena_used = 0;
  uint64_t arena_capacity = 0;
  uint8_t payloads_elided = 0;
  uint8_t opaque[3] = {};
  uint32_t index_first = 0;
  uint32_t index_count = 0;
  uint8_t opaque2[4] = {};
};

#define VINLO_V2_RECORD(T, bytes)                                        \
  static_assert(sizeof(T) == (bytes), #T " size");                       \
  static_assert(std::is_trivially_copyable_v<T>, #T " copies verbatim"); \
  static_assert(std::is_standard_layout_v<T>, #T " has a fixed layout")

VINLO_V2_RECORD(FileFooterHeader, 56);
VINLO_V2_RECORD(RowGroupEntry, 56);
VINLO_V2_RECORD(RowGroupFooterHeader, 48);
VINLO_V2_RECORD(ColumnDirectoryEntry, 80);
#undef VINLO_V2_RECORD

static_assert(offsetof(FileFooterHeader, row_count) == 8);
static_assert(offsetof(FileFooterHeader, row_group_count) == 16);
static_assert(offsetof(FileFooterHeader, file_uuid) == 24);
static_assert(offsetof(FileFooterHeader, created_at_unix_us) == 40);
static_assert(offsetof(FileFooterHeader, writer_tag_bytes) == 48);
static_assert(offsetof(RowGroupEntry, footer_checksum) == 40);
static_assert(offsetof(RowGroupEntry, footer_bytes) == 48);
static_assert(offsetof(RowGroupEntry, reserved) == 52);
static_assert(offsetof(RowGroupFooterHeader, section_count) == 12);
static_assert(offsetof(RowGroupFooterHeader, writer_tag_bytes) == 40);
static_assert(offsetof(ColumnDirectoryEntry, vector_flags) == 12);
static_assert(offsetof(ColumnDirectoryEntry, length) == 16);
static_assert(offsetof(ColumnDirectoryEntry, child_count) == 24);
static_assert(offsetof(ColumnDirectoryEntry, statistics_bytes) == 36);
static_assert(offsetof(ColumnDirectoryEntry, slot_count) == 40);
static_assert(offsetof(ColumnDirectoryEntry, payloads_elided) == 64);
static_assert(offsetof(ColumnDirectoryEntry, index_first) == 68);
static_assert(offsetof(ColumnDirectoryEntry, index_count) == 72);

}  // namespace vinlo::v2
