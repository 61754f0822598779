// Views that hold exactly what they say: every physical type as a STORED view
// over fewer, as many and more values than it has rows, with and without
// nulls, written through a buffer and through a path, with and without read
// acceleration, and read back row for row. Each buffer is allocated to
// exactly the values (offsets, slots, bits) the view holds, and a string
// block's slots and arena lie apart, so that a write reading one byte past
// any of them stops an AddressSanitizer build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "read_test_support.h"
#include "testing/temp_dir.h"
#include "tolvek/core/column.h"
#include "tolvek/core/sentinels.h"
#include "tolvek/core/string_layout.h"
#include "vinlo/src/common/file_io.h"
#include "vinlo/src/read/read_ops.h"
#include "vinlo/src/write/file_writer.h"

namespace {

using namespace vinlo;
using read_test::Bytes;
using read_test::descriptor;

uint32_t mix(uint32_t i, uint32_t salt) {
  uint32_t x = i * 2654435761u ^ (salt * 40503u + 0x9E3779B9u);
  x ^= x >> 15;
  x *= 0x2C1B3C6Du;
  x ^= x >> 12;
  return x;
}

// A zeroed block of exactly `bytes` bytes (one for none).
TolvekBuffer exact(uint64_t bytes) {
  const uint64_t n = std::max<uint64_t>(bytes, 1);
  void* p = tolvek_malloc(n);
  if (p == nullptr) throw std::bad_alloc();
  std::memset(p, 0, n);
  return tolvek_adopt(p);
}

// Row i reads codes[i] of `values` values; with `nulls` every third row from
// the second is null.
void set_rows(VectorOwner& o, uint32_t values, const std::vector<uint32_t>& codes, bool nulls) {
  const auto rows = static_cast<uint32_t>(codes.size());
  if (rows > 0) {
    o.selection_buf = exact(4 * uint64_t{rows});
    std::memcpy(o.selection_buf.get(), codes.data(), 4 * uint64_t{rows});
  }
  o.view.selection = reinterpret_cast<const uint32_t*>(o.selection_buf.get());
  o.view.data_length = values;
  o.view.length = rows;
  o.view.flags = 0;
  if (nulls && rows > 0) {
    o.validity_buf = exact((uint64_t{rows} + 7) / 8);
    for (uint32_t i = 0; i < rows; ++i) {
      if (i % 3 != 1) o.validity_buf[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
  }
  o.view.validity = o.validity_buf.get();
}

std::vector<uint32_t> identity_codes(uint32_t rows) {
  std::vector<uint32_t> codes(rows);
  for (uint32_t i = 0; i < rows; ++i) codes[i] = i;
  return codes;
}

std::vector<uint32_t> scattered_codes(uint32_t rows, uint32_t values, uint32_t salt) {
  std::vector<uint32_t> codes(rows);
  for (uint32_t i = 0; i < rows; ++i) codes[i] = mix(i, salt) % values;
  return codes;
}

// `count` strings of 0 to 29 bytes (short and long): the header in data_buf,
// the slots in spare_buf and the arena in spare_buf2.
void fill_strings(VectorOwner& o, uint32_t type, const std::vector<std::string>& values) {
  uint64_t arena_bytes = 0;
  for (const std::string& s : values) {
    if (s.size() > kStringInlineMax) arena_bytes += s.size();
  }
  o.data_buf = exact(sizeof(TolvekStringBuffer));
  o.spare_buf = exact(sizeof(TolvekStringSlot) * values.size());
  if (arena_bytes > 0) o.spare_buf2 = exact(arena_bytes);
  auto* h = reinterpret_cast<TolvekStringBuffer*>(o.data_buf.get());
  h->slots = reinterpret_cast<TolvekStringSlot*>(o.spare_buf.get());
  h->arena = o.spare_buf2.get();
  h->slot_count = values.size();
  h->arena_used = arena_bytes;
  h->arena_capacity = arena_bytes;
  h->validity = o.validity_buf.get();
  h->type = type;
  builders::put_strings(h, values);
  o.view.data = h;
}

enum class Element { kNone, kInt64, kVarchar, kArrayOfInt64 };

struct Kind {
  const char* name;
  uint32_t type;
  const LogicalType* logical;
  Element element;
};

// A column of `kind` whose rows read `codes` of `values` values.
std::unique_ptr<VectorOwner> build(const Kind& kind, uint32_t values,
                                   const std::vector<uint32_t>& codes, bool nulls, uint32_t salt) {
  auto o = std::make_unique<VectorOwner>();
  o->logical = kind.logical;
  o->view.type = kind.type;
  set_rows(*o, values, codes, nulls);
  if (tolvek_is_string_type(kind.type)) {
    std::vector<std::string> strings;
    for (uint32_t j = 0; j < values; ++j) strings.push_back(read_test::text(mix(j, salt) % 30, j + salt));
    fill_strings(*o, kind.type, strings);
  } else if (kind.type == BOOL) {
    o->data_buf = exact((uint64_t{values} + 7) / 8);
    for (uint32_t j = 0; j < values; ++j) {
      if (mix(j, salt) & 1) o->data_buf[j / 8] |= static_cast<uint8_t>(1u << (j % 8));
    }
  } else if (kind.type == ARRAY) {
    // Lists of 0 to 3 elements over an element column two longer than the
    // last list reaches.
    o->data_buf = exact(4 * (uint64_t{values} + 1));
    auto* offsets = reinterpret_cast<int32_t*>(o->data_buf.get());
    for (uint32_t j = 0; j < values; ++j) offsets[j + 1] = offsets[j] + static_cast<int32_t>(mix(j, salt) % 4);
    const auto elements = static_cast<uint32_t>(offsets[values]) + 2;
    const Kind int64{"", INT64, nullptr, Element::kNone};
    const Kind varchar{"", VARCHAR, nullptr, Element::kNone};
    const Kind inner{"", ARRAY, nullptr, Element::kInt64};
    switch (kind.element) {
      case Element::kInt64:
        o->child = build(int64, elements, identity_codes(elements), nulls, salt + 1);
        break;
      case Element::kVarchar:
        o->child = build(varchar, elements, identity_codes(elements), nulls, salt + 1);
        break;
      default: {
        // The inner lists are a dictionary of their own.
        const uint32_t lists = std::max<uint32_t>(1, elements / 2);
        o->child = build(inner, lists, scattered_codes(elements, lists, salt), nulls, salt + 1);
        break;
      }
    }
  } else if (kind.type != NULL_TYPE) {
    const uint64_t width = tolvek_type_itemsize(kind.type, kind.logical);
    o->data_buf = exact(uint64_t{values} * width);
    for (uint64_t b = 0; b < uint64_t{values} * width; ++b) {
      o->data_buf[b] = static_cast<uint8_t>(mix(static_cast<uint32_t>(b), salt));
    }
  }
  if (kind.type != NULL_TYPE && !tolvek_is_string_type(kind.type)) o->view.data = o->data_buf.get();
  return o;
}

CxxColumn column_of(std::unique_ptr<VectorOwner> owner) {
  CxxColumn c;
  c.view = owner->view;
  c.owner = std::shared_ptr<VectorOwner>(std::move(owner));
  return c;
}

std::vector<Kind> every_kind() {
  return {
      {"i8", INT8, nullptr, Element::kNone},
      {"i16", INT16, nullptr, Element::kNone},
      {"i32", INT32, nullptr, Element::kNone},
      {"i64", INT64, nullptr, Element::kNone},
      {"a5", INT64_ALIAS_5, descriptor(3, 2, -90, 0, 0, 0), Element::kNone},
      {"f32", FLOAT32, nullptr, Element::kNone},
      {"f64", FLOAT64, nullptr, Element::kNone},
      {"i30", INT32_ALIAS_30, nullptr, Element::kNone},
      {"a40", INT64_ALIAS_40, descriptor(4, 3, 60, 0, 0, 0), Element::kNone},
      {"a41", INT32_ALIAS_41, descriptor(5, 1, 0, 0, 0, 0), Element::kNone},
      {"a42", INT64_ALIAS_42, descriptor(6, 0, 0, 0, 0, 0), Element::kNone},
      {"iv", INTERVAL, nullptr, Element::kNone},
      {"b", BOOL, nullptr, Element::kNone},
      {"s", VARCHAR, nullptr, Element::kNone},
      {"s63", STRING_ALIAS_63, nullptr, Element::kNone},
      {"vb", VARBINARY, nullptr, Element::kNone},
      {"s65", STRING_ALIAS_65, nullptr, Element::kNone},
      {"arr", ARRAY, nullptr, Element::kInt64},
      {"arrs", ARRAY, nullptr, Element::kVarchar},
      {"nest", ARRAY, nullptr, Element::kArrayOfInt64},
      {"nul", NULL_TYPE, nullptr, Element::kNone},
      {"fx", FIXED_DIM_102, descriptor(9, 0, 0, 0, 0, 3), Element::kNone},
      {"dec", DECIMAL128, descriptor(7, 0, 0, 38, 4, 0), Element::kNone},
      {"u8", UINT8, nullptr, Element::kNone},
      {"u16", UINT16, nullptr, Element::kNone},
      {"u32", UINT32, nullptr, Element::kNone},
      {"u64", UINT64, nullptr, Element::kNone},
      {"uuid", UUID, nullptr, Element::kNone},
  };
}

// Two columns in ascending order whose rows read a dictionary: the cluster
// keys of the settings that declare one.
void add_sorted_keys(uint32_t rows, uint32_t values, CxxMorsel* m) {
  std::vector<uint32_t> codes(rows);
  for (uint32_t i = 0; i < rows; ++i) codes[i] = static_cast<uint32_t>(uint64_t{i} * values / rows);
  auto k64 = std::make_unique<VectorOwner>();
  k64->view.type = INT64;
  set_rows(*k64, values, codes, false);
  k64->data_buf = exact(8 * uint64_t{values});
  for (uint32_t j = 0; j < values; ++j) {
    const int64_t v = 3 * int64_t{j} - 7;
    std::memcpy(k64->data_buf.get() + 8 * uint64_t{j}, &v, 8);
  }
  k64->view.data = k64->data_buf.get();
  auto ks = std::make_unique<VectorOwner>();
  ks->view.type = VARCHAR;
  set_rows(*ks, values, codes, false);
  std::vector<std::string> strings;
  for (uint32_t j = 0; j < values; ++j) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08u", j);
    strings.push_back(std::string(digits) + (j % 2 != 0 ? "-and-then-some" : ""));
  }
  fill_strings(*ks, VARCHAR, strings);
  m->names.push_back("k64");
  m->columns.push_back(column_of(std::move(k64)));
  m->names.push_back("kstr");
  m->columns.push_back(column_of(std::move(ks)));
}

struct Setting {
  const char* name;
  bool path;
  bool read_acceleration;
  uint8_t codec;
  int32_t zstd_level;
  bool cluster;
};

const Setting kSettings[] = {
    {"buffer", false, false, CODEC_NONE, 0, false},
    {"buffer, read acceleration, zstd, cluster keys", false, true, CODEC_ZSTD, 1, true},
    {"path, read acceleration, lz4", true, true, CODEC_LZ4, 0, false},
};

Status write(const Setting& setting, const CxxMorsel& m, Bytes* file) {
  WriteOptions o;
  o.read_acceleration = setting.read_acceleration;
  o.codec = setting.codec;
  o.zstd_level = setting.zstd_level;
  if (setting.cluster) {
    for (uint32_t c = 0; c < m.names.size(); ++c) {
      if (m.names[c] == "k64" || m.names[c] == "kstr") o.cluster_keys.push_back(SortKey{c, 0, 1, 0});
    }
  }
  if (!setting.path) return write_morsel(m, o, file);
  testing_support::TempDir dir;
  o.scratch_path = dir.file("scratch");
  FileWriter writer;
  VINLO_RETURN_IF_ERROR(writer.begin(o, dir.file("out.vinlo")));
  VINLO_RETURN_IF_ERROR(writer.add_row_group(m));
  VINLO_RETURN_IF_ERROR(writer.finish());
  return read_file(dir.file("out.vinlo"), file);
}

struct Shape {
  uint32_t rows;
  uint32_t values;
  bool nulls;
};

// A few rows, and enough for a zone map of two chunks and a sampled value
// ordering: these only with nulls, which cost them the most.
std::vector<Shape> shapes() {
  std::vector<Shape> out;
  for (uint32_t rows : {13u, kZoneMapChunkRows + 5}) {
    for (uint32_t values : {1u, 5u, rows / 2 + 1, rows, rows + 4}) {
      if (rows < kZoneMapChunkRows) out.push_back({rows, values, false});
      out.push_back({rows, values, true});
    }
  }
  // No rows over stored values, which only a CONSTANT chunk describes.
  out.push_back({0, 2, false});
  return out;
}

std::string shape_name(const Shape& s) {
  return std::to_string(s.rows) + " rows over " + std::to_string(s.values) + " values" +
         (s.nulls ? ", with nulls" : "");
}

TEST(StoredViews, EveryTypeReadsBackRowForRowWhateverItsValueCount) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape_name(shape));
    CxxMorsel m;
    uint32_t salt = 0;
    for (const Kind& kind : every_kind()) {
      // An ARRAY with more lists than rows has its own test.
      if (kind.type == ARRAY && shape.rows > 0 && shape.values > shape.rows) continue;
      const std::vector<uint32_t> codes = scattered_codes(shape.rows, shape.values, ++salt);
      m.names.push_back(kind.name);
      m.columns.push_back(column_of(build(kind, shape.values, codes, shape.nulls, salt)));
    }
    if (shape.rows > 0) add_sorted_keys(shape.rows, shape.values, &m);
    std::vector<std::string> written;
    for (size_t c = 0; c < m.columns.size(); ++c) {
      written.push_back(read_test::dump_column(m.names[c], m.columns[c]));
    }

