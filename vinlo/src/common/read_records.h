// Plain records through which readers hand results to callers and take
// requests from them. Value types: default construction gives zero numbers,
// empty texts and empty lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tolvek/core/logical_type.h"
#include "vinlo/src/common/layout.h"

namespace vinlo {

namespace v2 {
struct ReaderState;  // row-group directory of an opened version-2 file
}
namespace v3 {
struct ReaderState;  // parsed footer and directories of an opened version-3 file
}

// One schema node.
struct ColumnSchema {
  std::string name;
  uint32_t field_id = 0;
  uint32_t type = 0;  // TolvekType code
  uint8_t has_logical = 0;
  LogicalType logical{};               // all zero when absent
  std::vector<ColumnSchema> children;  // an ARRAY's element column, else empty
};

// Statistics of one node in one row group. Packed: the record follows the
// presence byte directly, 57 bytes per entry also in lists. Copy `statistics`
// out (`ColumnStatistics s = e.statistics;`) rather than binding a reference
// or pointer to it, since it is not 8-byte aligned.
#pragma pack(push, 1)
struct RowGroupColumnStatistics {
  uint8_t present = 0;
  ColumnStatistics statistics{};  // all zero when absent
};
#pragma pack(pop)
static_assert(sizeof(RowGroupColumnStatistics) == 57);

struct RowGroupSummary {
  uint64_t row_count = 0;
  uint64_t first_row = 0;
  std::vector<RowGroupColumnStatistics> column_statistics;  // one per node, pre-order
};

struct ZoneMap {
  uint32_t chunk_rows = 0;  // 0 when the file stores no zone map
  std::vector<ZoneMapEntry> chunks;
};

// The stored sketch of one column node.
struct ColumnSketch {
  uint8_t hash_family = 0;  // KmvHashFamily; 0 means no sketch
  uint32_t k = 0;
  std::vector<uint64_t> hashes;  // strictly ascending, at most k
};

struct FileMetadata {
  uint16_t version = 0;
  uint64_t row_count = 0;
  uint8_t file_uuid[16] = {};
  uint64_t created_at_unix_us = 0;
  std::string writer_tag;
  std::vector<ColumnSchema> columns;  // one tree per top-level column
  std::vector<RowGroupSummary> row_groups;
  std::vector<SortKey> cluster_keys;
  uint32_t block_row_groups = 0;  // 0 for a version-2 file
  std::vector<ColumnSketch> sketches;  // one per node, pre-order
};

// One column node of one row group.
struct ColumnMetadata {
  std::string name;
  uint32_t field_id = 0;
  uint32_t type = 0;
  uint8_t has_logical = 0;
  LogicalType logical{};
  uint32_t length = 0;
  uint32_t data_length = 0;
  uint8_t vector_flags = 0;
  uint8_t selection_kind = 0;  // SelectionKind
  uint8_t value_order = 0;     // ValueOrder
  uint64_t byte_offset = 0;    // start of the data sections of the column and its descendants
  uint64_t byte_bytes = 0;
  uint8_t has_statistics = 0;
  // Packed directly after has_statistics, as in RowGroupColumnStatistics;
  // copy it out rather than taking its address.
  ColumnStatistics statistics __attribute__((packed)) = {};
  ZoneMap zone_map;
  std::vector<uint8_t> bloom;            // decoded filter bytes; empty without one
  std::vector<ColumnMetadata> children;  // an ARRAY's element column, else empty

  // The implicit members would copy `statistics` through a reference to its
  // unaligned address; these copy its bytes instead.
  ColumnMetadata() = default;
  ColumnMetadata(const ColumnMetadata& other) { *this = other; }
  ColumnMetadata(ColumnMetadata&& other) noexcept { *this = std::move(other); }
  ColumnMetadata& operator=(const ColumnMetadata& other);
  ColumnMetadata& operator=(ColumnMetadata&& other) noexcept;

 private:
  template <typename Self, typename Other>
  static void assign(Self& to, Other&& from);
};
static_assert(offsetof(ColumnMetadata, statistics) == offsetof(ColumnMetadata, has_statistics) + 1);

struct RowGroupMetadata {
  uint64_t row_count = 0;
  std::vector<ColumnMetadata> columns;  // one per top-level column
};

struct ReadOptions {
  // Top-level columns to read, in the order wanted; duplicates kept; empty
  // means every top-level column in file order.
  std::vector<std::string> columns;
  // Empty, or one flag per entry of `columns`: non-zero reads that column's
  // string lengths only.
  std::vector<uint8_t> length_only;
};

// An opened file, for repeated reads. Only ever moved, never copied.
struct FileReader {
  const uint8_t* data = nullptr;  // borrowed whole file; null for a ranged reader
  uint64_t size = 0;
  uint16_t version = 0;  // 0 until opened successfully, then 2 or 3
  FileMetadata metadata;
  std::shared_ptr<v2::ReaderState> v2_state;
  std::shared_ptr<v3::ReaderState> v3_state;

  FileReader();
  ~FileReader();
  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
};

// How planned byte ranges are merged. There is no default policy.
struct FetchPolicy {
  double max_waste_ratio = 0;    // gap bytes tolerated per useful byte
  uint64_t max_range_bytes = 0;  // longest merged range; 0 for no limit
};

struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Bytes the caller fetched, borrowed for the call that receives them.
struct FetchedRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  const uint8_t* data = nullptr;
};

}  // namespace vinlo
