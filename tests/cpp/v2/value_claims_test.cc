// A chunk's data_length is backed by nothing but its data section, and a
// width-0 section is 16 bytes for any count (a zstd frame of repeated blocks
// a few kilobytes for gigabytes): a 432-byte file declared 2 GiB of values
// for one row. Reading and migrating such files keeps the values the rows
// read, at the top level and in element columns, whole and through fetched
// ranges, and the migrated file declares no more.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "read/read_test_support.h"
#include "read/section_image.h"
#include "testing/column_builders.h"
#include "testing/sanitizer.h"
#include "tolvek/core/vector_alloc.h"
#include "tests/fuzz/fuzz_support.h"
#include "tolvek/core/types.h"
#include "tolvek/runtime/mem_hooks.h"
#include "v2/claim_files.h"
#include "v2/v2_file_builder.h"
#include "vinlo/src/common/read_records.h"
#include "vinlo/src/migrate/migrate.h"
#include "vinlo/src/read/open.h"
#include "vinlo/src/read/ranged_read.h"
#include "vinlo/src/read/read_ops.h"
#include "vinlo/src/read/v3_footer.h"

namespace {

using namespace vinlo;
using v2_build::Bytes;
using claim_files::int64_column;
using claim_files::kMemoryBound;
using claim_files::le32;
using claim_files::le64;
using v2_build::file_of;

// `count` 8-byte values, all `first`: deltas of width 0 after the first.
v2_build::Section zero_deltas(uint16_t kind, uint32_t count, int64_t first) {
  v2_build::Section s;
  s.kind = kind;
  s.encoding = DELTA_BITPACK;
  s.stored = le32({count, 8});
  const Bytes value = le64({first});
  s.stored.insert(s.stored.end(), value.begin(), value.end());
  s.plain_bytes = 8 * uint64_t{count};
  return s;
}

// `count` 4-byte codes, all 0: packed at width 0.
v2_build::Section zero_codes(uint16_t kind, uint32_t count) {
  v2_build::Section s;
  s.kind = kind;
  s.encoding = BITPACK;
  s.stored = le32({count, 0});
  s.plain_bytes = 4 * uint64_t{count};
  return s;
}

v2_build::Section plain(uint16_t kind, const Bytes& bytes) {
  return v2_build::plain_section(kind, bytes);
}

// An ARRAY "a" of 3 rows with offsets 0, 1, 2, 3 over `element`.
v2_build::File array_over(v2_build::Column element) {
  return file_of(claim_files::array_column(std::move(element), {0, 1, 2, 3}));
}

CxxMorsel one_column(const char* name, CxxColumn column) {
  return builders::morsel({{name, std::move(column)}});
}

CxxColumn over_three(CxxColumn element) { return builders::array({0, 1, 2, 3}, std::move(element)); }

// The most rows or values any chunk of the file's row group 0 declares.
uint32_t largest_claim(const Bytes& file) {
  RowGroupMetadata rg;
  const Status st = read_row_group_metadata(file.data(), file.size(), 0, &rg);
  EXPECT_TRUE(st.ok()) << st.message;
  uint32_t most = 0;
  std::function<void(const ColumnMetadata&)> walk = [&](const ColumnMetadata& c) {
    most = std::max({most, c.length, c.data_length});
    for (const ColumnMetadata& child : c.children) walk(child);
  };
  for (const ColumnMetadata& c : rg.columns) walk(c);
  return most;
}

struct Shape {
  const char* what;
  std::function<v2_build::File()> file;
  std::function<CxxMorsel()> rows;
  // The plain bytes of a section whose frame's window makes a read decode
  // it whole: the memory bound then holds beside them.
  uint64_t decoded_whole = 0;
};

// Under AddressSanitizer a gigabyte of repeated blocks takes too long to
// decode; an eighth of it shows the same.
constexpr uint32_t kWideScale = testing_support::kAddressSanitizer ? 8 : 1;

// `bytes` bytes of `byte` in repeated zstd blocks of 128 KiB, in a frame of
// window 2^window_log, as a section of `kind`.
v2_build::Section runs_section(uint16_t kind, uint64_t bytes, uint8_t byte, unsigned window_log) {
  constexpr uint32_t kBlock = 128 * 1024;
  v2_build::Section s = plain(kind, fixture::zstd_runs(static_cast<uint32_t>(bytes / kBlock), kBlock,
                                                       byte, window_log));
  s.codec = CODEC_ZSTD;
  s.encoded_bytes = s.plain_bytes = bytes;
  return s;
}

// One STORED INT64 row reading value 0 of `values`, all 0x1111111111111111,
// in repeated zstd blocks of window 2^window_log.
v2_build::File one_row_over_runs(uint32_t values, unsigned window_log) {
  return file_of(int64_column("s", STORED, 1, values,
                              {runs_section(v2_build::kKindData, 8 * uint64_t{values}, 0x11, window_log),
                               plain(v2_build::kKindSelection, le32({0}))}));
}

// One string row, a short one, over an arena of `bytes` in repeated zstd
// blocks of window 2^window_log, which its slot does not address.
v2_build::File string_over_runs(uint64_t bytes, unsigned window_log) {
  v2_build::Column c = v2_build::string_column("t", 3, {"short"});
  c.data.push_back(runs_section(v2_build::kKindArena, bytes, 'z', window_log));
  c.arena_used = c.arena_capacity = bytes;
  return file_of(c);
}

const std::vector<Shape>& shapes() {
  const uint32_t claim = 1u << 28;
  static const std::vector<Shape> all = {
      {"one STORED row over 2^28 values",
       [=] {
         return file_of(int64_column("s", STORED, 1, claim,
                                     {zero_deltas(v2_build::kKindData, claim, 77),
                                      plain(v2_build::kKindSelection, le32({0}))}));
       },
       [] { return one_column("s", builders::dense<int64_t>(INT64, {77})); }},
      {"an IDENTITY element of 2^28 rows",
       [=] {
         return array_over(
             int64_column("", IDENTITY, claim, claim, {zero_deltas(v2_build::kKindData, claim, 5)}));
       },
       [] { return one_column("a", over_three(builders::dense<int64_t>(INT64, {5, 5, 5}))); }},
      {"a STORED element of 3 rows over 2^28 values",
       [=] {
         return array_over(int64_column("", STORED, 3, claim,
                                        {zero_deltas(v2_build::kKindData, claim, 9),
                                         plain(v2_build::kKindSelection, le32({0, 1, 2}))}));
       },
       [] { return one_column("a", over_three(builders::dense<int64_t>(INT64, {9, 9, 9}))); }},
      {"one STORED row over 2^28 values in repeated zstd blocks",
       [=] { return one_row_over_runs(claim, 17); },
       [] { return one_column("s", builders::dense<int64_t>(INT64, {0x1111111111111111})); }},
      // A window of 256 MiB: decoded whole, the values' gigabyte is held.
      {"one STORED row over 2^27 values in repeated zstd blocks of a 2^28 window",
       [] { return one_row_over_runs((1u << 27) / kWideScale, 28); },
       [] { return one_column("s", builders::dense<int64_t>(INT64, {0x1111111111111111})); },
       (uint64_t{8} << 27) / kWideScale},
      // Rows of validity: 2^27 bytes in repeated zstd blocks.
      {"an IDENTITY element of 2^30 rows with validity",
       [] {
         const uint32_t rows = 1u << 30;
         v2_build::Section validity =
             plain(v2_build::kKindValidity, fixture::zstd_runs(1024, 128 * 1024, 0x05, 17));
         validity.codec = CODEC_ZSTD;
         validity.encoded_bytes = validity.plain_bytes = rows / 8;
         return array_over(int64_column("", IDENTITY, rows, rows,
                                        {zero_deltas(v2_build::kKindData, rows, 5), validity}));
       },
       [] {
         return one_column("a",
                           over_three(builders::dense<int64_t>(INT64, {5, 5, 5}, {true, false, true})));
       }},
      // Slots of empty strings, every lane packed at width 0: 2^26 of them
      // show the bound as well as more would, every slot being checked.
      {"one STORED string row over 2^26 slots",
       [] {
         const uint32_t slots = 1u << 26;
         v2_build::Column c;
         c.name = "t";
         c.field_id = 3;
         c.type = VARCHAR;
         c.selection_kind = STORED;
         c.length = 1;
         c.data_length = slots;
         c.slot_count = slots;
         for (uint16_t k = 0; k < 4; ++k) c.data.push_back(zero_codes(v2_build::kKindLane0 + k, slots));
         c.data.push_back(plain(v2_build::kKindSelection, le32({0})));
         return file_of(c);
       },
       [] { return one_column("t", builders::strings(VARCHAR, {std::string()})); }},
      // An arena of 2^30 bytes in repeated zstd blocks, which its one slot,
      // a short string, does not address.
      {"one string row over an arena of 2^30 bytes",
       [] { return string_over_runs(uint64_t{1} << 30, 17); },
       [] { return one_column("t", builders::strings(VARCHAR, {std::string("short")})); }},
      {"one string row over an arena of 2^30 bytes in a 2^28 window",
       [] { return string_over_runs((uint64_t{1} << 30) / kWideScale, 28); },
       [] { return one_column("t", builders::strings(VARCHAR, {std::string("short")})); },
       (uint64_t{1} << 30) / kWideScale},
  };
  return all;
}

// Each file reads as the rows it holds, and migrates into a file that
// declares those rows and the values they read, no more; all of it within
// kMemoryBound of vector memory held at once, beside a section that must be
// decoded whole.
TEST(ValueClaims, Version2FilesReadAndMigrateTheValuesTheirRowsRead) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.what);
    const Bytes v2 = v2_build::build(shape.file()).bytes;
    const std::string expected = read_test::dump_morsel(shape.rows());
    const uint64_t bound = kMemoryBound + shape.decoded_whole;
    tolvek_testing_give_back_kept_blocks();
    tolvek_runtime_reset_peak();
    const uint64_t held = tolvek_runtime_peak_bytes();
    CxxMorsel read;
    const Status st = read_morsel(v2.data(), v2.size(), 0, ReadOptions{}, &read);
    EXPECT_LT(tolvek_runtime_peak_bytes() - held, bound);
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(read_test::dump_morsel(read), expected);
    read = CxxMorsel();
    Bytes v3;
    const Status migrated = migrate_file(v2.data(), v2.size(), WriteOptions{}, &v3);
    EXPECT_LT(tolvek_runtime_peak_bytes() - held, bound);
    ASSERT_TRUE(migrated.ok()) << migrated.message;
    EXPECT_LE(largest_claim(v3), 3u);
    CxxMorsel back;
    ASSERT_TRUE(read_morsel(v3.data(), v3.size(), 0, ReadOptions{}, &back).ok());
    EXPECT_EQ(read_test::dump_morsel(back), expected);
  }
}

