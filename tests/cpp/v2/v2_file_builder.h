// Test-only assembly of version-2 files, field by field at the offsets of the
// layout tables. Nothing here uses the reader's records or constants: every
// record is written byte by byte from the offsets below, so a reader that
// misplaces a field cannot agree with it by sharing the mistake. Bytes that no
// reader interprets carry the 0xA5 pattern, never zero.
//
//   v2_build::File f;
//   f.row_groups.push_back({3, {v2_build::int64_column("a", 11, {1, 2, 3})}});
//   v2_build::Built b = v2_build::build(f);   // b.bytes is the file
#pragma once

#include <xxhash.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace v2_build {

using Bytes = std::vector<uint8_t>;

// Filler byte for every opaque, reserved or unchecked field and for every gap, lead or footer gap
// the builder lays out.
inline constexpr uint8_t kPattern = 0xA5;

// Field offsets of the records, from the layout tables.
namespace off {
// File head (16 bytes) and tail (24 bytes).
inline constexpr size_t head_magic = 0, head_version = 4, head_endianness = 6, head_checksum = 7,
                        head_reserved = 8, head_bytes = 16;
// The tail sits in the last 24 bytes of the file; reseal finds the 8-byte footer checksum at file
// size minus 24 plus 4, so nothing may be appended after build returns.
inline constexpr size_t tail_footer_bytes = 0, tail_footer_checksum = 4, tail_version = 12,
                        tail_endianness = 14, tail_checksum = 15, tail_reserved = 16,
                        tail_magic = 20, tail_bytes = 24;
// File footer header (56 bytes).
inline constexpr size_t ff_magic = 0, ff_layout_version = 4, ff_reserved = 6, ff_row_count = 8,
                        ff_row_group_count = 16, ff_column_count = 20, ff_file_uuid = 24,
                        ff_created_at = 40, ff_writer_tag_bytes = 48, ff_opaque = 52, ff_bytes = 56;
// Row-group directory entry (56 bytes).
inline constexpr size_t rg_row_count = 0, rg_first_row = 8, rg_data_offset = 16, rg_data_bytes = 24,
                        rg_footer_offset = 32, rg_footer_checksum = 40, rg_footer_bytes = 48,
                        rg_reserved = 52, rg_bytes = 56;
// Row-group footer header (48 bytes).
inline constexpr size_t rf_row_count = 0, rf_column_count = 8, rf_section_count = 12,
                        rf_opaque = 16, rf_writer_tag_bytes = 40, rf_opaque2 = 44, rf_bytes = 48;
// Column directory entry (80 bytes).
inline constexpr size_t col_field_id = 0, col_name_bytes = 4, col_type = 8, col_vector_flags = 12,
                        col_has_logical = 13, col_selection_kind = 14, col_value_order = 15,
                        col_length = 16, col_data_length = 20, col_child_count = 24,
                        col_data_first = 28, col_data_count = 32, col_statistics_bytes = 36,
                        col_slot_count = 40, col_arena_used = 48, col_arena_capacity = 56,
                        col_payloads_elided = 64, col_opaque = 65, col_index_first = 68,
                        col_index_count = 72, col_opaque2 = 76, col_bytes = 80;
// Schema entry (20 bytes).
inline constexpr size_t sc_field_id = 0, sc_name_bytes = 4, sc_type = 8, sc_has_logical = 12,
                        sc_unchecked = 13, sc_child_count = 16, sc_bytes = 20;
// Section entry (48 bytes).
inline constexpr size_t se_kind = 0, se_encoding = 2, se_codec = 3, se_reserved = 4, se_offset = 8,
                        se_stored = 16, se_encoded = 24, se_plain = 32, se_checksum = 40,
                        se_bytes = 48;
// Statistics record (56 bytes) and the sketch words after it.
inline constexpr size_t st_flags = 0, st_reserved = 4, st_min = 8, st_max = 16, st_null_count = 24,
                        st_sum_lo = 32, st_sum_hi = 40, st_ndv = 48, st_k = 56,
                        st_hash_count = 60, st_hashes = 64;
}  // namespace off

inline constexpr uint32_t kHeadMagic = 0x4C4E4956u;    // "VINL"
inline constexpr uint32_t kFooterMagic = 0x494C4E56u;  // "VNLI"
// OR'd into the flags by sketch_blob, so a record stored with flags 0x3 reads back as 0x103.
inline constexpr uint32_t kSketchFlag = 0x100;

