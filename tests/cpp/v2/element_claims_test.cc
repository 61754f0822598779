// An element column's row count is backed by nothing but its own chunk: a
// CONSTANT element of a few stored bytes may declare 2^30 rows under an
// ARRAY of 3 rows. Reading and migrating such a file materialise only the
// rows the offsets reach, and the migrated file declares no more. The files
// seed the version-2 and the read fuzz targets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "read/read_test_support.h"
#include "testing/column_builders.h"
#include "testing/fixtures.h"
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
using claim_files::kMemoryBound;
using claim_files::le32;
using claim_files::le64;

enum class Element { kConstantInt64, kConstantVarchar, kDictionary, kZeroCodeDictionary };

struct Fixture {
  const char* name;
  Element element;
  int largest_claim;  // log2 of the most rows the test reads it with
  int seed_claim;     // log2 of the rows its fuzz seed claims
};

// An ARRAY "a" of 3 rows with offsets 0, 1, 2, 3 (or `offsets`) over an
// element column that declares `rows` rows.
v2_build::File claim_file(Element kind, uint32_t rows,
                          const std::vector<uint32_t>& offsets = {0, 1, 2, 3}) {
  v2_build::Column e;
  if (kind == Element::kConstantVarchar) e = v2_build::string_column("", 7, {"hello"});
  e.name = "a.element";
  e.field_id = 7;
  e.length = rows;
  switch (kind) {
    case Element::kConstantInt64:
      e.type = INT64;
      e.selection_kind = CONSTANT;
      e.data_length = 1;
      e.data.push_back(v2_build::plain_section(v2_build::kKindData, le64({42})));
      break;
    case Element::kConstantVarchar:
      e.selection_kind = CONSTANT;
      e.data_length = 1;
      break;
    case Element::kDictionary:  // its codes are stored bytes for 3 rows
      e.type = INT64;
      e.selection_kind = STORED;
      e.data_length = 2;
      e.data.push_back(v2_build::plain_section(v2_build::kKindData, le64({5, 6})));
      e.data.push_back(v2_build::plain_section(v2_build::kKindSelection, le32({1, 0, 1})));
      break;
    case Element::kZeroCodeDictionary: {  // codes bit-packed at width 0: 8 bytes for any count
      e.type = INT64;
      e.selection_kind = STORED;
      e.data_length = 2;
      e.data.push_back(v2_build::plain_section(v2_build::kKindData, le64({5, 6})));
      v2_build::Section codes;
      codes.kind = v2_build::kKindSelection;
      codes.encoding = BITPACK;
      codes.stored = le32({rows, 0});
      codes.plain_bytes = 4 * uint64_t{rows};
      e.data.push_back(codes);
      break;
    }
  }
  v2_build::Column a;
  a.field_id = 7;
  a.name = "a";
  a.type = ARRAY;
  a.selection_kind = IDENTITY;
  a.length = a.data_length = 3;
  a.data.push_back(v2_build::plain_section(v2_build::kKindData, le32(offsets)));
  a.children = {e};
  return v2_build::file_of(a);
}

const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> all = {
      {"constant-int64", Element::kConstantInt64, 30, 30},
      {"constant-varchar", Element::kConstantVarchar, 30, 30},
      {"dictionary", Element::kDictionary, 30, 30},
      // Every declared code is checked, one piece at a time: 2^26 of them
      // show the bound as well as 2^30 would, in a sixteenth of the time,
      // and a seed of 2^21 runs in milliseconds.
      {"zero-code-dictionary", Element::kZeroCodeDictionary, 26, 21},
  };
  return all;
}

// The dump of the batch the fixture's rows make.
std::string expected_rows(Element kind) {
  auto one_each = [](CxxColumn element) {
    return builders::morsel({{"a", builders::array({0, 1, 2, 3}, std::move(element))}});
  };
  switch (kind) {
    case Element::kConstantInt64:
      return read_test::dump_morsel(one_each(builders::constant<int64_t>(INT64, 42, 3)));
    case Element::kConstantVarchar:
      return read_test::dump_morsel(one_each(builders::strings_constant(VARCHAR, "hello", 3)));
    case Element::kDictionary:
      return read_test::dump_morsel(one_each(builders::dictionary<int64_t>(INT64, {5, 6}, {1, 0, 1})));
    case Element::kZeroCodeDictionary:
      return read_test::dump_morsel(one_each(builders::constant<int64_t>(INT64, 5, 3)));
  }
  return "";
}