    for (const Setting& setting : kSettings) {
      SCOPED_TRACE(setting.name);
      Bytes file;
      Status st = write(setting, m, &file);
      ASSERT_TRUE(st.ok()) << st.message;
      CxxMorsel back;
      st = read_morsel(file.data(), file.size(), 0, ReadOptions{}, &back);
      ASSERT_TRUE(st.ok()) << st.message;
      ASSERT_EQ(back.columns.size(), m.columns.size());
      for (size_t c = 0; c < m.columns.size(); ++c) {
        EXPECT_EQ(read_test::dump_column(back.names[c], back.columns[c]), written[c]);
      }
    }
  }
}

TEST(StoredViews, AnArrayOfMoreListsThanRowsIsRefusedByName) {
  for (const Kind& kind : every_kind()) {
    if (kind.type != ARRAY) continue;
    for (bool nulls : {false, true}) {
      CxxMorsel m;
      m.names.push_back(kind.name);
      m.columns.push_back(column_of(build(kind, 9, scattered_codes(5, 9, 3), nulls, 3)));
      for (const Setting& setting : kSettings) {
        Bytes file;
        const Status st = write(setting, m, &file);
        EXPECT_EQ(st.code, Code::Malformed);
        EXPECT_EQ(st.message, "column '" + std::string(kind.name) +
                                  "': ARRAY data_length (9) exceeds length (5); its length + 1 "
                                  "offsets describe only 5 lists");
      }
    }
  }
}

}  // namespace