// Section kinds, encodings and types the builder's own helpers use.
inline constexpr uint16_t kKindData = 1, kKindSelection = 2, kKindValidity = 3, kKindArena = 5,
                          kKindLane0 = 6, kKindBloom = 256, kKindZoneMap = 258;
inline constexpr uint32_t kTypeInt64 = 4, kTypeVarchar = 60, kTypeArray = 80;

// ------------------------------------------------------------------ bytes

inline void put(Bytes& b, size_t at, const void* p, size_t n) {
  // Bounds-checked so a wrong offset throws instead of corrupting the buffer; records must be
  // grown before their fields are written.
  if (at + n > b.size()) throw std::out_of_range("v2_build: write past the end");
  std::memcpy(b.data() + at, p, n);
}
inline void put_u8(Bytes& b, size_t at, uint8_t v) { put(b, at, &v, 1); }
inline void put_u16(Bytes& b, size_t at, uint16_t v) {
  // Little-endian: 0x1234 is stored as 0x34 then 0x12, whatever the host byte order.
  uint8_t x[2] = {uint8_t(v), uint8_t(v >> 8)};
  put(b, at, x, 2);
}
inline void put_u32(Bytes& b, size_t at, uint32_t v) {
  uint8_t x[4];
  for (int i = 0; i < 4; ++i) x[i] = uint8_t(v >> (8 * i));
  put(b, at, x, 4);
}
inline void put_u64(Bytes& b, size_t at, uint64_t v) {
  uint8_t x[8];
  for (int i = 0; i < 8; ++i) x[i] = uint8_t(v >> (8 * i));
  put(b, at, x, 8);
}
inline uint64_t get_u64(const Bytes& b, size_t at) {
  uint64_t v = 0;
  // Reads little-endian by folding bytes from the highest address down; b.at throws if the 8 bytes
  // run past the end.
  for (int i = 7; i >= 0; --i) v = (v << 8) | b.at(at + i);
  return v;
}
inline uint32_t get_u32(const Bytes& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b.at(at + i);
  return v;
}

// Appends a zero-filled record of `n` bytes and returns where it starts.
inline size_t grow(Bytes& b, size_t n, uint8_t fill = 0) {
  // The returned offset is the old size, so callers write fields at that offset plus the off::
  // constants.
  size_t at = b.size();
  b.resize(at + n, fill);
  return at;
}
inline void append(Bytes& b, const void* p, size_t n) {
  const auto* q = static_cast<const uint8_t*>(p);
  b.insert(b.end(), q, q + n);
}
inline void append(Bytes& b, const std::string& s) { append(b, s.data(), s.size()); }
inline void append(Bytes& b, const Bytes& s) { append(b, s.data(), s.size()); }

// The one hash used for section, row-group footer and file footer checksums.
inline uint64_t xxh3(const uint8_t* p, size_t n) { return XXH3_64bits(p, n); }

// ------------------------------------------------------------------ description

struct Section {
  uint16_t kind = kKindData;
  uint8_t encoding = 0;
  uint8_t codec = 0;
  Bytes stored;
  // Bytes after undoing the codec and the encoding; UINT64_MAX takes the
  // stored size.
  uint64_t encoded_bytes = UINT64_MAX;
  // Same sentinel rule as encoded_bytes: UINT64_MAX writes the stored size into the section entry.
  uint64_t plain_bytes = UINT64_MAX;
  // Shifts this section's offset without changing its stored bytes, which gives unaligned offsets.
  uint32_t gap_before = 0;  // pattern bytes laid before it in the region
};

// Directory slice fields are not kept here; write_row_group derives data_first, data_count,
// index_first and index_count from where the sections land in the section list.
struct Column {
  uint32_t field_id = 0;
  std::string name;
  uint32_t type = 0;
  uint8_t vector_flags = 0;
  uint8_t has_logical = 0;
  std::array<uint8_t, 12> logical{};
  uint8_t selection_kind = 1;  // IDENTITY
  uint8_t value_order = 0;
  uint32_t length = 0;
  uint32_t data_length = 0;
  // Written to the region and listed before index, both in vector order.
  std::vector<Section> data;
  std::vector<Section> index;
  uint64_t slot_count = 0;
  uint64_t arena_used = 0;
  uint64_t arena_capacity = 0;
  uint8_t payloads_elided = 0;
  // Copied verbatim after the footer's column and section entries; its size goes into the column
  // entry's statistics length.
  Bytes statistics;  // the row-group footer's blob; empty for none
  std::vector<Column> children;
};

