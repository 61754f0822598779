// Every single-bit corruption of a few small files, one at a time: opening
// must fail with a status exactly when the bit lies in bytes that a checksum
// covers or a check reads (head, tail, footer, and for a whole-file reader the
// directory blocks), and must succeed with the same metadata otherwise.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "read/footer_fixture.h"
#include "vinlo/src/read/open.h"
#include "vinlo/src/read/read_ops.h"
#include "vinlo/src/read/v3_footer.h"

namespace vinlo {
namespace {

using footer_fixture::Bytes;

Status read_footer(const Bytes& file, FileMetadata* md, v3::ReaderState* state) {
  uint16_t version = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
  VINLO_RETURN_IF_ERROR(open_file(file.data(), file.size(), &version, &offset, &length));
  return v3::parse_footer(file.data() + offset, length, offset, md, state);
}

struct Sample {
  std::string label;
  Bytes bytes;
};

std::vector<Sample> samples() {
  std::vector<Sample> out;
  out.push_back({"hand-assembled", footer_fixture::assembled_sample().bytes()});
  out.push_back({"writer, one row group", footer_fixture::write_sample(1, false)});
  out.push_back({"writer, accelerated", footer_fixture::write_sample(2, true)});
  return out;
}

TEST(BitflipOpen, EveryBitOfSmallFiles) {
  for (const Sample& sample : samples()) {
    SCOPED_TRACE(sample.label);
    const Bytes& good = sample.bytes;
    ASSERT_FALSE(good.empty());
    FileMetadata original;
    v3::ReaderState state;
    Status st = read_footer(good, &original, &state);
    ASSERT_TRUE(st.ok()) << st.message;

    // Bytes that the footer reader covers, and those that a whole-file
    // reader covers in addition.
    std::vector<bool> footer_covered(good.size(), false);
    for (uint64_t i = 0; i < kFileHeadBytes; ++i) footer_covered[i] = true;
    for (uint64_t i = state.footer_offset; i < good.size(); ++i) footer_covered[i] = true;
    std::vector<bool> reader_covered = footer_covered;
    for (const v3::Node& node : state.nodes) {
      const ColumnSummary& s = node.summary;
      for (uint64_t i = 0; i < s.directory_bytes; ++i) reader_covered[s.directory_offset + i] = true;
    }

    size_t refused = 0;
    Bytes file = good;
    for (size_t byte = 0; byte < good.size(); ++byte) {
      for (int bit = 0; bit < 8; ++bit) {
        file[byte] ^= static_cast<uint8_t>(1u << bit);
        FileMetadata md;
        v3::ReaderState flipped_state;
        const Status footer_status = read_footer(file, &md, &flipped_state);
        FileReader reader;
        const Status reader_status = open_reader(file.data(), file.size(), &reader);
        file[byte] ^= static_cast<uint8_t>(1u << bit);

        SCOPED_TRACE("byte " + std::to_string(byte) + " bit " + std::to_string(bit));
        EXPECT_EQ(footer_status.ok(), !footer_covered[byte]) << footer_status.message;
        EXPECT_EQ(reader_status.ok(), !reader_covered[byte]) << reader_status.message;
        if (!footer_status.ok()) {
          EXPECT_FALSE(footer_status.message.empty());
        } else {
          EXPECT_EQ(md.row_count, original.row_count);
          EXPECT_EQ(md.columns.size(), original.columns.size());
          EXPECT_EQ(md.writer_tag, original.writer_tag);
        }
        if (!reader_status.ok()) {
          ++refused;
          EXPECT_FALSE(reader_status.message.empty());
          EXPECT_EQ(reader.version, 0);
        }
        if (HasFailure()) return;  // one report per file is enough
      }
    }
    EXPECT_GT(refused, 0u);
  }
}

}  // namespace
}  // namespace vinlo
