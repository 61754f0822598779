// What the tests of files that claim more rows or values than they back
// share: little-endian payloads, INT64 columns that declare what they like
// and lists over them, a version-3 file made by migration and its parsed
// footer to patch claims into, and reads held to a memory bound.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "tolvek/core/types.h"
#include "tolvek/runtime/mem_hooks.h"
#include "v2/v2_file_builder.h"
#include "vinlo/src/common/read_records.h"
#include "vinlo/src/migrate/migrate.h"
#include "vinlo/src/read/open.h"
#include "vinlo/src/read/ranged_read.h"
#include "vinlo/src/read/read_ops.h"
#include "vinlo/src/read/v3_footer.h"

namespace claim_files {

using v2_build::Bytes;

// Whatever a file claims, reading and migrating it takes no more than this,
// beside the whole of any zstd section that cannot be decoded in windows
// (a frame whose window is above kZstdStreamWindowMax, 128 MiB, or whose
// matches reach past the window it declares), which a read decodes whole,
// however little of it the rows keep.
inline constexpr uint64_t kMemoryBound = uint64_t{100} << 20;

inline Bytes le32(const std::vector<uint32_t>& v) {
  Bytes b(4 * v.size());
  for (size_t i = 0; i < v.size(); ++i) v2_build::put_u32(b, 4 * i, v[i]);
  return b;
}

inline Bytes le64(const std::vector<int64_t>& v) {
  Bytes b(8 * v.size());
  for (size_t i = 0; i < v.size(); ++i) v2_build::put_u64(b, 8 * i, uint64_t(v[i]));
  return b;
}

// An INT64 column "name" of field 3 whose rows read `sections` the way
// `selection_kind` says.
inline v2_build::Column int64_column(const char* name, uint8_t selection_kind, uint32_t length,
                                     uint32_t data_length, std::vector<v2_build::Section> sections) {
  v2_build::Column c;
  c.name = name;
  c.field_id = 3;
  c.type = INT64;
  c.selection_kind = selection_kind;
  c.length = length;
  c.data_length = data_length;
  c.data = std::move(sections);
  return c;
}

// An ARRAY "a" of field 3 over `element`, renamed "a.element": its rows are
// the lists between consecutive `offsets`.
inline v2_build::Column array_column(v2_build::Column element, const std::vector<uint32_t>& offsets) {
  element.name = "a.element";
  v2_build::Column a;
  a.field_id = 3;
  a.name = "a";
  a.type = ARRAY;
  a.length = a.data_length = static_cast<uint32_t>(offsets.size() - 1);
  a.data.push_back(v2_build::plain_section(v2_build::kKindData, le32(offsets)));
  a.children = {std::move(element)};
  return a;
}

// A version-2 file migrated, with the reader state of its footer, whose
// directory offsets locate the records and sections to patch.
struct Migrated {
  Bytes v3;
  vinlo::v3::ReaderState state;
};

inline Migrated migrated(const Bytes& v2) {
  Migrated m;
  EXPECT_TRUE(vinlo::migrate_file(v2.data(), v2.size(), vinlo::WriteOptions{}, &m.v3).ok());
  if (m.v3.size() < sizeof(vinlo::FileTail)) return m;
  vinlo::FileTail tail;
  std::memcpy(&tail, m.v3.data() + m.v3.size() - sizeof tail, sizeof tail);
  const uint64_t footer_offset = m.v3.size() - sizeof tail - tail.footer_bytes;
  vinlo::FileMetadata metadata;
  EXPECT_TRUE(vinlo::v3::parse_footer(m.v3.data() + footer_offset, tail.footer_bytes, footer_offset,
                                      &metadata, &m.state)
                  .ok());
  return m;
}

// Row group 0 of a version-3 file read whole and through one fetched range
// (column assembly is shared), both within kMemoryBound of vector memory.
inline void read_whole_and_ranged(const Bytes& v3, CxxMorsel* whole, CxxMorsel* ranged) {
  using namespace vinlo;
  const uint64_t charged = tolvek_runtime_charged_bytes();
  FileReader reader;
  ASSERT_TRUE(open_reader(v3.data(), v3.size(), &reader).ok());
  Status st = read_morsel(reader, 0, ReadOptions{}, whole);
  ASSERT_TRUE(st.ok()) << st.message;
  st = read_morsel(reader, 0, ReadOptions{}, {FetchedRange{0, v3.size(), v3.data()}}, ranged);
  ASSERT_TRUE(st.ok()) << st.message;
  EXPECT_LT(tolvek_runtime_charged_bytes() - charged, kMemoryBound);
}

}  // namespace claim_files