struct RowGroup {
  uint64_t row_count = 0;
  std::vector<Column> columns;
  // One blob per column node in pre-order for the file statistics area;
  // missing or empty entries are written as absent.
  std::vector<Bytes> file_statistics;
  std::string writer_tag = "rg-tag";
  // Region offsets in the directory include the lead, so data_offset points at pattern bytes, not
  // at the first section.
  uint32_t region_lead = 0;    // pattern bytes at the start of the data region
  uint32_t footer_gap = 0;     // pattern bytes between the region and its footer
  Bytes footer_trailer;        // bytes after the last blob of its footer
  // Only the section list is reversed; the data region keeps pre-order, so list order and region
  // order then differ.
  bool reverse_section_list = false;  // list the last column's sections first
};

struct SortKeyDescription {
  uint32_t column = 0;
  uint8_t descending = 0;
  uint8_t nulls_first = 1;
};

// A schema entry tree; by default the file's schema is row group 0's columns.
struct SchemaColumn {
  uint32_t field_id = 0;
  std::string name;
  uint32_t type = 0;
  uint8_t has_logical = 0;
  std::array<uint8_t, 12> logical{};
  std::vector<SchemaColumn> children;
};

// The value handed to build; every size, offset and checksum in the output is computed from it.
struct File {
  std::array<uint8_t, 16> uuid{};
  uint64_t created_at_unix_us = 0;
  std::string writer_tag;
  std::vector<RowGroup> row_groups;
  // Indices into row_groups; empty means 0, 1, 2 and so on. Directory entries stay in index order
  // whatever the placement.
  std::vector<size_t> placement;  // row groups in the order their regions are laid out
  std::vector<SchemaColumn> schema;  // empty: taken from row group 0
  // Only when set is schema used; otherwise row group 0's column tree is converted by schema_of.
  bool explicit_schema = false;
  std::vector<SortKeyDescription> cluster_keys;
  Bytes footer_trailer;  // bytes after the last statistics blob of the file footer
};

struct Built {
  Bytes bytes;
  // Keys are set by build and write_row_group, such as "entry0", "rg1.section3" or "rg0.col0.1",
  // so tests can patch a field and then call reseal.
  std::map<std::string, size_t> at;  // named field and record offsets
  // Row-group footers as built: offset, length and where their checksum is.
  struct FooterPlace {
    // checksum_at is the footer checksum field inside the row group's directory entry, which lies
    // within the file footer.
    size_t offset, length, checksum_at;
  };
  std::vector<FooterPlace> footers;
  size_t file_footer = 0, file_footer_bytes = 0;

  // Throws on an unknown name so a mistyped key fails the test instead of patching offset zero.
  size_t where(const std::string& name) const {
    auto it = at.find(name);
    if (it == at.end()) throw std::out_of_range("v2_build: no field " + name);
    return it->second;
  }
};

// ------------------------------------------------------------------ statistics blobs

struct Statistics {
  uint32_t flags = 0;
  uint32_t reserved = 0;
  int64_t min = 0, max = 0;
  uint64_t null_count = 0, sum_lo = 0;
  int64_t sum_hi = 0;
  uint64_t ndv = 0;
};

// A blob of `length` bytes: a prefix of the record, and with a sketch the
// capacity, the hash count and the hashes; pattern bytes beyond.
inline Bytes statistics_blob(const Statistics& s, size_t length) {
  // Full 56-byte record first; the caller's length then decides how much of it survives.
  Bytes full(56);
  put_u32(full, off::st_flags, s.flags);
  put_u32(full, off::st_reserved, s.reserved);
  put_u64(full, off::st_min, uint64_t(s.min));
  put_u64(full, off::st_max, uint64_t(s.max));
  put_u64(full, off::st_null_count, s.null_count);
  put_u64(full, off::st_sum_lo, s.sum_lo);
  put_u64(full, off::st_sum_hi, uint64_t(s.sum_hi));
  put_u64(full, off::st_ndv, s.ndv);
  // A short length truncates the record: length 8 keeps only flags and the reserved word.
  Bytes out(full.begin(), full.begin() + std::min<size_t>(length, 56));
  // Lengths above 56 are padded with the pattern, which sketch_blob then partly overwrites.
  out.resize(length, kPattern);
  return out;
}