// Rows the element column of row group 0 declares in `file`.
uint32_t element_claim(const Bytes& file) {
  RowGroupMetadata rg;
  Status st = read_row_group_metadata(file.data(), file.size(), 0, &rg);
  EXPECT_TRUE(st.ok()) << st.message;
  if (!st.ok() || rg.columns.size() != 1 || rg.columns[0].children.size() != 1) return 0;
  return rg.columns[0].children[0].length;
}

// Each fixture reads as its reachable rows, or is refused as Malformed when
// its declared rows contradict a stored section; it is never OutOfMemory.
// Whatever reads also migrates, into a file that declares the reachable rows
// only. All of it within kMemoryBound of vector memory.
TEST(ElementClaims, Version2FilesReadAndMigrateTheReachableRows) {
  for (const Fixture& f : fixtures()) {
    for (int log2 : {26, 30}) {
      if (log2 > f.largest_claim) continue;
      const uint32_t rows = 1u << log2;
      SCOPED_TRACE(std::string(f.name) + " claiming " + std::to_string(rows) + " rows");
      const Bytes v2 = v2_build::build(claim_file(f.element, rows)).bytes;
      const uint64_t charged = tolvek_runtime_charged_bytes();
      CxxMorsel read;
      const Status st = read_morsel(v2.data(), v2.size(), 0, ReadOptions{}, &read);
      Bytes v3;
      const Status migrated = migrate_file(v2.data(), v2.size(), WriteOptions{}, &v3);
      EXPECT_LT(tolvek_runtime_charged_bytes() - charged, kMemoryBound);
      if (f.element == Element::kDictionary) {
        const std::string message = "column 'a.element': selection decodes to 12 bytes but " +
                                    std::to_string(rows) + " rows require " +
                                    std::to_string(4 * uint64_t{rows});
        for (const Status& s : {st, migrated}) {
          EXPECT_EQ(s.code, Code::Malformed);
          EXPECT_EQ(s.message, message);
        }
        continue;
      }
      ASSERT_TRUE(st.ok()) << st.message;
      const std::string expected = expected_rows(f.element);
      EXPECT_EQ(read_test::dump_morsel(read), expected);
      ASSERT_TRUE(migrated.ok()) << migrated.message;
      EXPECT_EQ(element_claim(v3), 3u);
      CxxMorsel back;
      ASSERT_TRUE(read_morsel(v3.data(), v3.size(), 0, ReadOptions{}, &back).ok());
      EXPECT_EQ(read_test::dump_morsel(back), expected);
    }
  }
}

// The version-3 twin of claim_file(kConstantInt64, claim, offsets): the file
// of three element rows migrated, then its chunk records and offsets patched
// and the file resealed.
Bytes v3_claim_file(uint32_t claim, const std::vector<uint32_t>& offsets = {0, 1, 2, 3}) {
  const Bytes v2 = v2_build::build(claim_file(Element::kConstantInt64, 3)).bytes;
  claim_files::Migrated m = claim_files::migrated(v2);
  Bytes& v3 = m.v3;
  const v3::ReaderState& state = m.state;
  EXPECT_EQ(state.nodes.size(), 2u);
  if (state.nodes.size() != 2) return v3;
  // Each node has one chunk record, for row group 0, and the ARRAY's one
  // section holds its offsets.
  const uint64_t array_block = state.nodes[0].summary.directory_offset;
  SectionEntry offsets_entry;
  std::memcpy(&offsets_entry, v3.data() + array_block + sizeof(DirectoryBlockHeader) + sizeof(ChunkRecord),
              sizeof offsets_entry);
  EXPECT_EQ(offsets_entry.stored_bytes, 4 * offsets.size());
  const Bytes stored = le32(offsets);
  std::memcpy(v3.data() + offsets_entry.offset, stored.data(), stored.size());
  std::memcpy(v3.data() + state.nodes[1].summary.directory_offset + sizeof(DirectoryBlockHeader) +
                  offsetof(ChunkRecord, length),
              &claim, sizeof claim);
  fuzz::reseal(v3);
  return v3;
}