// A version-3 file of one STORED column of 3 rows whose two values become a
// claim of 2^28, all 5: its data section, 16 plain bytes as written, is
// rewritten in place as the 16 bytes of a width-0 delta payload.
Bytes v3_claim_file() {
  const Bytes v2 = v2_build::build(file_of(int64_column("s", STORED, 3, 2,
                                                        {plain(v2_build::kKindData, le64({5, 6})),
                                                         plain(v2_build::kKindSelection, le32({0, 1, 0}))})))
                       .bytes;
  claim_files::Migrated m = claim_files::migrated(v2);
  Bytes& v3 = m.v3;
  const v3::ReaderState& state = m.state;
  // One node with one chunk record, for row group 0.
  uint8_t* block = v3.data() + state.nodes.at(0).summary.directory_offset;
  ChunkRecord record;
  std::memcpy(&record, block + sizeof(DirectoryBlockHeader), sizeof record);
  EXPECT_EQ(record.selection_kind, STORED);
  const uint32_t claim = 1u << 28;
  record.data_length = claim;
  std::memcpy(block + sizeof(DirectoryBlockHeader), &record, sizeof record);
  for (uint32_t i = 0; i < record.data_count; ++i) {
    uint8_t* at = block + sizeof(DirectoryBlockHeader) + sizeof(ChunkRecord) +
                  sizeof(SectionEntry) * (record.data_first + i);
    SectionEntry e;
    std::memcpy(&e, at, sizeof e);
    if (e.kind != kData) continue;
    EXPECT_EQ(e.stored_bytes, 16u);
    const Bytes payload = zero_deltas(v2_build::kKindData, claim, 5).stored;
    std::memcpy(v3.data() + e.offset, payload.data(), payload.size());
    e.encoding = DELTA_BITPACK;
    e.plain_bytes = 8 * uint64_t{claim};
    std::memcpy(at, &e, sizeof e);
  }
  fuzz::reseal(v3);
  return v3;
}