inline Bytes sketch_blob(Statistics s, uint32_t k, const std::vector<uint64_t>& hashes,
                         size_t extra = 0) {
  s.flags |= kSketchFlag;
  // 64 bytes cover the record plus k and the hash count; then 8 bytes per hash and `extra` pattern
  // bytes. Three hashes and extra 9 give 64 + 24 + 9 = 97 bytes.
  Bytes out = statistics_blob(s, 64 + 8 * hashes.size() + extra);
  put_u32(out, off::st_k, k);
  put_u32(out, off::st_hash_count, uint32_t(hashes.size()));
  for (size_t i = 0; i < hashes.size(); ++i) put_u64(out, off::st_hashes + 8 * i, hashes[i]);
  return out;
}

// ------------------------------------------------------------------ column helpers

inline Section plain_section(uint16_t kind, const Bytes& plain) {
  // Stored bytes are the plain bytes; encoding and codec stay 0, and both size fields stay at the
  // sentinel.
  Section s;
  s.kind = kind;
  s.stored = plain;
  return s;
}

// An INT64 column with identity selection and plain data.
inline Column int64_column(const std::string& name, uint32_t field_id,
                           const std::vector<int64_t>& values) {
  Column c;
  c.field_id = field_id;
  c.name = name;
  c.type = kTypeInt64;
  // Length and data length are both the value count, and one data section holds 8 bytes per value.
  c.length = c.data_length = uint32_t(values.size());
  Bytes data(8 * values.size());
  for (size_t i = 0; i < values.size(); ++i) put_u64(data, 8 * i, uint64_t(values[i]));
  c.data.push_back(plain_section(kKindData, data));
  return c;
}

// A VARCHAR column with identity selection: four slot lanes and an arena
// with the bytes of every string longer than 12 bytes.
inline Column string_column(const std::string& name, uint32_t field_id,
                            const std::vector<std::string>& values) {
  Column c;
  c.field_id = field_id;
  c.name = name;
  c.type = kTypeVarchar;
  c.length = c.data_length = uint32_t(values.size());
  const size_t n = values.size();
  // Lane k holds 4 bytes per row: lane 0 the length, lanes 1 to 3 the inline bytes or the prefix
  // and arena offset.
  Bytes lanes[4] = {Bytes(4 * n), Bytes(4 * n), Bytes(4 * n), Bytes(4 * n)};
  Bytes arena;
  for (size_t i = 0; i < n; ++i) {
    const std::string& v = values[i];
    put_u32(lanes[0], 4 * i, uint32_t(v.size()));
    // Up to 12 bytes sit inline across lanes 1 to 3, zero-padded: "ab" gives lane 0 = 2, lane 1 =
    // 'a','b',0,0, lanes 2 and 3 zero.
    if (v.size() <= 12) {
      uint8_t inline_bytes[12] = {};
      std::memcpy(inline_bytes, v.data(), v.size());
      put(lanes[1], 4 * i, inline_bytes, 4);
      put(lanes[2], 4 * i, inline_bytes + 4, 4);
      put(lanes[3], 4 * i, inline_bytes + 8, 4);
    } else {
      // Built with the first character in the high byte, then written little-endian by put_u32;
      // v[0..3] exists because the string is longer than 12.
      uint32_t prefix = 0;  // big-endian first four bytes
      for (int k = 0; k < 4; ++k) prefix = (prefix << 8) | uint8_t(v[k]);
      put_u32(lanes[1], 4 * i, prefix);
      // Lane 3 takes the string's start in the arena; lane 2 stays zero for these rows.
      put_u32(lanes[3], 4 * i, uint32_t(arena.size()));
      append(arena, v);
    }
  }
  for (int k = 0; k < 4; ++k) c.data.push_back(plain_section(uint16_t(kKindLane0 + k), lanes[k]));
  // The arena section exists only when some string exceeds 12 bytes; the slot and arena counts are
  // set either way.
  if (!arena.empty()) c.data.push_back(plain_section(kKindArena, arena));
  c.slot_count = n;
  c.arena_used = c.arena_capacity = arena.size();
  return c;
}

