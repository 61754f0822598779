// Helpers shared by the row-group, public-read, round-trip and bit-flip tests,
// the read fuzz target and the read benchmark: a batch holding a column of
// every physical type in every selection shape, files written from it, and
// canonical text dumps of batches and metadata, so that two reads can be
// compared value for value whatever physical shape each one came back in.
#pragma once

#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/column_builders.h"
#include "tolvek/core/column.h"
#include "tolvek/core/logical_type.h"
#include "tolvek/core/string_layout.h"
#include "tolvek/core/types.h"
#include "vinlo/src/common/read_records.h"
#include "vinlo/src/common/status.h"
#include "vinlo/src/write/file_writer.h"

namespace read_test {

using Bytes = std::vector<uint8_t>;
using vinlo::ColumnStatistics;

// Fills a LogicalType from the given fields and returns the pointer that logical_type_intern gives
// for it, not the address of the local d. sample_morsel passes these descriptors to columns that
// carry a logical type.
inline const LogicalType* descriptor(uint8_t kind, uint8_t unit, int16_t offset_minutes,
                                     uint8_t precision, uint8_t scale, uint32_t dimension) {
  LogicalType d;
  d.kind = kind;
  d.unit = unit;
  d.offset_minutes = offset_minutes;
  d.precision = precision;
  d.scale = scale;
  d.dimension = dimension;
  return logical_type_intern(d);
}

// ------------------------------------------------------------------ dumps

inline std::string hex(const uint8_t* p, size_t n) {
  // Writes lowercase hex, high nibble first, two characters per byte, so the byte 0x3c becomes
  // "3c" and n bytes become 2n characters.
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// Declared ahead because dump_rows and dump_row call each other: an array row dumps its child rows
// through dump_rows.
inline std::string dump_row(const TolvekVector& v, const VectorOwner* owner, uint32_t row);

// Rows [begin, end) of a column, one value each.
inline std::string dump_rows(const TolvekVector& v, const VectorOwner* owner, uint32_t begin,
                             uint32_t end) {
  std::string out;
  for (uint32_t i = begin; i < end; ++i) {
    // A comma goes between values but not before the first, so an empty range gives an empty
    // string.
    if (i > begin) out += ',';
    out += dump_row(v, owner, i);
  }
  return out;
}

// One row's value, independent of the physical shape that carries it. Reads
// every byte the value consists of, so a dangling buffer shows up under a
// sanitizer.
inline std::string dump_row(const TolvekVector& v, const VectorOwner* owner, uint32_t row) {
  // A NULL_TYPE column or an invalid row prints as "null" before the selection is read at all.
  if (v.type == NULL_TYPE || !builders::row_valid(v, row)) return "null";
  // Every row goes through the selection to a data index, so dense, constant and dictionary shapes
  // of the same values dump alike.
  const uint32_t j = v.selection[row];
  // A selection entry past data_length prints a marker instead of reading past the data.
  if (j >= v.data_length) return "!code";
  const auto* data = static_cast<const uint8_t*>(v.data);
  // Bools are packed least significant bit first: for j = 10 this reads bit 2 of byte 1.
  if (v.type == BOOL) return ((data[j / 8] >> (j % 8)) & 1) ? "T" : "F";
  if (tolvek_is_string_type(v.type)) {
    // For strings, data is a string buffer header whose slots are indexed by j.
    const auto* h = static_cast<const TolvekStringBuffer*>(v.data);
    if (j >= h->slot_count) return "!slot";
    const TolvekStringSlot& s = h->slots[j];
    // A value longer than the inline limit whose payload was left out, whether for the whole
    // buffer or for this one slot, prints only its length, such as "len29". Inline values always
    // print their bytes.
    if (s.length > kStringInlineMax && (h->payloads_elided || s.offset == kStringElidedOffset)) {
      return "len" + std::to_string(s.length);
    }
    std::string bytes = builders::slot_string(*h, s);
    // Bytes are printed as quoted hex, so binary values compare exactly and an empty string prints
    // as ''.
    return "'" + hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) + "'";
  }
  if (v.type == ARRAY) {
    // For an array, offsets j and j+1 bound its rows in the child vector: offsets 3 and 5 dump
    // child rows 3 and 4 as "[a,b]". Without an owner holding a child, a marker is printed.
    const auto* offsets = reinterpret_cast<const int32_t*>(data);
    if (owner == nullptr || !owner->child) return "!child";
    const VectorOwner& child = *owner->child;
    return "[" +
           dump_rows(child.view, &child, static_cast<uint32_t>(offsets[j]),
                     static_cast<uint32_t>(offsets[j + 1])) +
           "]";
  }
  // The width comes from the physical type and the owner's logical descriptor. Value j occupies
  // bytes j*width to j*width+width-1, so an INT32 at j = 2 prints bytes 8 to 11. A width of 0
  // prints a marker.
  const uint64_t width = tolvek_type_itemsize(v.type, owner ? owner->logical : nullptr);
  if (width == 0) return "!width";
  return hex(data + j * width, width);
}

inline std::string dump_descriptor(const LogicalType* d) {
  // A null descriptor prints as "-". Otherwise the six fields are printed separated by slashes, in
  // the order of descriptor's parameters.
  if (d == nullptr) return "-";
  char buf[96];
  std::snprintf(buf, sizeof buf, "%u/%u/%d/%u/%u/%u", d->kind, d->unit, d->offset_minutes,
                d->precision, d->scale, d->dimension);
  return buf;
}

// Gives name:type:descriptor:length= followed by every row of the view, so two columns compare
// equal only if their type, descriptor and values all match.
inline std::string dump_column(const std::string& name, const CxxColumn& c) {
  const VectorOwner* owner = c.owner.get();
  std::string out = name + ":" + std::to_string(c.view.type) + ":" +
                    dump_descriptor(owner ? owner->logical : nullptr) + ":" +
                    std::to_string(c.view.length) + "=";
  out += dump_rows(c.view, owner, 0, c.view.length);
  return out;
}

inline std::string dump_morsel(const CxxMorsel& m) {
  // A row-count line comes first, then one line per column. A column beyond the names vector is
  // labelled "?".
  std::string out = "rows=" + std::to_string(m.row_count) + "\n";
  for (size_t i = 0; i < m.columns.size(); ++i) {
    out += dump_column(i < m.names.size() ? m.names[i] : "?", m.columns[i]) + "\n";
  }
  return out;
}

// The statistics of the packed records, copied out as bytes: they are not
// aligned, so no reference may bind to them.
inline ColumnStatistics statistics_of(const vinlo::RowGroupColumnStatistics& e) {
  ColumnStatistics s;
  // Copies from the field's byte offset inside the record into an aligned local.
  std::memcpy(&s, reinterpret_cast<const uint8_t*>(&e) + offsetof(vinlo::RowGroupColumnStatistics, statistics),
              sizeof s);
  return s;
}
inline ColumnStatistics statistics_of(const vinlo::ColumnMetadata& c) {
  ColumnStatistics s;
  std::memcpy(&s, reinterpret_cast<const uint8_t*>(&c) + offsetof(vinlo::ColumnMetadata, statistics), sizeof s);
  return s;
}

inline std::string dump_statistics(uint8_t present, const ColumnStatistics& s) {
  // Statistics that are not present print as "nostats". Otherwise the flags print in hex and the
  // 128-bit sum prints as its low and high halves.
  if (!present) return "nostats";
  char buf[256];
  std::snprintf(buf, sizeof buf, "f%x min%" PRId64 " max%" PRId64 " n%" PRIu64 " s%" PRIu64
                                 ":%" PRId64 " d%" PRIu64,
                s.flags, s.min_ordinal, s.max_ordinal, s.null_count, s.sum_lo, s.sum_hi, s.ndv);
  return buf;
}

inline std::string dump_schema(const vinlo::ColumnSchema& c) {
  std::string out = c.name + "#" + std::to_string(c.field_id) + ":" + std::to_string(c.type) +
                    ":" + (c.has_logical ? dump_descriptor(&c.logical) : std::string("-"));
  // Children are printed recursively in parentheses, so nested schemas print in full.
  for (const auto& child : c.children) out += "(" + dump_schema(child) + ")";
  return out;
}

inline std::string dump_metadata(const vinlo::FileMetadata& m) {
  // The header line, then the schema, cluster keys, row groups with their per-column statistics,
  // and sketches, one per line. Two metadata reads can therefore be compared as strings.
  std::string out = "v" + std::to_string(m.version) + " rows" + std::to_string(m.row_count) +
                    " uuid" + hex(m.file_uuid, 16) + " at" +
                    std::to_string(m.created_at_unix_us) + " tag'" + m.writer_tag + "' B" +
                    std::to_string(m.block_row_groups) + "\n";
  for (const auto& c : m.columns) out += "schema " + dump_schema(c) + "\n";
  for (const auto& k : m.cluster_keys) {
    out += "key " + std::to_string(k.column) + "/" + std::to_string(k.descending) + "/" +
           std::to_string(k.nulls_first) + "\n";
  }
  for (const auto& rg : m.row_groups) {
    out += "rg " + std::to_string(rg.row_count) + "@" + std::to_string(rg.first_row);
    for (const auto& s : rg.column_statistics) {
      out += " [" + dump_statistics(s.present, statistics_of(s)) + "]";
    }
    out += "\n";
  }
  for (const auto& s : m.sketches) {
    out += "sketch " + std::to_string(s.hash_family) + "/" + std::to_string(s.k);
    for (uint64_t h : s.hashes) out += " " + std::to_string(h);
    out += "\n";
  }
  return out;
}

inline std::string dump_column_metadata(const vinlo::ColumnMetadata& c) {
  const ColumnStatistics stats = statistics_of(c);
  std::string out = c.name + "#" + std::to_string(c.field_id) + ":" + std::to_string(c.type) +
                    ":" + (c.has_logical ? dump_descriptor(&c.logical) : std::string("-")) +
                    " len" + std::to_string(c.length) + " dl" + std::to_string(c.data_length) +
                    " fl" + std::to_string(c.vector_flags) + " sk" +
                    std::to_string(c.selection_kind) + " vo" + std::to_string(c.value_order) +
                    " @" + std::to_string(c.byte_offset) + "+" + std::to_string(c.byte_bytes) +
                    " " + dump_statistics(c.has_statistics, stats) + " zm" +
                    std::to_string(c.zone_map.chunk_rows);
  // Each zone-map chunk prints as min..max.
  for (const auto& z : c.zone_map.chunks) {
    out += " " + std::to_string(z.min_ordinal) + ".." + std::to_string(z.max_ordinal);
  }
  // The bloom filter prints as raw hex, then child columns follow recursively.
  out += " bloom" + hex(c.bloom.data(), c.bloom.size());
  for (const auto& child : c.children) out += " (" + dump_column_metadata(child) + ")";
  return out;
}

inline std::string dump_row_group_metadata(const vinlo::RowGroupMetadata& m) {
  std::string out = "rows" + std::to_string(m.row_count) + "\n";
  for (const auto& c : m.columns) out += dump_column_metadata(c) + "\n";
  return out;
}

// ------------------------------------------------------------------ sample data

// A string of `n` bytes that varies with `seed`; lengths above 12 live in the
// arena.
inline std::string text(uint32_t n, uint32_t seed) {
  // Character i is 'a' + (seed*7 + i*3) % 26, so text(3, 1) gives "hkn". The arithmetic wraps in
  // uint32, and the result stays within a to z.
  std::string s(n, 'a');
  for (uint32_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (seed * 7 + i * 3) % 26);
  return s;
}

// `rows` rows of a column of every physical type, in every selection shape
// (dense, constant, dictionary), with nulls, descriptors, short and long
// strings, binary bytes, nested arrays and a NULL_TYPE column. `seed` varies
// the values between row groups; the names and types never change.
inline CxxMorsel sample_morsel(uint32_t rows, uint32_t seed) {
  using builders::dense;
  using builders::dense_nullable;
  std::vector<std::pair<std::string, CxxColumn>> cols;
  // A fixed hash of the row index mixed with the seed, computed in wrapping uint32 arithmetic.
  // Every call with the same rows and seed therefore builds the same values, which lets the tests
  // rebuild the expected data.
  auto pick = [&](uint32_t i) { return (i * 2654435761u + seed * 40503u) >> 7; };
  auto nulls = [&](uint32_t every) {
    std::vector<bool> valid(rows, true);
    // Row i is null exactly when pick(i) % every == 0.
    for (uint32_t i = 0; i < rows; ++i) valid[i] = (pick(i) % every) != 0;
    return valid;
  };

  {
    std::vector<std::optional<int8_t>> v;
    for (uint32_t i = 0; i < rows; ++i) {
      // Rows where pick % 5 == 0 are null. The rest hold pick % 200 - 100, which wraps in uint32
      // and becomes -100..99 once cast to int8.
      if (pick(i) % 5 == 0) v.push_back(std::nullopt);
      else v.push_back(static_cast<int8_t>(pick(i) % 200 - 100));
    }
    cols.emplace_back("i8", dense_nullable<int8_t>(INT8, v));
  }
  // The subtraction wraps in uint32 before the cast, so seed 1 gives -4.
  cols.emplace_back("i16", builders::constant<int16_t>(INT16, static_cast<int16_t>(-3 - seed), rows));
  {
    // A four-entry dictionary whose last entry varies with the seed. Codes are pick % 4, and rows
    // where pick % 7 == 0 are null.
    std::vector<int32_t> dict = {7, -1, 1 << 30, static_cast<int32_t>(seed)};
    std::vector<uint32_t> codes;
    for (uint32_t i = 0; i < rows; ++i) codes.push_back(pick(i) % dict.size());
    cols.emplace_back("i32", builders::dictionary<int32_t>(INT32, dict, codes, nulls(7)));
  }
  {
    std::vector<int64_t> v;
    // Ascending within and across row groups: a valid cluster key.
    for (uint32_t i = 0; i < rows; ++i) v.push_back(int64_t{1000000} * seed + 1000 * i);
    cols.emplace_back("i64", dense<int64_t>(INT64, v));
  }
  {
    std::vector<int64_t> v;
    for (uint32_t i = 0; i < rows; ++i) v.push_back(-static_cast<int64_t>(pick(i)) << 20);
    cols.emplace_back("a5", dense<int64_t>(INT64_ALIAS_5, v, {}, descriptor(3, 2, -90, 0, 0, 0)));
  }
  {
    std::vector<float> v;
    const float specials[] = {-0.0f, 0.0f, NAN, -INFINITY, 1.5f};
    for (uint32_t i = 0; i < rows; ++i) {
      // Within each run of 9 rows, the first 5 take -0, 0, NaN, -inf and 1.5 in turn. The hex dump
      // tells -0 from 0 and keeps NaN's bits. The other rows hold multiples of 1/8.
      v.push_back(i % 9 < 5 ? specials[i % 9] : static_cast<float>(pick(i) % 1000) / 8.0f);
    }
    cols.emplace_back("f32", dense<float>(FLOAT32, v, nulls(11)));
  }
  {
    // A dictionary whose entries include an extreme negative double and zero, with no nulls.
    std::vector<double> dict = {2.25, -1e300, 0.0, static_cast<double>(seed)};
    std::vector<uint32_t> codes;
    for (uint32_t i = 0; i < rows; ++i) codes.push_back(pick(i) % 4);
    cols.emplace_back("f64", builders::dictionary<double>(FLOAT64, dict, codes));
  }
  {
    std::vector<int32_t> v;
    for (uint32_t i = 0; i < rows; ++i) v.push_back(static_cast<int32_t>(pick(i) % 50));
    // The same values are written as two different physical types, one plain and one nullable with
    // a descriptor.
    cols.emplace_back("i30", dense<int32_t>(INT32_ALIAS_30, v));
    cols.emplace_back("a41", dense<int32_t>(INT32_ALIAS_41, v, nulls(3), descriptor(5, 1, 0, 0, 0, 0)));
  }
  {
    std::vector<int64_t> v;
    for (uint32_t i = 0; i < rows; ++i) v.push_back(static_cast<int64_t>(pick(i)) * 86400000000LL);
    cols.emplace_back("a40", dense<int64_t>(INT64_ALIAS_40, v, {}, descriptor(4, 3, 60, 0, 0, 0)));
    // A constant column whose value varies with the seed.
    cols.emplace_back("a42", builders::constant<int64_t>(INT64_ALIAS_42, 42 + seed, rows, {},
                                                         descriptor(6, 0, 0, 0, 0, 0)));
  }
  {
    std::vector<builders::IntervalValue> v;
    for (uint32_t i = 0; i < rows; ++i) {
      // Each entry is a pair of 64-bit fields. The first lies between -6 and 6.
      v.push_back({static_cast<int64_t>(pick(i) % 13) - 6, static_cast<int64_t>(pick(i)) * 1000});
    }
    cols.emplace_back("iv", dense<builders::IntervalValue>(INTERVAL, v, nulls(4)));
  }
  {
    std::vector<bool> b;
    for (uint32_t i = 0; i < rows; ++i) b.push_back(pick(i) % 3 == 0);
    // Bools with nulls where pick % 6 == 0, then a two-entry bool dictionary with no nulls.
    cols.emplace_back("b", builders::bools(b, nulls(6)));
    std::vector<uint32_t> codes;
    for (uint32_t i = 0; i < rows; ++i) codes.push_back(pick(i) % 2);
    cols.emplace_back("bd", builders::bools_dictionary({true, false}, codes));
  }
  {
    std::vector<std::optional<std::string>> v;
    for (uint32_t i = 0; i < rows; ++i) {
      uint32_t p = pick(i);
      if (p % 9 == 0) v.push_back(std::nullopt);
      else v.push_back(text(p % 30, p + seed));  // 0..29 bytes: short and long
    }
    cols.emplace_back("s", builders::strings(VARCHAR, v));
    // The same optional strings are written under two string types.
    cols.emplace_back("s63", builders::strings(STRING_ALIAS_63, v));
  }
  {
    // The entries are 0, 12, 13 and 40 bytes long, so they fall on both sides of the 12-byte
    // inline limit.
    std::vector<std::string> dict = {"", "twelve bytes", "thirteen byte", text(40, seed)};
    std::vector<uint32_t> codes;
    for (uint32_t i = 0; i < rows; ++i) codes.push_back(pick(i) % dict.size());
    cols.emplace_back("sd", builders::strings_dictionary(VARCHAR, dict, codes, nulls(8)));
    // A constant 25-byte string, which is longer than the inline limit.
    cols.emplace_back("sc", builders::strings_constant(STRING_ALIAS_65, text(25, seed), rows));
  }
  {
    std::vector<std::optional<std::string>> v;
    for (uint32_t i = 0; i < rows; ++i) {
      std::string s(pick(i) % 20, '\0');
      // Binary values of 0 to 19 arbitrary bytes, zeros included. None of them is null.
      for (size_t k = 0; k < s.size(); ++k) s[k] = static_cast<char>((pick(i) >> k) & 0xFF);
      v.push_back(s);
    }
    cols.emplace_back("vb", builders::strings(VARBINARY, v));
  }
  {
    // ARRAY of INT32 with null rows.
    std::vector<int32_t> offsets = {0};
    std::vector<int32_t> elements;
    for (uint32_t i = 0; i < rows; ++i) {
      // Row i holds pick % 4 elements valued i*10+k, and offsets keeps a running total. For
      // example, row 2 with 3 elements adds 20, 21 and 22 and raises the offset by 3. Rows where
      // pick % 5 == 0 are null.
      uint32_t n = pick(i) % 4;
      for (uint32_t k = 0; k < n; ++k) elements.push_back(static_cast<int32_t>(i * 10 + k));
      offsets.push_back(static_cast<int32_t>(elements.size()));
    }
    cols.emplace_back("arr", builders::array(offsets, dense<int32_t>(INT32, elements), nulls(5)));
  }
  {
    // ARRAY of ARRAY of VARCHAR.
    std::vector<int32_t> outer = {0}, inner = {0};
    std::vector<std::optional<std::string>> leaves;
    for (uint32_t i = 0; i < rows; ++i) {
      uint32_t n = pick(i) % 3;
      for (uint32_t k = 0; k < n; ++k) {
        // Inner list k of row i has (pick(i) >> k) % 3 leaves, each (i+q) % 20 bytes long.
        uint32_t m = (pick(i) >> k) % 3;
        for (uint32_t q = 0; q < m; ++q) leaves.push_back(text((i + q) % 20, seed + k));
        inner.push_back(static_cast<int32_t>(leaves.size()));
      }
      // inner starts with a 0, so inner.size() - 1 is the number of inner lists so far. The outer
      // offsets index into the inner lists, not into the leaves.
      outer.push_back(static_cast<int32_t>(inner.size() - 1));
    }
    CxxColumn leaf = builders::strings(VARCHAR, leaves);
    CxxColumn middle = builders::array(inner, std::move(leaf));
    cols.emplace_back("nest", builders::array(outer, std::move(middle)));
  }
  // A NULL_TYPE column, whose every row dumps as "null".
  cols.emplace_back("nul", builders::null_column(rows));
  {
    std::vector<std::vector<uint8_t>> v;
    for (uint32_t i = 0; i < rows; ++i) {
      std::vector<uint8_t> r(6);
      // Six bytes per row, with a descriptor whose last field is 3.
      for (size_t k = 0; k < 6; ++k) r[k] = static_cast<uint8_t>(pick(i) >> k);
      v.push_back(r);
    }
    cols.emplace_back("fx", builders::dense_raw(FIXED_DIM_102, 6, v, {}, descriptor(9, 0, 0, 0, 0, 3)));
  }
  {
    std::vector<builders::Int128Value> v;
    for (uint32_t i = 0; i < rows; ++i) {
      // Subtracting 5,000,000 makes some values negative. The descriptor sets precision 38 and
      // scale 4.
      v.push_back(builders::int128_from(static_cast<int64_t>(pick(i)) - 5000000));
    }
    cols.emplace_back("dec", dense<builders::Int128Value>(DECIMAL128, v, nulls(10),
                                                         descriptor(7, 0, 0, 38, 4, 0)));
  }
  {
    std::vector<uint8_t> u8;
    std::vector<uint16_t> u16;
    std::vector<uint32_t> u32;
    std::vector<uint64_t> u64;
    std::vector<builders::UuidValue> uu;
    for (uint32_t i = 0; i < rows; ++i) {
      uint32_t p = pick(i);
      u8.push_back(static_cast<uint8_t>(p));
      u16.push_back(static_cast<uint16_t>(p * 3));
      u32.push_back(p * 2654435761u);
      // Every u64 value has its top bit set, so the values cannot be read as signed numbers
      // without going negative.
      u64.push_back(uint64_t{p} << 40 | 0x8000000000000000ull);
      builders::UuidValue u{};
      for (size_t k = 0; k < 16; ++k) u[k] = static_cast<uint8_t>(p >> (k % 24));
      uu.push_back(u);
    }
    cols.emplace_back("u8", dense<uint8_t>(UINT8, u8));
    cols.emplace_back("u16", dense<uint16_t>(UINT16, u16, nulls(2)));
    cols.emplace_back("u32", dense<uint32_t>(UINT32, u32));
    cols.emplace_back("u64", dense<uint64_t>(UINT64, u64));
    cols.emplace_back("uuid", dense<builders::UuidValue>(UUID, uu));
  }
  // The columns keep the order in which they were added here.
  return builders::morsel(std::move(cols));
}

// The columns of sample_morsel named in `names`, in that order.
inline CxxMorsel sample_columns(uint32_t rows, uint32_t seed, const std::vector<std::string>& names) {
  const CxxMorsel all = sample_morsel(rows, seed);
  CxxMorsel some;
  for (const std::string& name : names) {
    for (size_t i = 0; i < all.names.size(); ++i) {
      if (all.names[i] != name) continue;
      some.columns.push_back(all.columns[i]);
      some.names.push_back(all.names[i]);
    }
  }
  return some;
}

// Rows of row group g of the sample files: they differ between row groups.
inline uint32_t sample_rows(uint32_t g) { return 37 + 29 * g; }

// A file of `row_groups` sample row groups of `scale` times the sample rows,
// written with `options`; the dumps of what was written go to `written` when
// given. Sections of fewer than 10,240 bytes are never compressed, so a codec
// needs a scale in the tens to show.
inline vinlo::Status write_sample_file(const vinlo::WriteOptions& options, uint32_t row_groups,
                                       Bytes* out, std::vector<std::string>* written = nullptr,
                                       uint32_t scale = 1) {
  // The writer appends to out. The first failing step returns at once and leaves out partly
  // written.
  vinlo::FileWriter writer;
  vinlo::Status st = writer.begin(options, out);
  if (!st.ok()) return st;
  for (uint32_t g = 0; g < row_groups; ++g) {
    // scale multiplies the rows, but the seed stays g. With scale 10, group 1 has 660 rows with
    // the same kind of values.
    CxxMorsel m = sample_morsel(sample_rows(g) * scale, g);
    st = writer.add_row_group(m);
    if (!st.ok()) return st;
    // A dump is recorded only after its row group has been added successfully, so written holds
    // only the groups that were accepted.
    if (written != nullptr) written->push_back(dump_morsel(m));
  }
  return writer.finish();
}

}  // namespace read_test
