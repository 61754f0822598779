// The four-step protocol (tail, footer, directories, data) reads the same
// batches as a whole-buffer read, for every column type, codec and
// read-acceleration setting, over several row groups and column subsets,
// while the fake remote serves nothing but the planned ranges. The fetched
// bytes are freed after every call, before the batch is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ranged/fake_remote.h"
#include "read/read_test_support.h"
#include "vinlo/src/format.h"
#include "vinlo/src/read/v3_directories.h"
#include "vinlo/src/read/v3_footer.h"

namespace {

using namespace vinlo;
using ranged_test::FakeRemote;
using read_test::Bytes;

struct Setting {
  const char* name;
  uint8_t codec;
  bool read_acceleration;
  bool with_first_block;
  FetchPolicy policy;
};

class RangedProtocol : public ::testing::TestWithParam<Setting> {};

constexpr uint32_t kRowGroups = 5;

// Steps 1 and 2: the tail locates the footer, the footer opens the reader.
FileReader open_remote(FakeRemote& remote) {
  FetchedRange tail = remote.fetch_last(64);
  uint64_t footer_offset = 0, footer_bytes = 0;
  Status st = footer_extent(tail.data, tail.length, remote.size(), &footer_offset, &footer_bytes);
  EXPECT_TRUE(st.ok()) << st.message;
  FetchedRange footer = remote.fetch(footer_offset, footer_bytes);
  FileReader reader;
  st = open_reader_ranged(tail.data, tail.length, footer.data, footer.length, footer_offset,
                          remote.size(), &reader);
  EXPECT_TRUE(st.ok()) << st.message;
  remote.release();
  EXPECT_EQ(reader.data, nullptr);
  EXPECT_EQ(reader.size, remote.size());
  return reader;
}

// Every request the remote saw since the last forget lies inside one range
// of `plan` (the requests are the plan itself, so this also checks the plan
// was fetched as issued).
void expect_requests_are(const FakeRemote& remote, const std::vector<ByteRange>& plan) {
  ASSERT_EQ(remote.requests().size(), plan.size());
  for (size_t i = 0; i < plan.size(); ++i) {
    EXPECT_EQ(remote.requests()[i].offset, plan[i].offset);
    EXPECT_EQ(remote.requests()[i].length, plan[i].length);
  }
}

TEST_P(RangedProtocol, ReadsTheSameBatchesAsAWholeBufferRead) {
  const Setting& setting = GetParam();
  WriteOptions o;
  o.codec = setting.codec;
  o.zstd_level = setting.codec == CODEC_ZSTD ? 3 : 0;
  o.read_acceleration = setting.read_acceleration;
  o.block_row_groups = 2;
  Bytes file;
  std::vector<std::string> written;
  // Scale 40 makes sections large enough for the codecs to be used.
  ASSERT_TRUE(read_test::write_sample_file(o, kRowGroups, &file, &written, 40).ok());

  FileReader whole;
  ASSERT_TRUE(open_reader(file.data(), file.size(), &whole).ok());
  const std::vector<ColumnSchema>& schema = whole.metadata.columns;
  if (setting.codec != CODEC_NONE) {
    size_t compressed = 0;
    for (const v3::Node& node : whole.v3_state->nodes) {
      for (const SectionEntry& e : node.sections) compressed += e.codec == setting.codec;
    }
    ASSERT_GT(compressed, 0u) << "the codec was used";
  }

  // Column subsets: every column, each column alone, a nested pair out of
  // file order, and a name given twice.
  std::vector<std::vector<std::string>> subsets = {{}};
  for (const ColumnSchema& c : schema) subsets.push_back({c.name});
  subsets.push_back({"nest", "i8"});
  subsets.push_back({"s", "uuid", "s"});
  // Row-group sets: one, a run, and runs with a gap.
  const std::vector<std::vector<uint32_t>> row_group_sets = {{0}, {1, 2}, {0, 1, 3, 4}, {4}};

  for (const auto& columns : subsets) {
    FakeRemote remote(file);
    FileReader reader = open_remote(remote);

    remote.forget_requests();
    std::vector<ByteRange> directories;
    ASSERT_TRUE(plan_directory_fetch(reader, columns, setting.with_first_block, setting.policy,
                                     &directories)
                    .ok());
    Status st = attach_directories(&reader, columns, remote.fetch(directories));
    remote.release();
    ASSERT_TRUE(st.ok()) << st.message;
    expect_requests_are(remote, directories);

    // Single columns over one run with a gap keep the test short.
    const bool single = columns.size() == 1;
    for (const auto& row_groups : single ? std::vector<std::vector<uint32_t>>{{0, 2, 3}} : row_group_sets) {
      remote.forget_requests();
      std::vector<ByteRange> plan;
      st = plan_fetch(reader, columns, row_groups, setting.policy, &plan);
      ASSERT_TRUE(st.ok()) << st.message;
      for (size_t i = 1; i < plan.size(); ++i) {
        EXPECT_GE(plan[i].offset, plan[i - 1].offset + plan[i - 1].length) << "plans do not overlap";
      }
      for (uint32_t g : row_groups) {
        ReadOptions options;
        options.columns = columns;
        CxxMorsel ranged;
        st = read_morsel(reader, g, options, remote.fetch(plan), &ranged);
        // The batch is read only once the bytes it came from are gone.
        remote.release();
        ASSERT_TRUE(st.ok()) << st.message;
        CxxMorsel expected;
        ASSERT_TRUE(read_morsel(whole, g, options, &expected).ok());
        EXPECT_EQ(read_test::dump_morsel(ranged), read_test::dump_morsel(expected))
            << "row group " << g << ", " << columns.size() << " columns";
      }
      ASSERT_EQ(remote.requests().size(), plan.size() * row_groups.size());
    }
  }

  // Every written row group, read ranged with every column, equals what was written.
  FakeRemote remote(file);
  FileReader reader = open_remote(remote);
  std::vector<ByteRange> plan;
  ASSERT_TRUE(plan_directory_fetch(reader, {}, setting.with_first_block, setting.policy, &plan).ok());
  ASSERT_TRUE(attach_directories(&reader, {}, remote.fetch(plan)).ok());
  remote.release();
  for (uint32_t g = 0; g < kRowGroups; ++g) {
    ASSERT_TRUE(plan_fetch(reader, {}, {g}, setting.policy, &plan).ok());
    CxxMorsel m;
    Status st = read_morsel(reader, g, ReadOptions{}, remote.fetch(plan), &m);
    remote.release();
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(read_test::dump_morsel(m), written[g]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RangedProtocol,
    ::testing::Values(Setting{"plain", CODEC_NONE, false, false, {0.0, 0}},
                      Setting{"plain_accelerated_first_block", CODEC_NONE, true, true, {0.25, 0}},
                      Setting{"zstd", CODEC_ZSTD, false, true, {1.0, 4096}},
                      Setting{"zstd_accelerated", CODEC_ZSTD, true, false, {0.1, 0}},
                      Setting{"lz4", CODEC_LZ4, false, false, {1e9, 0}},
                      Setting{"lz4_accelerated_capped", CODEC_LZ4, true, true, {0.5, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// A plan covers what one read needs and no more: with the default-style
// policy that never bridges a gap, a row group left out of the plan cannot be
// read from it, and the bytes fetched never exceed the sections' bytes.
TEST(RangedPlan, FetchesOnlyTheSectionsOfThePlannedRowGroups) {
  WriteOptions o;
  o.block_row_groups = 2;
  Bytes file;
  ASSERT_TRUE(read_test::write_sample_file(o, 4, &file).ok());
  FakeRemote remote(file);
  FileReader reader = open_remote(remote);
  const FetchPolicy exact{0.0, 0};
  std::vector<ByteRange> plan;
  ASSERT_TRUE(plan_directory_fetch(reader, {"i8", "arr"}, false, exact, &plan).ok());
  ASSERT_TRUE(attach_directories(&reader, {"i8", "arr"}, remote.fetch(plan)).ok());
  remote.release();

  // Rows 0, 1 and 3: at most two ranges for each of the three nodes (i8, arr
  // and its element column) before merging.
  std::vector<uint32_t> top, nodes;
  ASSERT_TRUE(v3::resolve_columns(*reader.v3_state, {"i8", "arr"}, &top, &nodes).ok());
  ASSERT_EQ(nodes.size(), 3u);
  ASSERT_TRUE(v3::plan_chunks(*reader.v3_state, nodes, {0, 1, 3}, FetchPolicy{0.0, 1}, &plan).ok());
  EXPECT_LE(plan.size(), 6u);
  EXPECT_GE(plan.size(), 4u);

  ASSERT_TRUE(plan_fetch(reader, {"arr", "i8"}, {0, 1, 3}, exact, &plan).ok());
  uint64_t planned = 0;
  for (const ByteRange& r : plan) planned += r.length;
  uint64_t section_bytes = 0;
  for (uint32_t n : nodes) {
    const v3::Node& node = reader.v3_state->nodes[n];
    for (uint32_t g : {0u, 1u, 3u}) {
      const ChunkRecord& c = node.chunks[g];
      for (uint32_t e = c.data_first; e < c.data_first + c.data_count; ++e) {
        section_bytes += node.sections[e].stored_bytes;
      }
    }
  }
  // Gaps are only the alignment padding between sections.
  EXPECT_GE(planned, section_bytes);
  EXPECT_LT(planned, section_bytes + 64 * 3 * 3 * 8);

  std::vector<FetchedRange> fetched = remote.fetch(plan);
  for (uint32_t g : {0u, 1u, 3u}) {
    CxxMorsel m;
    Status st = read_morsel(reader, g, ReadOptions{{"i8", "arr"}, {}}, fetched, &m);
    EXPECT_TRUE(st.ok()) << st.message;
  }
  CxxMorsel m;
  Status st = read_morsel(reader, 2, ReadOptions{{"i8"}, {}}, fetched, &m);
  EXPECT_EQ(st.code, Code::Malformed);
  EXPECT_NE(st.message.find("column 'i8': section kind"), std::string::npos) << st.message;
  EXPECT_NE(st.message.find("lies in no fetched range"), std::string::npos) << st.message;
  EXPECT_TRUE(m.columns.empty());

  // A column whose directory was never attached.
  st = read_morsel(reader, 0, ReadOptions{{"s"}, {}}, fetched, &m);
  EXPECT_EQ(st.code, Code::Malformed);
  EXPECT_EQ(st.message,
            "column 's''s directory block is not attached; a ranged reader must "
            "attach_directories() for every column it reads");
  remote.release();
}

}  // namespace
