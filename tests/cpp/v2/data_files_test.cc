// The version-2 files committed under tests/data/v2 for the Python tests are
// the builder's output for the descriptions below, byte for byte, and read
// back as tests/data/v2/README.md says; with the sample files of every type,
// down-converted, they are also the seeds of the version-2 fuzz target.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "read/read_test_support.h"
#include "testing/column_builders.h"
#include "testing/fixtures.h"
#include "tolvek/core/types.h"
#include "v2/down_convert.h"
#include "v2/tiny_file_table.h"
#include "v2/v2_file_builder.h"
#include "vinlo/src/read/read_ops.h"

namespace {

using namespace vinlo;
using v2_build::Bytes;

// Three row groups of 2, 0 and 3 rows laid out in the order 2, 0, 1; "id"
// carries a k=4 sketch in every row group.
v2_build::File multi() {
  // The fixed uuid bytes 0 to 15, timestamp and tag make the built bytes the same on every run,
  // which keep_fixture's byte-for-byte comparison needs.
  v2_build::File f;
  for (int i = 0; i < 16; ++i) f.uuid[i] = uint8_t(i);
  f.created_at_unix_us = 1600000000000000;
  f.writer_tag = "v2-fixture";
  // Indexed by row group: the empty middle lists give row group 1 zero rows.
  const std::vector<std::vector<int64_t>> ids = {{1, 2}, {}, {3, 4, 5}};
  const std::vector<std::vector<std::string>> names = {
      {"a", "bb"}, {}, {"a string longer than twelve", "", "c"}};
  const std::vector<std::vector<uint64_t>> hashes = {{10, 40}, {}, {20, 30, 50}};
  for (size_t r = 0; r < ids.size(); ++r) {
    v2_build::RowGroup rg;
    rg.row_count = ids[r].size();
    rg.columns = {v2_build::int64_column("id", 7, ids[r]),
                  v2_build::string_column("name", 8, names[r])};
    v2_build::Statistics s;
    s.flags = 0x3;
    // Front and back are the minimum and maximum only because each list of ids ascends; the empty
    // row group gets 0 for both.
    s.min = ids[r].empty() ? 0 : ids[r].front();
    s.max = ids[r].empty() ? 0 : ids[r].back();
    rg.file_statistics = {v2_build::sketch_blob(s, 4, hashes[r]), {}};
    f.row_groups.push_back(rg);
  }
  f.placement = {2, 0, 1};
  return f;
}

Bytes corrupt_row_group_footer() {
  const v2_build::Built b = v2_build::build(multi());
  Bytes f = b.bytes;
  // Flipping every bit of one byte inside row group 2's footer breaks only that footer's checksum,
  // so the other row groups still read.
  f[b.where("rg2.footer") + v2_build::off::rf_opaque] ^= 0xFF;
  return f;
}

// Its suite name ends in "Fixtures", so `make fixtures` runs it; tiny and multi are kept twice, as
// data files and as fuzz seeds.
TEST(V2DataFixtures, CommittedFilesAreTheBuildersOutput) {
  const Bytes tiny = v2_build::build(tiny_file::description()).bytes;
  const Bytes multi_file = v2_build::build(multi()).bytes;
  testing_support::keep_fixture("tests/data/v2/tiny.vinlo", tiny);
  testing_support::keep_fixture("tests/data/v2/multi.vinlo", multi_file);
  testing_support::keep_fixture("tests/data/v2/corrupt_row_group_footer.vinlo", corrupt_row_group_footer());
  testing_support::keep_fixture("tests/fuzz/seeds/fuzz_v2/tiny.vinlo", tiny);
  testing_support::keep_fixture("tests/fuzz/seeds/fuzz_v2/multi.vinlo", multi_file);
  // Both read-acceleration settings give a version-3 sample file, and each is down-converted into
  // a version-2 seed.
  for (bool acceleration : {false, true}) {
    WriteOptions options;
    options.read_acceleration = acceleration;
    Bytes v3;
    ASSERT_TRUE(read_test::write_sample_file(options, 2, &v3).ok());
    testing_support::keep_fixture(std::string("tests/fuzz/seeds/fuzz_v2/") +
                                      (acceleration ? "every_type_accelerated.vinlo" : "every_type_plain.vinlo"),
                                  down_convert::convert(v3));
  }
}

TEST(V2DataFiles, MultiReadsAsDocumented) {
  const Bytes f = v2_build::build(multi()).bytes;
  FileMetadata meta;
  ASSERT_TRUE(read_metadata(f.data(), f.size(), &meta).ok());
  // The three row groups hold 2 + 0 + 3 = 5 rows.
  EXPECT_EQ(meta.row_count, 5u);
  ASSERT_EQ(meta.sketches.size(), 2u);
  EXPECT_EQ(meta.sketches[0].hash_family, V2_ROW_GROUP);
  EXPECT_EQ(meta.sketches[0].k, 4u);
  // These are the four smallest of row group 0's 10, 40 and row group 2's 20, 30, 50.
  EXPECT_EQ(meta.sketches[0].hashes, (std::vector<uint64_t>{10, 20, 30, 40}));
  // The second statistics entry is empty in every row group.
  EXPECT_EQ(meta.sketches[1].hash_family, NO_SKETCH);
  CxxMorsel m;
  // Row group 2 is the three-row one, laid out first in the file.
  ASSERT_TRUE(read_morsel(f.data(), f.size(), 2, ReadOptions{}, &m).ok());
  CxxMorsel expected = builders::morsel(
      {{"id", builders::dense<int64_t>(INT64, {3, 4, 5})},
       {"name", builders::strings(VARCHAR, {"a string longer than twelve", "", "c"})}});
  EXPECT_EQ(read_test::dump_morsel(m), read_test::dump_morsel(expected));

  const Bytes bad = corrupt_row_group_footer();
  // Row group 0 reads even from the corrupted file, because only row group 2's footer was altered.
  ASSERT_TRUE(read_morsel(bad.data(), bad.size(), 0, ReadOptions{}, &m).ok());
  Status st = read_morsel(bad.data(), bad.size(), 2, ReadOptions{}, &m);
  EXPECT_EQ(st.code, Code::ChecksumMismatch);
  // rfind at position 0 checks only the prefix, so the recorded and computed values that follow
  // are not pinned.
  EXPECT_EQ(st.message.rfind("row group 2 footer checksum mismatch: recorded ", 0), 0u);
}

}  // namespace
