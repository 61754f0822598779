// One-hop migration: version-2 files assembled by the test builder are
// migrated, and every result is read back with the version-3 reader and
// compared with the values the builder was given (never with what the
// version-2 reader returns).
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "read/read_test_support.h"
#include "testing/column_builders.h"
#include "testing/fixtures.h"
#include "tolvek/core/types.h"
#include "v2/down_convert.h"
#include "v2/v2_file_builder.h"
#include "vinlo/src/common/read_records.h"
#include "vinlo/src/migrate/migrate.h"
#include "vinlo/src/read/open.h"
#include "vinlo/src/read/read_ops.h"
#include "vinlo/src/write/file_writer.h"

namespace {

using namespace vinlo;
using read_test::dump_morsel;
using v2_build::Bytes;

struct Source {
  v2_build::File file;
  std::vector<std::string> expected;  // dump of each row group's batch
};

// Row groups of 4, 0, 9 and 1 rows: an INT64 column with field id 31 and a
// VARCHAR column with field id 32 whose strings are short and long.
Source three_plus_row_groups() {
  Source s;
  const uint32_t counts[] = {4, 0, 9, 1};
  for (uint32_t r = 0; r < 4; ++r) {
    std::vector<int64_t> a;
    std::vector<std::string> b;
    for (uint32_t i = 0; i < counts[r]; ++i) {
      a.push_back(int64_t(r) * 100 + i);
      b.push_back(read_test::text((i * 7 + r) % 25, i));
    }
    v2_build::RowGroup rg;
    rg.row_count = counts[r];
    rg.columns = {v2_build::int64_column("id", 31, a), v2_build::string_column("label", 32, b)};
    rg.reverse_section_list = r == 2;
    rg.region_lead = r;
    s.file.row_groups.push_back(rg);
    std::vector<std::optional<std::string>> ob(b.begin(), b.end());
    s.expected.push_back(dump_morsel(builders::morsel(
        {{"id", builders::dense<int64_t>(INT64, a)}, {"label", builders::strings(VARCHAR, ob)}})));
  }
  s.file.placement = {3, 1, 0, 2};
  for (int i = 0; i < 16; ++i) s.file.uuid[i] = uint8_t(i * 17 + 1);
  s.file.created_at_unix_us = 1650000000123456;
  s.file.writer_tag = "vinlo-v2 writer 0.9";
  s.file.cluster_keys = {{0, 0, 1}};  // not carried
  return s;
}

// Reads every row group back with the version-3 reader and checks it
// against what the builder was given, with the source's identity.
void expect_migrated(const Bytes& v3, const Source& s, const WriteOptions& posture) {
  FileReader reader;
  Status st = open_reader(v3.data(), v3.size(), &reader);
  ASSERT_TRUE(st.ok()) << st.message;
  const FileMetadata& m = reader.metadata;
  EXPECT_EQ(m.version, 3);
  EXPECT_EQ(0, std::memcmp(m.file_uuid, s.file.uuid.data(), 16));
  EXPECT_EQ(m.created_at_unix_us, s.file.created_at_unix_us);
  EXPECT_EQ(m.writer_tag, s.file.writer_tag);
  EXPECT_EQ(m.cluster_keys.size(), posture.cluster_keys.size());
  ASSERT_EQ(m.columns.size(), s.file.row_groups[0].columns.size());
  for (size_t c = 0; c < m.columns.size(); ++c) {
    EXPECT_EQ(m.columns[c].field_id, s.file.row_groups[0].columns[c].field_id);
    EXPECT_EQ(m.columns[c].name, s.file.row_groups[0].columns[c].name);
  }
  ASSERT_EQ(m.row_groups.size(), s.expected.size());
  for (uint32_t r = 0; r < s.expected.size(); ++r) {
    EXPECT_EQ(m.row_groups[r].row_count, s.file.row_groups[r].row_count);
    CxxMorsel batch;
    st = read_morsel(reader, r, ReadOptions{}, &batch);
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(dump_morsel(batch), s.expected[r]) << "row group " << r;
  }
}

TEST(Migrate, CarriesValuesIdentityAndFieldIdsUnderEveryPosture) {
  const Source s = three_plus_row_groups();
  const Bytes v2 = v2_build::build(s.file).bytes;
  std::vector<WriteOptions> postures(4);
  postures[1].read_acceleration = true;
  postures[2].codec = CODEC_ZSTD;
  postures[2].zstd_level = 3;
  postures[3].codec = CODEC_LZ4;
  postures[3].read_acceleration = true;
  postures[3].block_row_groups = 1;
  for (const WriteOptions& posture : postures) {
    Bytes v3;
    Status st = migrate_file(v2.data(), v2.size(), posture, &v3);
    ASSERT_TRUE(st.ok()) << st.message;
    expect_migrated(v3, s, posture);
  }
}

// Every type in every selection shape, copied into version-2 containers from
// version-3 files: the migrated file reads back, through the version-3
// reader, the batches that were originally written.
TEST(Migrate, EveryTypeReadsBackAsWritten) {
  for (bool acceleration : {false, true}) {
    WriteOptions options;
    options.read_acceleration = acceleration;
    options.writer_tag = "breadth";
    std::vector<std::string> written;
    Bytes v3;
    ASSERT_TRUE(read_test::write_sample_file(options, 3, &v3, &written).ok());
    const Bytes v2 = down_convert::convert(v3);
    WriteOptions posture;
    posture.read_acceleration = !acceleration;
    Bytes migrated;
    Status st = migrate_file(v2.data(), v2.size(), posture, &migrated);
    ASSERT_TRUE(st.ok()) << st.message;
    FileReader reader;
    st = open_reader(migrated.data(), migrated.size(), &reader);
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(reader.metadata.writer_tag, "breadth");
    ASSERT_EQ(reader.metadata.row_groups.size(), written.size());
    for (uint32_t r = 0; r < written.size(); ++r) {
      CxxMorsel m;
      st = read_morsel(reader, r, ReadOptions{}, &m);
      ASSERT_TRUE(st.ok()) << st.message;
      EXPECT_EQ(dump_morsel(m), written[r]) << "row group " << r;
    }
  }
}

// Arrays sliced out of a longer element vector, as the writer stores them:
// the whole vector, with elements before and after those the offsets reach.
// Read as version 3 or 2 and migrated, every row is the same list; the
// migrated file keeps the elements up to the last one reached, in a shape the
// writer accepts (dictionary codes that are all 0, or run 0, 1, ..., over
// fewer values than the vector holds).
TEST(Migrate, SlicedArraysKeepTheirRows) {
  using builders::array;
  // Lists read through codes: the rows of "nested dictionary" reach the
  // first of three element rows, whose code reads the third list.
  auto array_dictionary = [](const std::vector<int32_t>& offsets, CxxColumn element,
                             const std::vector<uint32_t>& codes, const std::vector<bool>& valid = {}) {
    CxxColumn c = array(offsets, std::move(element));
    builders::set_codes_shape(*c.owner, static_cast<uint32_t>(offsets.size() - 1), codes);
    if (!valid.empty()) builders::set_validity(*c.owner, valid);
    c.view = c.owner->view;
    return c;
  };
  const std::vector<std::pair<const char*, uint32_t>> reach = {
      {"constant", 5},     {"dictionary", 5}, {"zero codes", 4},
      {"leading codes", 2}, {"strings", 3},    {"nested dictionary", 3},
      {"nested nullable dictionary", 3}};
  auto batch = [&] {
    return builders::morsel({
        {"constant", array({2, 3, 5}, builders::constant<int64_t>(INT64, 7, 10))},
        {"dictionary",
         array({2, 3, 5}, builders::dictionary<int64_t>(INT64, {10, 20, 30}, {2, 2, 0, 1, 2, 0, 1, 2, 0, 1}))},
        {"zero codes", array({0, 2, 4}, builders::dictionary<int64_t>(INT64, {10, 20, 30}, {0, 0, 0, 0, 1, 2}))},
        {"leading codes", array({0, 1, 2}, builders::dictionary<int64_t>(INT64, {10, 20, 30}, {0, 1, 2, 2, 1}))},
        {"strings", array({1, 2, 3}, builders::strings_dictionary(VARCHAR, {"longer than twelve bytes", "b"},
                                                                   {1, 0, 0, 1}))},
        {"nested dictionary",
         array({0, 1, 1}, array_dictionary({0, 1, 2, 3}, builders::dense<int64_t>(INT64, {10, 20, 30}),
                                        {2, 0, 1}))},
        {"nested nullable dictionary",
         array({0, 1, 1}, array_dictionary({0, 1, 2, 3}, builders::dense<int64_t>(INT64, {10, 20, 30}),
                                           {2, 0, 1}, {true, false, true}))},
    });
  };
  const std::string expected = dump_morsel(batch());
  for (bool acceleration : {false, true}) {
    WriteOptions options;
    options.read_acceleration = acceleration;
    Bytes v3;
    Status written = write_morsel(batch(), options, &v3);
    ASSERT_TRUE(written.ok()) << written.message;
    const Bytes v2 = down_convert::convert(v3);
    Bytes migrated;
    Status st = migrate_file(v2.data(), v2.size(), options, &migrated);
    ASSERT_TRUE(st.ok()) << st.message;
    for (const Bytes* file : std::initializer_list<const Bytes*>{&v3, &v2, &migrated}) {
      CxxMorsel m;
      st = read_morsel(file->data(), file->size(), 0, ReadOptions{}, &m);
      ASSERT_TRUE(st.ok()) << st.message;
      EXPECT_EQ(dump_morsel(m), expected) << acceleration;
    }
    RowGroupMetadata rg;
    ASSERT_TRUE(read_row_group_metadata(migrated.data(), migrated.size(), 0, &rg).ok());
    ASSERT_EQ(rg.columns.size(), reach.size());
    for (size_t c = 0; c < reach.size(); ++c) {
      ASSERT_EQ(rg.columns[c].children.size(), 1u);
      EXPECT_EQ(rg.columns[c].children[0].length, reach[c].second) << reach[c].first;
    }
  }
}

// Sources at the edges: row groups without columns, and a chunk the
// version-3 writer refuses, which fails with the writer's status rather
// than producing a file the version-3 reader would refuse.
TEST(Migrate, EdgeSources) {
  v2_build::File no_columns;
  for (uint64_t rows : {5, 0, 2}) {
    v2_build::RowGroup rg;
    rg.row_count = rows;
    no_columns.row_groups.push_back(rg);
  }
  const Bytes v2 = v2_build::build(no_columns).bytes;
  Bytes out;
  Status st = migrate_file(v2.data(), v2.size(), WriteOptions{}, &out);
  ASSERT_TRUE(st.ok()) << st.message;
  FileReader reader;
  ASSERT_TRUE(open_reader(out.data(), out.size(), &reader).ok());
  ASSERT_EQ(reader.metadata.row_groups.size(), 3u);
  EXPECT_EQ(reader.metadata.row_count, 7u);
  CxxMorsel m;
  ASSERT_TRUE(read_morsel(reader, 2, ReadOptions{}, &m).ok());
  EXPECT_EQ(m.row_count, 2u);
  EXPECT_TRUE(m.columns.empty());

  // DECIMAL128 without its descriptor: the version-2 reader hands it over,
  // the writer refuses it.
  v2_build::File decimal;
  v2_build::RowGroup rg;
  rg.row_count = 1;
  v2_build::Column c;
  c.field_id = 3;
  c.name = "d";
  c.type = DECIMAL128;
  c.length = c.data_length = 1;
  c.data.push_back(v2_build::plain_section(v2_build::kKindData, Bytes(16, 7)));
  rg.columns = {c};
  decimal.row_groups.push_back(rg);
  const Bytes bad = v2_build::build(decimal).bytes;
  CxxMorsel read_back;
  ASSERT_TRUE(read_morsel(bad.data(), bad.size(), 0, ReadOptions{}, &read_back).ok());
  st = migrate_file(bad.data(), bad.size(), WriteOptions{}, &out);
  EXPECT_EQ(st.code, Code::Malformed);
  EXPECT_NE(st.message.find("column 'd': physical type 103 requires a LogicalType descriptor"),
            std::string::npos)
      << st.message;
}

// A zero-row constant flagged as a permutation: the version-2 reader hands it
// back holding its one value (data_length 1 over 0 rows), which the flag
// contradicts, and a chunk stored with that shape is refused by the reader.
Bytes zero_row_permutation() {
  v2_build::File file;
  v2_build::RowGroup rg;
  v2_build::Column c;
  c.field_id = 1;
  c.name = "z";
  c.type = INT64;
  c.vector_flags = SEL_PERMUTATION;
  c.selection_kind = CONSTANT;
  c.data.push_back(v2_build::plain_section(v2_build::kKindData, {}));
  rg.columns = {c};
  file.row_groups.push_back(rg);
  return v2_build::build(file).bytes;
}

// Neither migration nor a one-call write may then report success.
TEST(Migrate, FlagsTheReaderRefusesAreNeverWritten) {
  const Bytes v2 = zero_row_permutation();
  CxxMorsel read_back;
  ASSERT_TRUE(read_morsel(v2.data(), v2.size(), 0, ReadOptions{}, &read_back).ok());
  ASSERT_EQ(read_back.columns.size(), 1u);
  EXPECT_EQ(read_back.columns[0].view.data_length, 1u);
  EXPECT_EQ(read_back.columns[0].view.flags, SEL_PERMUTATION);

  const std::string message = "column 'z': SEL_PERMUTATION is set but data_length (1) != length (0)";
  for (bool accelerate : {false, true}) {
    WriteOptions posture;
    posture.read_acceleration = accelerate;
    Bytes out;
    Status st = migrate_file(v2.data(), v2.size(), posture, &out);
    EXPECT_EQ(st.code, Code::Malformed) << accelerate;
    EXPECT_EQ(st.message, message) << accelerate;
    st = write_morsel(read_back, posture, &out);
    EXPECT_EQ(st.code, Code::Malformed) << accelerate;
    EXPECT_EQ(st.message, message) << accelerate;
  }
}

// The same file seeds the version-2 fuzz target.
TEST(MigrateFixtures, ZeroRowPermutationSeed) {
  testing_support::keep_fixture("tests/fuzz/seeds/fuzz_v2/fault31-zero-row-permutation.vinlo",
                                zero_row_permutation());
}

// Row groups that disagree with each other or with the file's schema fail
// with the writer's status.
TEST(Migrate, InconsistentSourcesFailWithTheWritersStatus) {
  v2_build::File renamed;
  for (const char* name : {"a", "b"}) {
    v2_build::RowGroup rg;
    rg.row_count = 1;
    rg.columns = {v2_build::int64_column(name, 1, {4})};
    renamed.row_groups.push_back(rg);
  }
  v2_build::File wider = renamed;
  wider.row_groups[1].columns[0].name = "a";
  wider.explicit_schema = true;
  wider.schema = {{1, "a", INT64, 0, {}, {}}, {2, "z", INT64, 0, {}, {}}};
  const std::pair<const v2_build::File*, const char*> cases[] = {
      {&renamed,
       "row group 1 has column 'b' where the file's schema has 'a' — every row group in a file "
       "must share one schema"},
      {&wider, "2 field_ids for 1 columns — a partially assigned schema is worse than an unassigned one"},
  };
  for (const auto& [file, message] : cases) {
    const Bytes v2 = v2_build::build(*file).bytes;
    Bytes out;
    Status st = migrate_file(v2.data(), v2.size(), WriteOptions{}, &out);
    EXPECT_EQ(st.code, Code::Malformed);
    EXPECT_EQ(st.message, message);
  }
}

TEST(Migrate, RefusesBeforeLookingAtTheSource) {
  const Bytes junk = {1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    WriteOptions posture;
  };
  std::vector<Case> cases(5);
  cases[0] = {"created_at", {}};
  cases[0].posture.created_at_unix_us = 1;
  cases[1] = {"uuid", {}};
  cases[1].posture.file_uuid[15] = 1;
  cases[2] = {"writer tag", {}};
  cases[2].posture.writer_tag = "x";
  cases[3] = {"identity and field ids", {}};
  cases[3].posture.writer_tag = "x";
  cases[3].posture.field_ids = {1};
  cases[4] = {"field ids", {}};
  cases[4].posture.field_ids = {1};
  for (size_t i = 0; i < cases.size(); ++i) {
    Bytes out;
    Status st = migrate_file(junk.data(), junk.size(), cases[i].posture, &out);
    EXPECT_EQ(st.code, Code::Malformed) << cases[i].name;
    EXPECT_EQ(st.message,
              i < 4 ? "migrate_file: file_uuid / created_at_unix_us / writer_tag are carried from "
                      "the source file; leave them unset on the posture"
                    : "migrate_file: field_ids are carried from the source file's schema; leave "
                      "them unset on the posture")
        << cases[i].name;
  }
  Status st = migrate_file(junk.data(), junk.size(), WriteOptions{}, nullptr);
  EXPECT_EQ(st.code, Code::Malformed);
  EXPECT_EQ(st.message, "migrate_file: out is null");
}

TEST(Migrate, RefusesWhatIsNotVersion2) {
  Bytes out;
  const Bytes five = {'V', 'I', 'N', 'L', 2};
  Status st = migrate_file(five.data(), five.size(), WriteOptions{}, &out);
  EXPECT_EQ(st.code, Code::Truncated);
  EXPECT_EQ(st.message, "probe_version: need at least 8 bytes, got 5");

  Bytes v3;
  CxxMorsel m = builders::morsel({{"x", builders::dense<int64_t>(INT64, {1, 2})}});
  ASSERT_TRUE(write_morsel(m, WriteOptions{}, &v3).ok());
  st = migrate_file(v3.data(), v3.size(), WriteOptions{}, &out);
  EXPECT_EQ(st.code, Code::Malformed);
  EXPECT_EQ(st.message, "file is already version 3; there is nothing to migrate");

  for (uint16_t version : {1, 4}) {
    Bytes f = v2_build::build(three_plus_row_groups().file).bytes;
    v2_build::put_u16(f, v2_build::off::head_version, version);
    st = migrate_file(f.data(), f.size(), WriteOptions{}, &out);
    EXPECT_EQ(st.code, Code::UnsupportedVersion);
    char advice[448];
    migration_advice(version, advice, sizeof advice);
    EXPECT_EQ(st.message, advice);
  }
}

TEST(Migrate, CorruptRowGroupFooterFailsWithItsChecksumStatus) {
  const Source s = three_plus_row_groups();
  v2_build::Built b = v2_build::build(s.file);
  // One byte of row group 2's footer header changes; its recorded checksum
  // no longer matches, while the file footer stays sealed.
  Bytes f = b.bytes;
  const size_t at = b.where("rg2.footer") + v2_build::off::rf_opaque;
  f[at] ^= 0xFF;
  const uint64_t recorded = v2_build::get_u64(f, b.where("entry2") + v2_build::off::rg_footer_checksum);
  const uint64_t computed = v2_build::xxh3(f.data() + b.footers[2].offset, b.footers[2].length);
  Bytes out;
  Status st = migrate_file(f.data(), f.size(), WriteOptions{}, &out);
  EXPECT_EQ(st.code, Code::ChecksumMismatch);
  EXPECT_EQ(st.message, "row group 2 footer checksum mismatch: recorded " + std::to_string(recorded) +
                            ", computed " + std::to_string(computed) +
                            " — its directory is corrupt and every offset in it is suspect");
}

}  // namespace
