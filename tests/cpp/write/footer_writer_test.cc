/*
 * Tests of the footer writer and of FileWriter::finish. They check that schema entries are written
 * and child counts gathered in pre-order, and that row groups are grouped into blocks whose
 * extents the footer records. They also check that a stream writer's prefix joined with its
 * streamed bytes equals the file a buffer writer produces for the same input. The finish tests pin
 * down the required call order: finish needs at least one row group and succeeds at most once, and
 * after a failure past its state checks the writer refuses both finish and add_row_group.
 */
#include "vinlo/src/write/footer_writer.h"

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/column_builders.h"
#include "tests/cpp/write/writer_test_support.h"
#include "vinlo/src/write/file_writer.h"

namespace {

using vinlo::Code;
using vinlo::FileWriter;
using vinlo::Status;
using vinlo::WriteOptions;
using writer_test::FooterView;
using writer_test::read_footer;
using writer_test::RecordingStream;

TEST(FooterSchema, EntriesAndChildCountsArePreOrder) {
  vinlo::SchemaNode element;
  // The parent and its element share field_id 9, and the element's name carries the full dotted
  // path, so the expected bytes show both entries written as given.
  element.field_id = 9;
  element.name = "xs.element";
  element.type = INT32;
  vinlo::SchemaNode array;
  array.field_id = 9;
  array.name = "xs";
  array.type = ARRAY;
  array.has_logical = 1;
  array.logical = LogicalType{1, 2, -60, 4, 5, {7, 7}, 6};
  array.children = {element};
  vinlo::SchemaNode plain;
  plain.name = "p";
  plain.type = INT64;

  std::vector<uint8_t> bytes;
  vinlo::ByteWriter w(&bytes);
  // Only the ARRAY node is passed, yet its child's entry must follow its own in the output, so
  // write_schema_entry recurses into children.
  vinlo::write_schema_entry(w, array);
  const std::vector<uint8_t> expected = {
      9, 0, 0, 0, 2, 0, 0, 0, 80, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 'x', 's',
      1, 2, 0xC4, 0xFF, 4, 5, 0, 0, 6, 0, 0, 0,  // descriptor, reserved bytes written 0
      9, 0, 0, 0, 10, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      'x', 's', '.', 'e', 'l', 'e', 'm', 'e', 'n', 't'};
  EXPECT_EQ(bytes, expected);

  std::vector<uint32_t> counts;
  // Counts are appended per node in pre-order over the three roots: plain gives 0, array gives 1
  // and then its element 0, and the second plain gives 0, which yields {0, 1, 0, 0}.
  for (const auto& n : {plain, array, plain}) vinlo::collect_child_counts(n, counts);
  EXPECT_EQ(counts, (std::vector<uint32_t>{0, 1, 0, 0}));
}

// One INT64 column; row group r has rows[r] rows.
std::vector<uint8_t> write_row_groups(const std::vector<uint32_t>& rows, WriteOptions o = {}) {
  FileWriter w;
  std::vector<uint8_t> out;
  EXPECT_TRUE(w.begin(o, &out).ok());
  // Each row group is one INT64 column of n copies of 7, so its kData section is 8 * n bytes; n =
  // 0 adds a row group with no rows.
  for (uint32_t n : rows) {
    CxxMorsel m = builders::morsel({{"a", builders::dense<int64_t>(INT64, std::vector<int64_t>(n, 7))}});
    EXPECT_TRUE(w.add_row_group(m).ok());
  }
  EXPECT_TRUE(w.finish().ok());
  return out;
}

TEST(FooterLayout, BlockExtentsOfFourRowGroupBlocks) {
  struct Case {
    const char* what;
    std::vector<uint32_t> rows;
    std::vector<bool> empty_blocks;
  };
  // Blocks hold four row groups here, so five groups make two blocks and nine make three; in the
  // last case row groups 4 to 7 have no rows, so the middle block's extent is expected to be all
  // zero.
  const std::vector<Case> cases = {
      {"five row groups", {1, 2, 3, 4, 5}, {false, false}},
      {"nine row groups", {1, 1, 1, 1, 2, 2, 2, 2, 3}, {false, false, false}},
      {"an empty middle block", {1, 1, 1, 1, 0, 0, 0, 0, 3}, {false, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> file = write_row_groups(c.rows);
    EXPECT_SOUND_FILE(file);
    FooterView f = read_footer(file);
    ASSERT_EQ(f.summaries.size(), 1u);
    // One column gives one summary, and both its block_count and the number of extents in
    // blocks[0] must equal the expected block count.
    ASSERT_EQ(f.summaries[0].block_count, c.empty_blocks.size());
    ASSERT_EQ(f.blocks[0].size(), c.empty_blocks.size());
    for (size_t b = 0; b < c.empty_blocks.size(); ++b) {
      const vinlo::BlockExtent& e = f.blocks[0][b];
      // A block counts as empty exactly when both its offset and its length are zero.
      EXPECT_EQ(e.length == 0 && e.offset == 0, c.empty_blocks[b]) << "block " << b;
    }
    // The last block covers the last row group alone: its one kData section.
    EXPECT_EQ(f.blocks[0].back().length, 8u * c.rows.back());
    // The last extent must end exactly where the column's data region ends, because that block
    // holds the final section.
    EXPECT_EQ(f.blocks[0].back().offset + f.blocks[0].back().length,
              f.summaries[0].data_offset + f.summaries[0].data_bytes);
  }
}

// Mixed columns, an ARRAY among them, over three row groups, one of them empty.
void add_mixed(FileWriter& w, bool lead_null_type = false) {
  // Row counts 3, 0 and 40000 give a small group, an empty group that still goes through
  // add_row_group, and a large one.
  for (uint32_t n : {3u, 0u, 40000u}) {
    std::vector<int64_t> ints(n);
    std::vector<std::optional<std::string>> strs(n);
    std::vector<bool> bits(n);
    for (uint32_t i = 0; i < n; ++i) {
      ints[i] = i % 100;
      strs[i] = i % 7 == 0 ? std::nullopt : std::optional<std::string>("value number " + std::to_string(i % 50));
      bits[i] = i % 3 == 0;
    }
    std::vector<std::pair<std::string, CxxColumn>> cols;
    // When asked for, the null-typed column is added first so that it leads the column list.
    if (lead_null_type) cols.emplace_back("nothing", builders::null_column(n));
    cols.emplace_back("i", builders::dense<int64_t>(INT64, ints));
    cols.emplace_back("s", builders::strings(VARCHAR, strs));
    cols.emplace_back("b", builders::bools(bits));
    // Every row is an array of two INT32 elements: offsets step by 2, so n rows need n + 1 offsets
    // and 2 * n elements, whose values cycle through 0 to 8.
    std::vector<int32_t> offsets(n + 1), elements(2 * n);
    for (uint32_t i = 0; i <= n; ++i) offsets[i] = static_cast<int32_t>(2 * i);
    for (uint32_t e = 0; e < 2 * n; ++e) elements[e] = static_cast<int32_t>(e % 9);
    cols.emplace_back("arr", builders::array(offsets, builders::dense<int32_t>(INT32, elements)));
    CxxMorsel m = builders::morsel(std::move(cols));
    ASSERT_TRUE(w.add_row_group(m).ok());
  }
}

TEST(FooterStream, PrefixAndStreamJoinIntoTheBufferFile) {
  WriteOptions o;
  o.read_acceleration = true;
  o.codec = vinlo::CODEC_ZSTD;
  o.zstd_level = 3;
  o.block_row_groups = 2;
  std::vector<uint8_t> buffer;
  {
    FileWriter w;
    ASSERT_TRUE(w.begin(o, &buffer).ok());
    add_mixed(w);
    ASSERT_TRUE(w.finish().ok());
  }
  // finish() sizes buffer output once, footer included.
  EXPECT_EQ(buffer.capacity(), buffer.size());
  // The same options and rows are written again through a stream; begin empties the {9, 9}
  // placeholder, so the prefix is output the writer fills, not input it reads.
  RecordingStream stream;
  std::vector<uint8_t> prefix = {9, 9};
  FileWriter w;
  ASSERT_TRUE(w.begin(o, &stream, &prefix).ok());
  EXPECT_TRUE(prefix.empty());
  add_mixed(w);
  ASSERT_TRUE(w.finish().ok());
  // The prefix is the head, node 0's directory block and padding to 64.
  const FooterView f = read_footer(buffer);
  // The head is 16 bytes, and directory_bytes comes from the buffer file's footer, so the stream
  // prefix is measured against the buffer layout.
  EXPECT_EQ(prefix.size(), vinlo::align_section(16 + f.summaries[0].directory_bytes));
  // The prefix followed by everything the stream received must equal the buffer output byte for
  // byte.
  EXPECT_EQ(writer_test::joined(prefix, stream.received), buffer);
  EXPECT_SOUND_FILE(buffer);
}

TEST(FooterStream, WithoutColumnsThePrefixIsTheHead) {
  std::vector<uint8_t> buffer;
  // A four-row morsel with no columns has no directory blocks and no data, so the prefix is the
  // bare 16-byte head and the data region is empty.
  CxxMorsel m;
  m.row_count = 4;
  ASSERT_TRUE(vinlo::write_morsel(m, WriteOptions{}, &buffer).ok());
  RecordingStream stream;
  std::vector<uint8_t> prefix;
  FileWriter w;
  ASSERT_TRUE(w.begin(WriteOptions{}, &stream, &prefix).ok());
  ASSERT_TRUE(w.add_row_group(m).ok());
  ASSERT_TRUE(w.finish().ok());
  EXPECT_EQ(prefix.size(), 16u);
  const std::vector<uint8_t> joined = writer_test::joined(prefix, stream.received);
  EXPECT_EQ(joined, buffer);
  EXPECT_SOUND_FILE(joined);
  EXPECT_EQ(read_footer(joined).header.data_region_bytes, 0u);
}

TEST(FooterStream, LeadColumnWithoutSectionsStillMakesASoundFile) {
  // The lead column writes no sections, so the prefix must be worked out without relying on the
  // first column having data.
  RecordingStream stream;
  std::vector<uint8_t> prefix;
  FileWriter w;
  ASSERT_TRUE(w.begin(WriteOptions{}, &stream, &prefix).ok());
  add_mixed(w, /*lead_null_type=*/true);
  ASSERT_TRUE(w.finish().ok());
  const std::vector<uint8_t> joined = writer_test::joined(prefix, stream.received);
  EXPECT_SOUND_FILE(joined);
  // Node 1's directory block starts where the prefix ends.
  EXPECT_EQ(read_footer(joined).summaries[1].directory_offset, prefix.size());
}

TEST(FooterFinish, NoRowGroupsLeavesTheWriterBegun) {
  FileWriter w;
  std::vector<uint8_t> out;
  ASSERT_TRUE(w.begin(WriteOptions{}, &out).ok());
  // This first finish fails before changing the writer's state, so a row group can still be added
  // and the next finish succeeds; a third call is refused as a repeat.
  EXPECT_EQ(w.finish().message,
            "FileWriter::finish with no row groups — a .vinlo file with nothing in it describes no data and "
            "would read back as a schema-less object");
  CxxMorsel m = builders::morsel({{"a", builders::dense<int64_t>(INT64, {1, 2})}});
  ASSERT_TRUE(w.add_row_group(m).ok());
  ASSERT_TRUE(w.finish().ok());
  EXPECT_SOUND_FILE(out);
  EXPECT_EQ(w.finish().message, "FileWriter::finish called twice");
}

TEST(FooterFinish, FailureAfterTheStateChecksFailsTheWriter) {
  // A stream that refuses the flush at finish.
  RecordingStream stream(/*accept_calls=*/0);
  std::vector<uint8_t> prefix;
  FileWriter w;
  ASSERT_TRUE(w.begin(WriteOptions{}, &stream, &prefix).ok());
  CxxMorsel m = builders::morsel({{"a", builders::dense<int64_t>(INT64, {1, 2})}});
  ASSERT_TRUE(w.add_row_group(m).ok());
  // The stream's refusal comes back unchanged, and from then on the writer stays failed: later
  // finish and add_row_group calls return fixed messages instead of trying again.
  EXPECT_EQ(w.finish().message, "stream refused");
  EXPECT_EQ(w.finish().message, "FileWriter::finish after finish() failed; this writer will write no file");
  EXPECT_EQ(w.add_row_group(m).message,
            "FileWriter::add_row_group after finish() failed; this writer will write no file");
}

TEST(FooterFinish, FailedRenameKeepsTheTargetAndRemovesThePartial) {
  writer_test::TempDir dir;
  const std::string path = dir.file("out.vinlo");
  WriteOptions o;
  // The scratch path sits inside the temp directory, so the final entry check also shows that no
  // scratch or partial file remains.
  o.scratch_path = dir.file("scratch");
  {
    FileWriter w;
    ASSERT_TRUE(w.begin(o, path).ok());
    // A non-empty directory made at the output path once the writer began
    // (begin refuses one already there) is refused again at the rename.
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    writer_test::write_text(path + "/keep", "x");
    CxxMorsel m = builders::morsel({{"a", builders::dense<int64_t>(INT64, {1})}});
    ASSERT_TRUE(w.add_row_group(m).ok());
    Status s = w.finish();
    EXPECT_EQ(s.message, "cannot replace '" + path + "': it is a directory, not a regular file");
    // A second finish after the failed rename reports the failed state as Code::Malformed.
    EXPECT_EQ(w.finish().code, Code::Malformed);
  }
  // Only the blocking directory remains and its keep file is still there, so the failed finish
  // neither replaced the target nor left other files behind.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.vinlo"});
  struct stat st;
  EXPECT_EQ(::stat((path + "/keep").c_str(), &st), 0);
}

}  // namespace
