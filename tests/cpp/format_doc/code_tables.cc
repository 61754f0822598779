/*
 * Collects, once per process, a description of the file format taken from the compiled record
 * structs, enums and constants rather than from hand-written numbers. build() fills a CodeTables
 * in three parts. First come the records, each with its name, its sizeof and, for each listed
 * member, its offset, size and type name. Then come named value sets for the enums and flag masks,
 * and then a flat list of format constants. code_tables() caches that result and hands out the
 * same object on every call.
 */
#include "format_doc/code_tables.h"

#include <cstddef>
#include <type_traits>

#include "tolvek/core/logical_type.h"
#include "tolvek/core/string_layout.h"
#include "tolvek/core/types.h"
#include "vinlo/src/common/bitpack.h"
#include "vinlo/src/common/layout.h"
#include "vinlo/src/v2/records.h"
#include "vinlo/src/write/bloom.h"
#include "vinlo/src/write/section_emit.h"

namespace vinlo::format_doc {
namespace {

// The document's name of a field's type.
template <class T>
std::string type_name() {
  // Arrays recurse on the element type and then append the outer extent. For example, uint8_t[16]
  // gives "u8[16]", and int32_t[2][3] gives "i32[3]" followed by "[2]", so it becomes "i32[3][2]".
  if constexpr (std::is_array_v<T>) {
    return type_name<std::remove_extent_t<T>>() + "[" + std::to_string(std::extent_v<T>) + "]";
  } else {
    // This fails at compile time for any listed field that is neither an integer nor an array of
    // integers, such as an enum-typed or floating-point member. Record fields must therefore be
    // declared with integer types.
    static_assert(std::is_integral_v<T>, "file records hold integers and byte arrays only");
    // The prefix comes from signedness and the width from the byte size: int64_t gives "i64" and
    // uint16_t gives "u16".
    return (std::is_signed_v<T> ? "i" : "u") + std::to_string(8 * sizeof(T));
  }
}

// Enums are named by their underlying integer type, while plain integer types pass straight
// through to type_name. This lets a value set report its storage type either way.
template <class E>
std::string underlying_name() {
  if constexpr (std::is_enum_v<E>) {
    return type_name<std::underlying_type_t<E>>();
  } else {
    return type_name<E>();
  }
}

// Used inside a block that names the record type R.
#define FIELD(f) CodeField{#f, offsetof(R, f), sizeof(R::f), type_name<decltype(R::f)>()}
// The name is the argument spelled exactly as written, and the value is cast to uint64_t. A
// negative signed value would therefore appear as its two's-complement wrap.
#define VALUE(v) CodeValue{#v, static_cast<uint64_t>(v)}

// Records, value sets and constants appear in the order written here. Each field list is written
// by hand, so offsets and sizes track the structs but membership does not. An unlisted member or
// padding shows up only as a gap between field offsets and the record's byte count.
CodeTables build() {
  CodeTables t;
  // Captures t by reference and appends one CodeRecord per call, so the output order is the call
  // order below.
  auto record = [&](const char* name, uint64_t bytes, std::vector<CodeField> fields) {
    t.records.push_back(CodeRecord{name, bytes, std::move(fields)});
  };
  {
    using R = FileHead;
    // Each brace block rebinds R, because the FIELD macro reads offsetof(R, f) and sizeof(R::f)
    // through that alias. The string passed first is the record's name in the tables and is not
    // derived from R.
    record("FileHead", sizeof(R),
           {FIELD(magic), FIELD(version), FIELD(endianness), FIELD(checksum_algorithm), FIELD(reserved)});
  }
  {
    using R = FileTail;
    record("FileTail", sizeof(R),
           {FIELD(footer_bytes), FIELD(footer_checksum), FIELD(version), FIELD(endianness),
            FIELD(checksum_algorithm), FIELD(reserved), FIELD(magic)});
  }
  {
    using R = DirectoryBlockHeader;
    record("DirectoryBlockHeader", sizeof(R),
           {FIELD(magic), FIELD(node), FIELD(chunk_count), FIELD(section_count)});
  }
  {
    using R = ChunkRecord;
    record("ChunkRecord", sizeof(R),
           {FIELD(length), FIELD(data_length), FIELD(vector_flags), FIELD(selection_kind),
            FIELD(value_order), FIELD(payloads_elided), FIELD(data_first), FIELD(data_count),
            FIELD(index_first), FIELD(index_count), FIELD(reserved), FIELD(slot_count),
            FIELD(arena_used), FIELD(arena_capacity), FIELD(reserved2)});
  }
  {
    using R = SectionEntry;
    record("SectionEntry", sizeof(R),
           {FIELD(kind), FIELD(encoding), FIELD(codec), FIELD(reserved), FIELD(offset),
            FIELD(stored_bytes), FIELD(encoded_bytes), FIELD(plain_bytes), FIELD(checksum)});
  }
  {
    using R = ZoneMapHeader;
    record("ZoneMapHeader", sizeof(R), {FIELD(chunk_rows), FIELD(chunk_count)});
  }
  {
    using R = ZoneMapEntry;
    record("ZoneMapEntry", sizeof(R), {FIELD(min_ordinal), FIELD(max_ordinal)});
  }
  {
    using R = FooterHeader;
    record("FooterHeader", sizeof(R),
           {FIELD(magic), FIELD(layout_version), FIELD(reserved), FIELD(row_count),
            FIELD(row_group_count), FIELD(column_count), FIELD(file_uuid), FIELD(created_at_unix_us),
            FIELD(writer_tag_bytes), FIELD(block_row_groups), FIELD(data_region_bytes)});
  }
  {
    using R = RowGroupEntry;
    record("RowGroupEntry", sizeof(R), {FIELD(row_count), FIELD(first_row)});
  }
  {
    using R = SchemaEntry;
    record("SchemaEntry", sizeof(R),
           {FIELD(field_id), FIELD(name_bytes), FIELD(type), FIELD(has_logical), FIELD(reserved),
            FIELD(child_count)});
  }
  {
    using R = LogicalType;
    record("LogicalType", sizeof(R),
           {FIELD(kind), FIELD(unit), FIELD(offset_minutes), FIELD(precision), FIELD(scale),
            FIELD(reserved), FIELD(dimension)});
  }
  {
    using R = ClusterSpecHeader;
    record("ClusterSpecHeader", sizeof(R), {FIELD(key_count), FIELD(reserved)});
  }
  {
    using R = SortKey;
    record("SortKey", sizeof(R),
           {FIELD(column), FIELD(descending), FIELD(nulls_first), FIELD(reserved)});
  }
  {
    using R = ColumnSummary;
    record("ColumnSummary", sizeof(R),
           {FIELD(directory_offset), FIELD(directory_bytes), FIELD(reserved),
            FIELD(directory_checksum), FIELD(data_offset), FIELD(data_bytes), FIELD(index_offset),
            FIELD(index_bytes), FIELD(block_count), FIELD(child_count)});
  }
  {
    using R = BlockExtent;
    record("BlockExtent", sizeof(R), {FIELD(offset), FIELD(length)});
  }
  {
    using R = SketchHeader;
    record("SketchHeader", sizeof(R),
           {FIELD(hash_family), FIELD(reserved), FIELD(k), FIELD(hash_count)});
  }
  {
    using R = StatisticsBlob;
    record("StatisticsBlob", sizeof(R), {FIELD(statistics_bytes)});
  }
  {
    using R = ColumnStatistics;
    record("ColumnStatistics", sizeof(R),
           {FIELD(flags), FIELD(reserved), FIELD(min_ordinal), FIELD(max_ordinal), FIELD(null_count),
            FIELD(sum_lo), FIELD(sum_hi), FIELD(ndv)});
  }
  {
    using R = BitPackHeader;
    record("BitPackHeader", sizeof(R), {FIELD(count), FIELD(width), FIELD(reserved)});
  }
  {
    using R = DeltaHeader;
    record("DeltaHeader", sizeof(R),
           {FIELD(count), FIELD(item_width), FIELD(bit_width), FIELD(reserved)});
  }
  {
    using R = v2::FileFooterHeader;
    // These v2 structs share short names with the records above, such as RowGroupEntry. The "v2::"
    // prefix in the name string is what keeps their table entries distinct.
    record("v2::FileFooterHeader", sizeof(R),
           {FIELD(magic), FIELD(layout_version), FIELD(reserved), FIELD(row_count),
            FIELD(row_group_count), FIELD(column_count), FIELD(file_uuid), FIELD(created_at_unix_us),
            FIELD(writer_tag_bytes), FIELD(opaque)});
  }
  {
    using R = v2::RowGroupEntry;
    record("v2::RowGroupEntry", sizeof(R),
           {FIELD(row_count), FIELD(first_row), FIELD(data_offset), FIELD(data_bytes),
            FIELD(footer_offset), FIELD(footer_checksum), FIELD(footer_bytes), FIELD(reserved)});
  }
  {
    using R = v2::RowGroupFooterHeader;
    record("v2::RowGroupFooterHeader", sizeof(R),
           {FIELD(row_count), FIELD(column_count), FIELD(section_count), FIELD(opaque),
            FIELD(writer_tag_bytes), FIELD(opaque2)});
  }
  {
    using R = v2::ColumnDirectoryEntry;
    record("v2::ColumnDirectoryEntry", sizeof(R),
           {FIELD(field_id), FIELD(name_bytes), FIELD(type), FIELD(vector_flags), FIELD(has_logical),
            FIELD(selection_kind), FIELD(value_order), FIELD(length), FIELD(data_length),
            FIELD(child_count), FIELD(data_first), FIELD(data_count), FIELD(statistics_bytes),
            FIELD(slot_count), FIELD(arena_used), FIELD(arena_capacity), FIELD(payloads_elided),
            FIELD(opaque), FIELD(index_first), FIELD(index_count), FIELD(opaque2)});
  }

  // Each set records its name, the storage type name and the values in the order listed.
  auto values = [&](const char* name, std::string type, std::vector<CodeValue> list) {
    t.value_sets.push_back(CodeValueSet{name, std::move(type), std::move(list)});
  };
  // The enumerator names are written unqualified, so each must be visible unqualified in this
  // scope. The string in each entry is that bare name.
  values("Endianness", underlying_name<Endianness>(), {VALUE(LITTLE)});
  values("ChecksumAlgorithm", underlying_name<ChecksumAlgorithm>(), {VALUE(XXH3_64)});
  values("SectionKind", underlying_name<SectionKind>(),
         {VALUE(kData), VALUE(kSelection), VALUE(kValidity), VALUE(kStringSlots), VALUE(kArena),
          VALUE(kSlotLane0), VALUE(kSlotLane1), VALUE(kSlotLane2), VALUE(kSlotLane3), VALUE(kBloom),
          VALUE(kReservedIndexKind), VALUE(kZoneMap)});
  values("SelectionKind", underlying_name<SelectionKind>(),
         {VALUE(CONSTANT), VALUE(IDENTITY), VALUE(STORED)});
  values("ValueOrder", underlying_name<ValueOrder>(), {VALUE(UNORDERED), VALUE(ASCENDING)});
  // The flag bits have no enum of their own, so their storage type is taken from the
  // ChunkRecord::vector_flags member itself. As a result the type named here always matches that
  // field's declared width.
  values("vector_flags", type_name<decltype(ChunkRecord::vector_flags)>(),
         {VALUE(SEL_IDENTITY), VALUE(SEL_PERMUTATION), VALUE(DATA_ASCENDING),
          VALUE(DATA_ALL_REFERENCED), VALUE(VECTOR_BIT4), VALUE(VECTOR_BIT5)});
  values("Encoding", underlying_name<Encoding>(), {VALUE(PLAIN), VALUE(BITPACK), VALUE(DELTA_BITPACK)});
  values("SectionCodec", underlying_name<SectionCodec>(),
         {VALUE(CODEC_NONE), VALUE(CODEC_ZSTD), VALUE(CODEC_LZ4)});
  values("StatisticsFlag", underlying_name<StatisticsFlag>(),
         {VALUE(STAT_MIN), VALUE(STAT_MAX), VALUE(STAT_NULL_COUNT), VALUE(STAT_SUM),
          VALUE(STAT_VECTOR_BIT4), VALUE(STAT_VECTOR_BIT5), VALUE(STAT_NDV), VALUE(STAT_NDV_EXACT),
          VALUE(STAT_V2_SKETCH)});
  values("KmvHashFamily", underlying_name<KmvHashFamily>(),
         {VALUE(NO_SKETCH), VALUE(V2_ROW_GROUP), VALUE(VECTOR_HASH)});
  // Entries are listed in the order written, and the table does not check that values are
  // distinct. Any enumerator missing from this list is simply absent from the set.
  values("TolvekType", underlying_name<TolvekType>(),
         {VALUE(INT8), VALUE(INT16), VALUE(INT32), VALUE(INT64), VALUE(INT64_ALIAS_5), VALUE(FLOAT32),
          VALUE(FLOAT64), VALUE(INT32_ALIAS_30), VALUE(INT64_ALIAS_40), VALUE(INT32_ALIAS_41),
          VALUE(INT64_ALIAS_42), VALUE(INTERVAL), VALUE(BOOL), VALUE(VARCHAR), VALUE(STRING_ALIAS_63),
          VALUE(VARBINARY), VALUE(STRING_ALIAS_65), VALUE(ARRAY), VALUE(NULL_TYPE), VALUE(FIXED_DIM_102),
          VALUE(DECIMAL128), VALUE(UINT8), VALUE(UINT16), VALUE(UINT32), VALUE(UINT64), VALUE(UUID)});

  // These constants use the same name-and-cast form as the value sets. The two v2 constants build
  // CodeValue directly, without the cast, and spell out their qualified names.
  t.constants = {
      VALUE(kFileHeadBytes),     VALUE(kFileTailBytes),     VALUE(kFooterHeaderBytes),
      VALUE(kMinFileBytes),      VALUE(kFileMagic),         VALUE(kFooterMagic),
      VALUE(kDirectoryMagic),    VALUE(kWriteVersion),      VALUE(kMinReadVersion),
      VALUE(kSectionAlignment),  VALUE(kSketchK),           VALUE(kMaxNestingDepth),
      VALUE(kZoneMapChunkRows),  VALUE(kFirstIndexKind),    VALUE(kCompressMinBytes),
      VALUE(kBloomHeaderBytes),  VALUE(kBloomBlockBytes),   VALUE(kStringInlineMax),
      VALUE(kStringElidedOffset),
      CodeValue{"v2::kLayoutVersion", v2::kLayoutVersion},
      CodeValue{"v2::kSketchBlobHeaderBytes", v2::kSketchBlobHeaderBytes},
  };
  // The caller receives the filled tables. code_tables() keeps them in a static, so this runs
  // once.
  return t;
}

#undef FIELD
#undef VALUE

}  // namespace

// The function-local static is built on the first call, and concurrent first callers wait for that
// single build. Every call then returns a reference to the same object, which stays valid for the
// rest of the program.
const CodeTables& code_tables() {
  static const CodeTables tables = build();
  return tables;
}

}  // namespace vinlo::format_doc