// The same claim in a version-3 file, whole and through fetched ranges:
// column assembly is shared.
TEST(ValueClaims, Version3FilesReadTheValuesTheirRowsRead) {
  const Bytes v3 = v3_claim_file();
  ASSERT_EQ(largest_claim(v3), 1u << 28);
  CxxMorsel whole, ranged;
  claim_files::read_whole_and_ranged(v3, &whole, &ranged);
  if (HasFatalFailure()) return;
  const std::string expected =
      read_test::dump_morsel(one_column("s", builders::dense<int64_t>(INT64, {5, 5, 5})));
  EXPECT_EQ(read_test::dump_morsel(whole), expected);
  EXPECT_EQ(read_test::dump_morsel(ranged), expected);
  EXPECT_EQ(whole.columns.at(0).view.data_length, 2u);
}

// A valid file whose dictionary holds values no row uses reads the same rows;
// its read-back dictionary ends at the last value the rows use, and so does
// the migrated file's.
TEST(ValueClaims, UnusedDictionaryValuesAreNotReadBack) {
  const Bytes v2 = v2_build::build(file_of(int64_column("s", STORED, 3, 4,
                                                        {plain(v2_build::kKindData, le64({5, 6, 7, 8})),
                                                         plain(v2_build::kKindSelection, le32({1, 0, 1}))})))
                       .bytes;
  const std::string expected =
      read_test::dump_morsel(one_column("s", builders::dictionary<int64_t>(INT64, {5, 6, 7, 8}, {1, 0, 1})));
  CxxMorsel read;
  Status st = read_morsel(v2.data(), v2.size(), 0, ReadOptions{}, &read);
  ASSERT_TRUE(st.ok()) << st.message;
  EXPECT_EQ(read_test::dump_morsel(read), expected);
  EXPECT_EQ(read.columns.at(0).view.data_length, 2u);
  Bytes v3;
  st = migrate_file(v2.data(), v2.size(), WriteOptions{}, &v3);
  ASSERT_TRUE(st.ok()) << st.message;
  RowGroupMetadata rg;
  ASSERT_TRUE(read_row_group_metadata(v3.data(), v3.size(), 0, &rg).ok());
  EXPECT_EQ(rg.columns.at(0).data_length, 2u);
  CxxMorsel back;
  ASSERT_TRUE(read_morsel(v3.data(), v3.size(), 0, ReadOptions{}, &back).ok());
  EXPECT_EQ(read_test::dump_morsel(back), expected);
}

}  // namespace