// The same claim in a version-3 file, whole and through fetched ranges:
// column assembly is shared.
TEST(ElementClaims, Version3FilesReadTheReachableRows) {
  const Bytes v3 = v3_claim_file(1u << 30);
  ASSERT_EQ(element_claim(v3), 1u << 30);

  CxxMorsel whole, ranged;
  claim_files::read_whole_and_ranged(v3, &whole, &ranged);
  if (HasFatalFailure()) return;
  const std::string expected = expected_rows(Element::kConstantInt64);
  EXPECT_EQ(read_test::dump_morsel(whole), expected);
  EXPECT_EQ(read_test::dump_morsel(ranged), expected);
}

// Offsets of the 3-row ARRAY over 2^30 constant elements, and the refusal
// each gets.
struct OffsetCase {
  std::vector<uint32_t> offsets;
  std::string message;
  const char* seed;  // the fuzz seed's name, for the input that found it
};

const std::vector<OffsetCase>& offset_cases() {
  static const std::vector<OffsetCase> all = {
      {{0, 1, 536887298, 3},
       "column 'a': array offsets are not monotonic (offset[3] == 3 follows 536887298)",
       "element-claims-2p30-rows-constant-int64-offset-536887298.vinlo"},
      {{0, 1, 2, 0x7FFFFFF0},
       "column 'a': array offset[3] == 2147483632 addresses past the 1073741824 child elements",
       nullptr},
  };
  return all;
}

// Offsets are checked before anything is sized from them: one changed byte
// of the offsets made the reader materialise 2 GiB of element rows before it
// refused them, and offsets past the element count made it take the whole
// declared count, 4 GiB. Both are refused, in either version, having
// allocated nothing for the rows they claim.
TEST(ElementClaims, OffsetsAreCheckedBeforeTheElementsAreSized) {
  for (const OffsetCase& k : offset_cases()) {
    SCOPED_TRACE(k.message);
    const Bytes v2 = v2_build::build(claim_file(Element::kConstantInt64, 1u << 30, k.offsets)).bytes;
    const Bytes v3 = v3_claim_file(1u << 30, k.offsets);
    const uint64_t charged = tolvek_runtime_charged_bytes();
    std::vector<Status> refusals(4);
    CxxMorsel m;
    refusals[0] = read_morsel(v2.data(), v2.size(), 0, ReadOptions{}, &m);
    Bytes migrated;
    refusals[1] = migrate_file(v2.data(), v2.size(), WriteOptions{}, &migrated);
    FileReader reader;
    ASSERT_TRUE(open_reader(v3.data(), v3.size(), &reader).ok());
    refusals[2] = read_morsel(reader, 0, ReadOptions{}, &m);
    refusals[3] = read_morsel(reader, 0, ReadOptions{}, {FetchedRange{0, v3.size(), v3.data()}}, &m);
    EXPECT_LT(tolvek_runtime_charged_bytes() - charged, kMemoryBound);
    for (const Status& s : refusals) {
      EXPECT_EQ(s.code, Code::Malformed);
      EXPECT_EQ(s.message, k.message);
    }
  }
}

// The fuzz seeds: each fixture at its seed's claim, in version 2; the
// constant claim in version 3; and the offsets of an input that a fuzzer
// found, in both.
TEST(ElementClaimFixtures, FuzzSeeds) {
  for (const Fixture& f : fixtures()) {
    testing_support::keep_fixture("tests/fuzz/seeds/fuzz_v2/element-claims-2p" + std::to_string(f.seed_claim) +
                                      "-rows-" + f.name + ".vinlo",
                                  v2_build::build(claim_file(f.element, 1u << f.seed_claim)).bytes);
  }
  testing_support::keep_fixture("tests/fuzz/seeds/fuzz_read/element-claims-2p30-rows-constant-int64.vinlo",
                                v3_claim_file(1u << 30));
  for (const OffsetCase& k : offset_cases()) {
    if (k.seed == nullptr) continue;
    testing_support::keep_fixture(std::string("tests/fuzz/seeds/fuzz_v2/") + k.seed,
                                  v2_build::build(claim_file(Element::kConstantInt64, 1u << 30, k.offsets)).bytes);
    testing_support::keep_fixture(std::string("tests/fuzz/seeds/fuzz_read/") + k.seed,
                                  v3_claim_file(1u << 30, k.offsets));
  }
}

}  // namespace
