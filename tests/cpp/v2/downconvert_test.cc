// Breadth: files of the version-3 writer over every physical type, codec and
// read-acceleration setting are copied section by section into version-2
// containers by the test builder. The version-2 reader must then give the
// same batches and the same file, row-group and column metadata as the
// version-3 reader gives for the source, byte extents, block size and
// sketches aside (a version-2 file keeps its sketches per row group).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "read/read_test_support.h"
#include "v2/down_convert.h"
#include "v2/v2_file_builder.h"
#include "vinlo/src/common/read_records.h"
#include "vinlo/src/read/open.h"
#include "vinlo/src/read/read_ops.h"
#include "vinlo/src/read/v3_footer.h"
#include "vinlo/src/write/write_options.h"

namespace {

using namespace vinlo;
using read_test::dump_metadata;
using read_test::dump_morsel;
using read_test::dump_row_group_metadata;
using v2_build::Bytes;

void mask_extents(ColumnMetadata& c) {
  c.byte_offset = c.byte_bytes = 0;
  for (ColumnMetadata& child : c.children) mask_extents(child);
}

// Everything the two readers must agree on.
std::string read_comparable(const Bytes& f) {
  FileReader reader;
  Status st = open_reader(f.data(), f.size(), &reader);
  if (!st.ok()) return "open: " + st.message;
  FileMetadata meta = reader.metadata;
  meta.version = 0;
  meta.block_row_groups = 0;
  meta.sketches.clear();
  std::string out = dump_metadata(meta);
  for (uint32_t r = 0; r < meta.row_groups.size(); ++r) {
    CxxMorsel m;
    st = read_morsel(reader, r, ReadOptions{}, &m);
    if (!st.ok()) return out + "read: " + st.message;
    out += dump_morsel(m);
    RowGroupMetadata rg;
    st = read_row_group_metadata(f.data(), f.size(), r, &rg);
    if (!st.ok()) return out + "rg metadata: " + st.message;
    for (ColumnMetadata& c : rg.columns) mask_extents(c);
    out += dump_row_group_metadata(rg);
  }
  return out;
}

TEST(V2DownConverted, ReadsTheSameAsTheVersion3Source) {
  struct Case {
    uint8_t codec;
    bool acceleration;
    uint32_t scale;
  };
  const Case cases[] = {{CODEC_NONE, false, 1}, {CODEC_NONE, true, 1}, {CODEC_ZSTD, false, 40},
                        {CODEC_ZSTD, true, 40}, {CODEC_LZ4, false, 40}, {CODEC_LZ4, true, 40}};
  for (const Case& c : cases) {
    WriteOptions options;
    options.codec = c.codec;
    options.zstd_level = c.codec == CODEC_ZSTD ? 3 : 0;
    options.read_acceleration = c.acceleration;
    options.writer_tag = "down-converted";
    options.created_at_unix_us = 99;
    options.file_uuid[0] = 0x42;
    if (c.scale == 1) options.cluster_keys = {{3, 0, 1, 0}};  // "i64" ascends at this scale
    Bytes v3;
    Status st = read_test::write_sample_file(options, 3, &v3, nullptr, c.scale);
    ASSERT_TRUE(st.ok()) << st.message;
    down_convert::g_compressed = 0;
    const Bytes v2 = down_convert::convert(v3);
    EXPECT_EQ(down_convert::g_compressed > 0, c.codec != CODEC_NONE);

    uint16_t version = 0;
    ASSERT_TRUE(probe_version(v2.data(), v2.size(), &version).ok());
    ASSERT_EQ(version, 2);
    const std::string expected = read_comparable(v3);
    ASSERT_EQ(expected.find("read:"), std::string::npos) << expected;
    EXPECT_EQ(read_comparable(v2), expected)
        << "codec " << int(c.codec) << " acceleration " << c.acceleration;
  }
}

}  // namespace