// A file of one row group that holds `column` alone and has its rows.
inline File file_of(Column column) {
  // The row count comes from the column's length, so the directory and footer counts agree with
  // the single column.
  RowGroup rg;
  rg.row_count = column.length;
  rg.columns = {std::move(column)};
  File f;
  f.row_groups.push_back(std::move(rg));
  return f;
}

// ------------------------------------------------------------------ assembly

namespace detail {

struct Listed {
  const Column* column;
  std::string path;
};

// Paths are dotted child indices from the top, such as "1.0" for the first child of the second
// column; they name blob keys in Built::at.
inline void preorder(const std::vector<Column>& columns, const std::string& prefix,
                     std::vector<Listed>* out) {
  for (size_t i = 0; i < columns.size(); ++i) {
    // Children follow their parent directly, so the list order is pre-order.
    std::string path = prefix.empty() ? std::to_string(i) : prefix + "." + std::to_string(i);
    out->push_back({&columns[i], path});
    preorder(columns[i].children, path, out);
  }
}

struct Placed {
  uint64_t offset = 0;
  uint64_t stored = 0;
  const Section* section = nullptr;
};

// Where one column's data and index sections start in the footer's section list, and how many
// there are.
struct ColumnSlices {
  uint32_t data_first = 0, data_count = 0, index_first = 0, index_count = 0;
};

// Writes entries in pre-order, each entry followed by its name and optional 12 logical bytes and
// then its children's entries.
inline void write_column_entries(Bytes& f, const std::vector<Column>& columns,
                                 const std::string& prefix, const std::string& key,
                                 const std::map<const Column*, ColumnSlices>& slices,
                                 std::map<std::string, size_t>* at) {
  for (size_t i = 0; i < columns.size(); ++i) {
    const Column& c = columns[i];
    std::string path = prefix.empty() ? std::to_string(i) : prefix + "." + std::to_string(i);
    const size_t e = grow(f, off::col_bytes);
    (*at)[key + ".col" + path] = e;
    // Throws if a column was not listed; every node from preorder has a slice.
    const ColumnSlices& s = slices.at(&c);
    put_u32(f, e + off::col_field_id, c.field_id);
    put_u32(f, e + off::col_name_bytes, uint32_t(c.name.size()));
    put_u32(f, e + off::col_type, c.type);
    put_u8(f, e + off::col_vector_flags, c.vector_flags);
    put_u8(f, e + off::col_has_logical, c.has_logical);
    put_u8(f, e + off::col_selection_kind, c.selection_kind);
    put_u8(f, e + off::col_value_order, c.value_order);
    put_u32(f, e + off::col_length, c.length);
    put_u32(f, e + off::col_data_length, c.data_length);
    put_u32(f, e + off::col_child_count, uint32_t(c.children.size()));
    put_u32(f, e + off::col_data_first, s.data_first);
    put_u32(f, e + off::col_data_count, s.data_count);
    put_u32(f, e + off::col_statistics_bytes, uint32_t(c.statistics.size()));
    put_u64(f, e + off::col_slot_count, c.slot_count);
    put_u64(f, e + off::col_arena_used, c.arena_used);
    put_u64(f, e + off::col_arena_capacity, c.arena_capacity);
    put_u8(f, e + off::col_payloads_elided, c.payloads_elided);
    // Three opaque bytes and four more after the index slice get the pattern so a reader that
    // interprets them misreads visibly.
    for (size_t k = 0; k < 3; ++k) put_u8(f, e + off::col_opaque + k, kPattern);
    put_u32(f, e + off::col_index_first, s.index_first);
    put_u32(f, e + off::col_index_count, s.index_count);
    for (size_t k = 0; k < 4; ++k) put_u8(f, e + off::col_opaque2 + k, kPattern);
    append(f, c.name);
    if (c.has_logical) append(f, c.logical.data(), c.logical.size());
    write_column_entries(f, c.children, path, key, slices, at);
  }
}

// Same pre-order layout as column entries: fixed 20 bytes, name, optional logical bytes, then
// children.
inline void write_schema_entries(Bytes& f, const std::vector<SchemaColumn>& columns) {
  for (const SchemaColumn& c : columns) {
    const size_t e = grow(f, off::sc_bytes);
    put_u32(f, e + off::sc_field_id, c.field_id);
    put_u32(f, e + off::sc_name_bytes, uint32_t(c.name.size()));
    put_u32(f, e + off::sc_type, c.type);
    put_u8(f, e + off::sc_has_logical, c.has_logical);
    for (size_t k = 0; k < 3; ++k) put_u8(f, e + off::sc_unchecked + k, kPattern);
    put_u32(f, e + off::sc_child_count, uint32_t(c.children.size()));
    append(f, c.name);
    if (c.has_logical) append(f, c.logical.data(), c.logical.size());
    write_schema_entries(f, c.children);
  }
}

// Copies identity, type and logical bytes only; section and statistics data do not reach the file
// schema.
inline std::vector<SchemaColumn> schema_of(const std::vector<Column>& columns) {
  std::vector<SchemaColumn> out;
  for (const Column& c : columns) {
    SchemaColumn s;
    s.field_id = c.field_id;
    s.name = c.name;
    s.type = c.type;
    s.has_logical = c.has_logical;
    s.logical = c.logical;
    s.children = schema_of(c.children);
    out.push_back(std::move(s));
  }
  return out;
}

// Counts every node, nested ones included: a column with two children counts 3.
inline size_t count_nodes(const std::vector<SchemaColumn>& columns) {
  size_t n = 0;
  for (const SchemaColumn& c : columns) n += 1 + count_nodes(c.children);
  return n;
}

// Region and footer of one row group; fills the directory fields.
struct RegionPlace {
  uint64_t data_offset = 0, data_bytes = 0, footer_offset = 0, footer_bytes = 0;
};

// Appends one row group's data region and then its footer at the current end of f, and returns the
// extents for its directory entry.
inline RegionPlace write_row_group(Bytes& f, const RowGroup& rg, size_t r,
                                   std::map<std::string, size_t>* at) {
  const std::string key = "rg" + std::to_string(r);
  RegionPlace place;
  place.data_offset = f.size();
  grow(f, rg.region_lead, kPattern);

  std::vector<Listed> listed;
  preorder(rg.columns, "", &listed);
  // Stored bytes in pre-order, each column's data sections then its index
  // sections.
  std::map<const Section*, uint64_t> offsets;
  // Absolute file offsets are recorded per section so the section entries written later can point
  // back into the region.
  for (const Listed& l : listed) {
    for (const auto* list : {&l.column->data, &l.column->index}) {
      for (const Section& s : *list) {
        grow(f, s.gap_before, kPattern);
        offsets[&s] = f.size();
        append(f, s.stored);
      }
    }
  }
  // Data bytes include the lead and every gap_before but not footer_gap; a zero-row group with no
  // lead gives 0.
  place.data_bytes = f.size() - place.data_offset;
  grow(f, rg.footer_gap, kPattern);

  // The section list, column by column in list order.
  std::vector<const Section*> list;
  std::map<const Column*, ColumnSlices> slices;
  std::vector<Listed> order = listed;
  // The reversed copy of pre-order is used for the list alone; blobs below keep pre-order.
  if (rg.reverse_section_list) order.assign(listed.rbegin(), listed.rend());
  for (const Listed& l : order) {
    ColumnSlices s;
    // Slices index the combined list: with two columns of 1 and 5 sections, the second column's
    // data_first is 1.
    s.data_first = uint32_t(list.size());
    for (const Section& x : l.column->data) list.push_back(&x);
    s.data_count = uint32_t(l.column->data.size());
    s.index_first = uint32_t(list.size());
    for (const Section& x : l.column->index) list.push_back(&x);
    s.index_count = uint32_t(l.column->index.size());
    slices[l.column] = s;
  }

  // The footer starts right after footer_gap, so with a zero gap its offset equals data_offset
  // plus data_bytes.
  place.footer_offset = f.size();
  (*at)[key + ".footer"] = f.size();
  const size_t h = grow(f, off::rf_bytes);
  put_u64(f, h + off::rf_row_count, rg.row_count);
  put_u32(f, h + off::rf_column_count, uint32_t(rg.columns.size()));
  put_u32(f, h + off::rf_section_count, uint32_t(list.size()));
  // 24 opaque pattern bytes cover offsets 16 through 39 of the header.
  for (size_t k = 0; k < 24; ++k) put_u8(f, h + off::rf_opaque + k, kPattern);
  put_u32(f, h + off::rf_writer_tag_bytes, uint32_t(rg.writer_tag.size()));
  for (size_t k = 0; k < 4; ++k) put_u8(f, h + off::rf_opaque2 + k, kPattern);
  append(f, rg.writer_tag);
  (*at)[key + ".columns"] = f.size();
  write_column_entries(f, rg.columns, "", key, slices, at);
  (*at)[key + ".sections"] = f.size();
  for (size_t i = 0; i < list.size(); ++i) {
    const Section& s = *list[i];
    const size_t e = grow(f, off::se_bytes);
    (*at)[key + ".section" + std::to_string(i)] = e;
    // Stored size is always the real byte count; only the encoded and plain sizes can be
    // overridden.
    const uint64_t stored = s.stored.size();
    const uint64_t offset = offsets.at(&s);
    put_u16(f, e + off::se_kind, s.kind);
    put_u8(f, e + off::se_encoding, s.encoding);
    put_u8(f, e + off::se_codec, s.codec);
    put_u64(f, e + off::se_offset, offset);
    put_u64(f, e + off::se_stored, stored);
    put_u64(f, e + off::se_encoded, s.encoded_bytes == UINT64_MAX ? stored : s.encoded_bytes);
    put_u64(f, e + off::se_plain, s.plain_bytes == UINT64_MAX ? stored : s.plain_bytes);
    // The checksum covers the bytes already laid in the region at the recorded offset, including
    // any patched stored content.
    put_u64(f, e + off::se_checksum, xxh3(f.data() + offset, stored));
  }
  (*at)[key + ".blobs"] = f.size();
  // Blobs follow pre-order and skip empty statistics, matching the zero statistics length written
  // into that column's entry.
  for (const Listed& l : listed) {
    if (!l.column->statistics.empty()) {
      (*at)[key + ".blob" + l.path] = f.size();
      append(f, l.column->statistics);
    }
  }
  append(f, rg.footer_trailer);
  // The trailer counts toward the footer length, so the footer checksum covers it too.
  place.footer_bytes = f.size() - place.footer_offset;
  return place;
}

}  // namespace detail

