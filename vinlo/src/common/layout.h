// Records, constants and enums of a version-3 vinlo file. Every record is
// little-endian, has no padding and is written and read by copying its bytes
// verbatim, so each layout is pinned below with static_asserts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vinlo {

// ---------------------------------------------------------------------------
// Constants

inline constexpr uint64_t kFileHeadBytes = 16;     // the data region starts here
inline constexpr uint64_t kFileTailBytes = 24;
inline constexpr uint64_t kFooterHeaderBytes = 64;
inline constexpr uint64_t kMinFileBytes = 104;     // head + footer header + tail
inline constexpr uint32_t kFileMagic = 0x4C4E4956u;       // "VINL"
inline constexpr uint32_t kFooterMagic = 0x494C4E56u;     // "VNLI"
inline constexpr uint32_t kDirectoryMagic = 0x434C4E56u;  // "VNLC"
inline constexpr uint16_t kWriteVersion = 3;
inline constexpr uint16_t kMinReadVersion = 2;
inline constexpr uint64_t kSectionAlignment = 64;
inline constexpr uint32_t kSketchK = 32;
inline constexpr uint32_t kMaxNestingDepth = 32;  // deepest accepted schema level; top level is 0
inline constexpr uint32_t kZoneMapChunkRows = 8192;
inline constexpr uint32_t kStatisticsRecordBytes = 56;

// ---------------------------------------------------------------------------
// Enums. They are plain enums with a fixed width so that they compare
// directly with the raw bytes of a record, which may hold any value.

enum Endianness : uint8_t { LITTLE = 0 };

enum ChecksumAlgorithm : uint8_t { XXH3_64 = 0 };

// Kinds below 256 are required data kinds; 256 and above are optional index
// kinds that a reader skips when it does not know them.
enum SectionKind : uint16_t {
  kData = 1,
  kSelection = 2,
  kValidity = 3,
  kStringSlots = 4,  // the old slot array; never written, refused by readers
  kArena = 5,
  kSlotLane0 = 6,
  kSlotLane1 = 7,
  kSlotLane2 = 8,
  kSlotLane3 = 9,
  kBloom = 256,
  kReservedIndexKind = 257,  // never written, skipped by readers
  kZoneMap = 258,
};
inline constexpr uint16_t kFirstIndexKind = 256;

// 3 and 4 are reserved and refused; 5 and above are unsupported.
enum Encoding : uint8_t { PLAIN = 0, BITPACK = 1, DELTA_BITPACK = 2 };

// 3 and above are unsupported. The codec is applied after the encoding.
enum SectionCodec : uint8_t { CODEC_NONE = 0, CODEC_ZSTD = 1, CODEC_LZ4 = 2 };

enum SelectionKind : uint8_t {
  CONSTANT = 0,  // every row reads value 0; data_length is 1
  IDENTITY = 1,  // row i reads value i
  STORED = 2,    // a kSelection section holds one code per row
};

enum ValueOrder : uint8_t {
  UNORDERED = 0,
  ASCENDING = 1,  // stored values distinct and ascending, codes are their ranks
};

// The hash_family byte of a stored sketch.
enum KmvHashFamily : uint8_t { NO_SKETCH = 0, V2_ROW_GROUP = 1, VECTOR_HASH = 2 };

// Bits of ColumnStatistics::flags.
enum StatisticsFlag : uint32_t {
  STAT_MIN = 0x01,
  STAT_MAX = 0x02,
  STAT_NULL_COUNT = 0x04,
  STAT_SUM = 0x08,
  STAT_VECTOR_BIT4 = 0x10,
  STAT_VECTOR_BIT5 = 0x20,
  STAT_NDV = 0x40,
  STAT_NDV_EXACT = 0x80,
  STAT_V2_SKETCH = 0x100,  // version-2 blobs only; refused in version 3
};

// ---------------------------------------------------------------------------
// Records

struct FileHead {
  uint32_t magic = 0;
  uint16_t version = 0;
  uint8_t endianness = 0;
  uint8_t checksum_algorithm = 0;
  uint64_t reserved = 0;  // rejected when non-zero
};

// The last 24 bytes of a file. The checksum sits at offset 4, off its natural
// alignment, so it is kept as raw bytes: use footer_checksum_value().
struct FileTail {
  uint32_t footer_bytes = 0;
  uint8_t footer_checksum[8] = {};
  uint16_t version = 0;
  uint8_t endianness = 0;
  uint8_t checksum_algorithm = 0;
  uint32_t reserved = 0;  // rejected when non-zero
  uint32_t magic = 0;

