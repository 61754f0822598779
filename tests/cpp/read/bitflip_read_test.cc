// A flipped bit anywhere in a file never makes a whole read succeed with
// different data: checksummed bytes fail their checksum (or an earlier
// check), and the bytes no checksum covers (alignment padding) carry nothing
// a read returns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "read_test_support.h"
#include "testing/column_builders.h"
#include "vinlo/src/read/read_ops.h"
#include "vinlo/src/read/v3_footer.h"
#include "vinlo/src/write/file_writer.h"

namespace {

using namespace vinlo;
using read_test::Bytes;

// Every read a caller can make of a whole file, each as "ok <dump>" or the
// failure code: metadata, then per row group its metadata and its batch.
std::vector<std::string> read_everything(const Bytes& file, uint32_t row_groups) {
  std::vector<std::string> out;
  auto record = [&](const Status& st, const std::string& dump) {
    out.push_back(st.ok() ? "ok " + dump : "fail " + std::to_string(static_cast<int>(st.code)));
  };
  FileMetadata meta;
  Status st = read_metadata(file.data(), file.size(), &meta);
  record(st, st.ok() ? read_test::dump_metadata(meta) : "");
  FileReader reader;
  const Status opened = open_reader(file.data(), file.size(), &reader);
  for (uint32_t g = 0; g < row_groups; ++g) {
    RowGroupMetadata rg;
    st = read_row_group_metadata(file.data(), file.size(), g, &rg);
    record(st, st.ok() ? read_test::dump_row_group_metadata(rg) : "");
    CxxMorsel m;
    st = opened.ok() ? read_morsel(reader, g, ReadOptions{}, &m) : opened;
    record(st, st.ok() ? read_test::dump_morsel(m) : "");
  }
  return out;
}

// Flips one bit of every byte (bit i % 8 of byte i) and compares each read
// that still succeeds with the same read of the intact file.
void expect_no_silent_change(const Bytes& file, uint32_t row_groups) {
  const std::vector<std::string> intact = read_everything(file, row_groups);
  for (const std::string& r : intact) ASSERT_EQ(r.rfind("ok ", 0), 0u) << r;
  Bytes damaged = file;
  size_t failures = 0;
  for (size_t i = 0; i < file.size(); ++i) {
    damaged[i] ^= static_cast<uint8_t>(1u << (i % 8));
    const std::vector<std::string> got = read_everything(damaged, row_groups);
    damaged[i] = file[i];
    for (size_t k = 0; k < got.size(); ++k) {
      if (got[k].rfind("ok ", 0) == 0) {
        ASSERT_EQ(got[k], intact[k]) << "byte " << i << " read " << k << " succeeded with changed data";
      } else {
        ++failures;
      }
    }
  }
  // Most flips land in checked bytes and are refused.
  EXPECT_GT(failures, file.size() / 2);
}

TEST(BitFlipRead, SampleFileOfEveryTypeWithReadAcceleration) {
  WriteOptions o;
  o.read_acceleration = true;
  Bytes file;
  ASSERT_TRUE(write_morsel(read_test::sample_morsel(6, 0), o, &file).ok());
  expect_no_silent_change(file, 1);
}

TEST(BitFlipRead, CompressedSectionsUnderEachCodec) {
  for (uint8_t codec : {CODEC_ZSTD, CODEC_LZ4}) {
    SCOPED_TRACE(static_cast<int>(codec));
    WriteOptions o;
    o.codec = codec;
    o.zstd_level = codec == CODEC_ZSTD ? 3 : 0;
    std::vector<int64_t> values;
    std::vector<std::optional<std::string>> strings;
    for (int i = 0; i < 3000; ++i) {
      values.push_back(i % 7);
      strings.push_back(read_test::text(i % 3 == 0 ? 20 : 4, i % 5));
    }
    CxxMorsel m = builders::morsel({{"v", builders::dense<int64_t>(INT64, values)},
                                    {"s", builders::strings(VARCHAR, strings)}});
    Bytes file;
    ASSERT_TRUE(write_morsel(m, o, &file).ok());
    FileReader reader;
    ASSERT_TRUE(open_reader(file.data(), file.size(), &reader).ok());
    size_t compressed = 0;
    for (const auto& node : reader.v3_state->nodes) {
      for (const SectionEntry& e : node.sections) compressed += e.codec == codec;
    }
    ASSERT_GE(compressed, 3u);
    expect_no_silent_change(file, 1);
  }
}

}  // namespace
