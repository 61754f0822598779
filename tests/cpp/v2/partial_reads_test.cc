// Whether a file reads, and how it is refused, does not depend on which of
// a section's values the rows read: a part of a section is read, or
// refused, as the whole is.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "read/section_image.h"
#include "testing/column_builders.h"
#include "v2/claim_files.h"
#include "v2/v2_file_builder.h"
#include "vinlo/src/read/read_ops.h"

namespace {

using namespace vinlo;
using v2_build::Bytes;

// A zstd frame may declare a window above the 128 MiB that decoding a
// window at a time keeps; decoding whole needs no window and reads it. A row
// that reads the first value, which keeps a part of the section, reads as
// one that reads the last, which keeps it whole.
TEST(PartialReads, AFrameAboveTheStreamingWindowReadsWhicheverValueTheRowReads) {
  const uint32_t values = 1u << 24;  // 8 * 2^24 plain bytes
  std::vector<int64_t> plain(values);
  for (uint32_t i = 0; i < values; ++i) plain[i] = 3 * int64_t{i};
  const Bytes data = fixture::zstd_frame(claim_files::le64(plain), {.window_log = 30});
  ZSTD_frameHeader header;
  ASSERT_EQ(ZSTD_getFrameHeader(&header, data.data(), data.size()), 0u);
  ASSERT_EQ(header.windowSize, uint64_t{1} << 30);

  for (uint32_t code : {0u, values - 1}) {
    SCOPED_TRACE(code);
    v2_build::Section section = v2_build::plain_section(v2_build::kKindData, data);
    section.codec = CODEC_ZSTD;
    section.encoded_bytes = section.plain_bytes = 8 * uint64_t{values};
    const v2_build::Section selection =
        v2_build::plain_section(v2_build::kKindSelection, claim_files::le32({code}));
    const v2_build::File f = v2_build::file_of(claim_files::int64_column("s", STORED, 1, values, {section, selection}));
    const Bytes file = v2_build::build(f).bytes;

    CxxMorsel read;
    const Status st = read_morsel(file.data(), file.size(), 0, ReadOptions{}, &read);
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(builders::read_values<int64_t>(read.columns.at(0).view),
              (std::vector<std::optional<int64_t>>{3 * int64_t{code}}));
  }
}

// One frame of `plain` whose content checksum, its last four bytes, is
// damaged: only decoding every byte finds it.
Bytes damaged_frame(const Bytes& plain) {
  Bytes out = fixture::zstd_frame(plain, {.checksum = true});
  out.back() ^= 0x01;
  return out;
}

v2_build::Section damaged_section(uint16_t kind, const Bytes& plain) {
  v2_build::Section s = v2_build::plain_section(kind, damaged_frame(plain));
  s.codec = CODEC_ZSTD;
  s.encoded_bytes = s.plain_bytes = plain.size();
  return s;
}

// An ARRAY "a" of one row over `element`, whose list is its first
// `reached` rows.
Bytes array_file(v2_build::Column element, uint32_t reached) {
  return v2_build::build(v2_build::file_of(claim_files::array_column(std::move(element), {0, reached}))).bytes;
}

// An element column whose list reads only its first row is decoded in
// windows. The zstd section holding its codes, or its first slot lane, is
// damaged where only decoding it all finds, and the chunk is damaged
// besides where its first rows show it: a code out of range, a lane that is
// missing. Its status is the one the element column read whole gets: the
// codec's.
TEST(PartialReads, ACutElementColumnIsRefusedForItsCodecFirst) {
  const uint32_t rows = 1u << 18;  // sections of 1 MiB: many windows
  v2_build::Column codes;
  codes.field_id = 4;
  codes.type = INT64;
  codes.selection_kind = STORED;
  codes.length = rows;
  codes.data_length = 2;
  std::vector<uint32_t> selection(rows, 1);
  selection[0] = 9;
  codes.data = {v2_build::plain_section(v2_build::kKindData, claim_files::le64({5, 6})),
                damaged_section(v2_build::kKindSelection, claim_files::le32(selection))};

  std::vector<std::string> strings;
  for (uint32_t i = 0; i < rows; ++i) strings.push_back("a string of row " + std::to_string(i));
  v2_build::Column slots = v2_build::string_column("", 4, strings);
  slots.data[0] = damaged_section(v2_build::kKindLane0, slots.data[0].stored);
  slots.data.erase(slots.data.begin() + 1);

  for (const v2_build::Column& element : {codes, slots}) {
    const Bytes whole = array_file(element, rows);
    const Bytes cut = array_file(element, 1);
    CxxMorsel read;
    const Status expected = read_morsel(whole.data(), whole.size(), 0, ReadOptions{}, &read);
    EXPECT_EQ(expected.message.rfind("zstd section failed to decode", 0), 0u) << expected.message;
    const Status got = read_morsel(cut.data(), cut.size(), 0, ReadOptions{}, &read);
    EXPECT_EQ(got.code, expected.code);
    EXPECT_EQ(got.message, expected.message);
  }
}

}  // namespace