  uint64_t footer_checksum_value() const {
    uint64_t v;
    std::memcpy(&v, footer_checksum, sizeof v);
    return v;
  }
  void set_footer_checksum(uint64_t v) { std::memcpy(footer_checksum, &v, sizeof v); }
};

// Start of a node's directory block: followed by chunk_count ChunkRecords and
// section_count SectionEntries.
struct DirectoryBlockHeader {
  uint32_t magic = 0;
  uint32_t node = 0;  // pre-order index of the node
  uint32_t chunk_count = 0;
  uint32_t section_count = 0;
};

// One node in one row group.
struct ChunkRecord {
  uint32_t length = 0;       // rows of the row group
  uint32_t data_length = 0;  // physical values stored
  uint8_t vector_flags = 0;
  uint8_t selection_kind = 0;  // SelectionKind
  uint8_t value_order = 0;     // ValueOrder
  uint8_t payloads_elided = 0;
  uint32_t data_first = 0;
  uint32_t data_count = 0;
  uint32_t index_first = 0;
  uint32_t index_count = 0;
  uint32_t reserved = 0;  // rejected when non-zero
  uint64_t slot_count = 0;
  uint64_t arena_used = 0;
  uint64_t arena_capacity = 0;  // not checked
  uint64_t reserved2 = 0;       // rejected when non-zero
};

struct SectionEntry {
  uint16_t kind = 0;     // SectionKind
  uint8_t encoding = 0;  // Encoding
  uint8_t codec = 0;     // SectionCodec
  uint32_t reserved = 0;  // rejected when non-zero
  uint64_t offset = 0;         // absolute file offset of the stored bytes
  uint64_t stored_bytes = 0;   // bytes on disk
  uint64_t encoded_bytes = 0;  // after undoing the codec
  uint64_t plain_bytes = 0;    // after undoing the encoding
  uint64_t checksum = 0;       // XXH3-64 of the stored bytes
};

// kZoneMap payload: the header, then chunk_count entries.
struct ZoneMapHeader {
  uint32_t chunk_rows = 0;
  uint32_t chunk_count = 0;
};

struct ZoneMapEntry {
  int64_t min_ordinal = 0;  // INT64_MAX in a chunk without a valid row
  int64_t max_ordinal = 0;  // INT64_MIN in a chunk without a valid row
};

struct FooterHeader {
  uint32_t magic = 0;
  uint16_t layout_version = 0;
  uint16_t reserved = 0;  // rejected when non-zero
  uint64_t row_count = 0;
  uint32_t row_group_count = 0;
  uint32_t column_count = 0;
  uint8_t file_uuid[16] = {};
  uint64_t created_at_unix_us = 0;
  uint32_t writer_tag_bytes = 0;
  uint32_t block_row_groups = 0;
  uint64_t data_region_bytes = 0;  // footer offset - 16
};

struct RowGroupEntry {
  uint64_t row_count = 0;
  uint64_t first_row = 0;
};

// Fixed head of one schema node: followed by name_bytes of name, a 12-byte
// LogicalType when has_logical is non-zero, then child_count child trees.
struct SchemaEntry {
  uint32_t field_id = 0;
  uint32_t name_bytes = 0;
  uint32_t type = 0;  // TolvekType code
  uint8_t has_logical = 0;
  uint8_t reserved[3] = {};  // not checked
  uint32_t child_count = 0;
};

struct ClusterSpecHeader {
  uint16_t key_count = 0;
  uint16_t reserved = 0;  // rejected when non-zero
};

// The same record in memory and on disk. Exactly one of descending and
// nulls_first is non-zero.
struct SortKey {
  uint32_t column = 0;  // top-level column ordinal
  uint8_t descending = 0;
  uint8_t nulls_first = 0;
  uint16_t reserved = 0;  // rejected when non-zero
};

struct ColumnSummary {
  uint64_t directory_offset = 0;
  uint32_t directory_bytes = 0;
  uint32_t reserved = 0;  // rejected when non-zero
  uint64_t directory_checksum = 0;
  uint64_t data_offset = 0;
  uint64_t data_bytes = 0;
  uint64_t index_offset = 0;
  uint64_t index_bytes = 0;
  uint32_t block_count = 0;
  uint32_t child_count = 0;
};