// Recomputes every row-group footer checksum, then the file footer checksum,
// over the extents as built: a patched field then reaches the check behind
// the checksums.
inline void reseal(Bytes& f, const Built& b) {
  // Row-group footer checksums go first because they sit inside the file footer extent, which is
  // hashed next.
  for (const Built::FooterPlace& p : b.footers) {
    put_u64(f, p.checksum_at, xxh3(f.data() + p.offset, p.length));
  }
  // The tail's footer checksum is found relative to the end of f, so f must keep the length it had
  // when built.
  put_u64(f, f.size() - off::tail_bytes + off::tail_footer_checksum,
          xxh3(f.data() + b.file_footer, b.file_footer_bytes));
}

// Lays out head, row-group regions and footers in placement order, then the file footer and tail,
// filling checksums last.
inline Built build(const File& file) {
  Built b;
  Bytes& f = b.bytes;
  // Only the magic and version are set; the rest of the 16 head bytes stay zero.
  const size_t head = grow(f, off::head_bytes);
  put_u32(f, head + off::head_magic, kHeadMagic);
  put_u16(f, head + off::head_version, 2);

  const size_t R = file.row_groups.size();
  // A placement naming a row group twice writes it twice, and the later place wins in places.
  std::vector<size_t> placement = file.placement;
  if (placement.empty()) {
    for (size_t r = 0; r < R; ++r) placement.push_back(r);
  }
  std::vector<detail::RegionPlace> places(R);
  for (size_t r : placement) places[r] = detail::write_row_group(f, file.row_groups[r], r, &b.at);

  // Without an explicit schema and with no row groups, the schema is empty and the statistics area
  // gets no entries.
  const std::vector<SchemaColumn> schema =
      file.explicit_schema ? file.schema
                           : (R > 0 ? detail::schema_of(file.row_groups[0].columns)
                                    : std::vector<SchemaColumn>{});
  // The node count fixes how many blobs each row group gets in the statistics area.
  const size_t nodes = detail::count_nodes(schema);
  uint64_t total = 0;
  for (const RowGroup& rg : file.row_groups) total += rg.row_count;

  // The file footer starts right after the last laid-out row-group footer.
  b.file_footer = f.size();
  b.at["footer"] = f.size();
  const size_t h = grow(f, off::ff_bytes);
  put_u32(f, h + off::ff_magic, kFooterMagic);
  put_u16(f, h + off::ff_layout_version, 2);
  put_u64(f, h + off::ff_row_count, total);
  put_u32(f, h + off::ff_row_group_count, uint32_t(R));
  put_u32(f, h + off::ff_column_count, uint32_t(schema.size()));
  put(f, h + off::ff_file_uuid, file.uuid.data(), 16);
  put_u64(f, h + off::ff_created_at, file.created_at_unix_us);
  put_u32(f, h + off::ff_writer_tag_bytes, uint32_t(file.writer_tag.size()));
  for (size_t k = 0; k < 4; ++k) put_u8(f, h + off::ff_opaque + k, kPattern);
  append(f, file.writer_tag);

  uint64_t first_row = 0;
  std::vector<size_t> entry_at(R);
  for (size_t r = 0; r < R; ++r) {
    const size_t e = grow(f, off::rg_bytes);
    entry_at[r] = e;
    b.at["entry" + std::to_string(r)] = e;
    put_u64(f, e + off::rg_row_count, file.row_groups[r].row_count);
    // First rows accumulate in index order: counts 5, 0, 17, 2 give first rows 0, 5, 5, 22.
    put_u64(f, e + off::rg_first_row, first_row);
    put_u64(f, e + off::rg_data_offset, places[r].data_offset);
    put_u64(f, e + off::rg_data_bytes, places[r].data_bytes);
    put_u64(f, e + off::rg_footer_offset, places[r].footer_offset);
    // Footer length is narrowed to 32 bits; the checksum field is left for reseal.
    put_u32(f, e + off::rg_footer_bytes, uint32_t(places[r].footer_bytes));
    first_row += file.row_groups[r].row_count;
  }
  b.at["schema"] = f.size();
  detail::write_schema_entries(f, schema);
  b.at["cluster"] = f.size();
  // A 4-byte cluster header whose first two bytes hold the key count; each key then takes 8 bytes,
  // the column at +0, the flags at +4 and +5.
  const size_t spec = grow(f, 4);
  put_u16(f, spec, uint16_t(file.cluster_keys.size()));
  for (const SortKeyDescription& k : file.cluster_keys) {
    const size_t e = grow(f, 8);
    put_u32(f, e, k.column);
    put_u8(f, e + 4, k.descending);
    put_u8(f, e + 5, k.nulls_first);
  }
  b.at["statistics"] = f.size();
  // R times nodes entries, row group by row group: 4 row groups with 2 nodes give 8
  // length-prefixed blobs.
  for (size_t r = 0; r < R; ++r) {
    const std::vector<Bytes>& blobs = file.row_groups[r].file_statistics;
    for (size_t n = 0; n < nodes; ++n) {
      const Bytes empty;
      // Missing entries become length 0, and entries beyond the node count are never written.
      const Bytes& blob = n < blobs.size() ? blobs[n] : empty;
      b.at["stats" + std::to_string(r) + "." + std::to_string(n)] = f.size();
      const size_t len = grow(f, 4);
      put_u32(f, len, uint32_t(blob.size()));
      append(f, blob);
    }
  }
  append(f, file.footer_trailer);
  // The footer length runs from the footer magic through the trailer and excludes the tail.
  b.file_footer_bytes = f.size() - b.file_footer;

  // The tail's checksum byte and reserved field stay zero; the footer checksum is written by
  // reseal.
  const size_t tail = grow(f, off::tail_bytes);
  put_u32(f, tail + off::tail_footer_bytes, uint32_t(b.file_footer_bytes));
  put_u16(f, tail + off::tail_version, 2);
  put_u32(f, tail + off::tail_magic, kHeadMagic);

  for (size_t r = 0; r < R; ++r) {
    b.footers.push_back({size_t(places[r].footer_offset), size_t(places[r].footer_bytes),
                         entry_at[r] + off::rg_footer_checksum});
  }
  // Runs only after every footer and the tail exist, since both checksum passes read final bytes.
  reseal(f, b);
  return b;
}

}  // namespace v2_build