struct BlockExtent {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Followed by hash_count u64 hashes, strictly ascending.
struct SketchHeader {
  uint8_t hash_family = 0;  // KmvHashFamily
  uint8_t reserved = 0;     // rejected when non-zero
  uint16_t k = 0;
  uint32_t hash_count = 0;
};

// Length prefix of one node's statistics in one row group: 56 followed by a
// ColumnStatistics record, or 0 with nothing after it.
struct StatisticsBlob {
  uint32_t statistics_bytes = 0;
};

// Statistics of one node in one row group; the same bytes in memory and in
// files.
struct ColumnStatistics {
  uint32_t flags = 0;     // StatisticsFlag bits
  uint32_t reserved = 0;  // not checked
  int64_t min_ordinal = 0;
  int64_t max_ordinal = 0;
  uint64_t null_count = 0;
  uint64_t sum_lo = 0;  // exact signed 128-bit sum: low 64 bits
  int64_t sum_hi = 0;   // high 64 bits
  uint64_t ndv = 0;
};

// Bytes of a directory block with R chunk records and N section entries.
constexpr uint64_t directory_block_bytes(uint64_t chunk_count, uint64_t section_count) {
  return sizeof(DirectoryBlockHeader) + sizeof(ChunkRecord) * chunk_count +
         sizeof(SectionEntry) * section_count;
}

// The next multiple of kSectionAlignment at or after `offset`.
constexpr uint64_t align_section(uint64_t offset) {
  return (offset + (kSectionAlignment - 1)) & ~(kSectionAlignment - 1);
}

// ---------------------------------------------------------------------------
// Layout checks

#define VINLO_RECORD(T, bytes)                                             \
  static_assert(sizeof(T) == (bytes), #T " size");                         \
  static_assert(std::is_trivially_copyable_v<T>, #T " copies verbatim");   \
  static_assert(std::is_standard_layout_v<T>, #T " has a fixed layout")

VINLO_RECORD(FileHead, 16);
VINLO_RECORD(FileTail, 24);
VINLO_RECORD(DirectoryBlockHeader, 16);
VINLO_RECORD(ChunkRecord, 64);
VINLO_RECORD(SectionEntry, 48);
VINLO_RECORD(ZoneMapHeader, 8);
VINLO_RECORD(ZoneMapEntry, 16);
VINLO_RECORD(FooterHeader, 64);
VINLO_RECORD(RowGroupEntry, 16);
VINLO_RECORD(SchemaEntry, 20);
VINLO_RECORD(ClusterSpecHeader, 4);
VINLO_RECORD(SortKey, 8);
VINLO_RECORD(ColumnSummary, 64);
VINLO_RECORD(BlockExtent, 16);
VINLO_RECORD(SketchHeader, 8);
VINLO_RECORD(StatisticsBlob, 4);
VINLO_RECORD(ColumnStatistics, 56);
#undef VINLO_RECORD

static_assert(kFileHeadBytes == sizeof(FileHead));
static_assert(kFileTailBytes == sizeof(FileTail));
static_assert(kFooterHeaderBytes == sizeof(FooterHeader));
static_assert(kMinFileBytes == kFileHeadBytes + kFooterHeaderBytes + kFileTailBytes);
static_assert(kStatisticsRecordBytes == sizeof(ColumnStatistics));

static_assert(offsetof(FileTail, footer_checksum) == 4);
static_assert(offsetof(FileTail, version) == 12);
static_assert(offsetof(FileTail, reserved) == 16);
static_assert(offsetof(FileTail, magic) == 20);
static_assert(offsetof(ChunkRecord, data_first) == 12);
static_assert(offsetof(ChunkRecord, reserved) == 28);
static_assert(offsetof(ChunkRecord, slot_count) == 32);
static_assert(offsetof(ChunkRecord, reserved2) == 56);
static_assert(offsetof(SectionEntry, offset) == 8);
static_assert(offsetof(SectionEntry, checksum) == 40);
static_assert(offsetof(FooterHeader, row_group_count) == 16);
static_assert(offsetof(FooterHeader, file_uuid) == 24);
static_assert(offsetof(FooterHeader, created_at_unix_us) == 40);
static_assert(offsetof(FooterHeader, data_region_bytes) == 56);
static_assert(offsetof(SchemaEntry, has_logical) == 12);
static_assert(offsetof(SchemaEntry, child_count) == 16);
static_assert(offsetof(SortKey, descending) == 4);
static_assert(offsetof(ColumnSummary, directory_checksum) == 16);
static_assert(offsetof(ColumnSummary, block_count) == 56);
static_assert(offsetof(SketchHeader, k) == 2);
static_assert(offsetof(SketchHeader, hash_count) == 4);
static_assert(offsetof(ColumnStatistics, sum_lo) == 32);
static_assert(offsetof(ColumnStatistics, ndv) == 48);

}  // namespace vinlo
