// What a read of part of a section holds at its peak, against the bytes its
// column keeps: at most three times as much, under every encoding and codec,
// but for an LZ4 section read below a third, which its codec decodes whole
// into scratch beside the part; and a zstd section that cannot be decoded in
// windows costs a read of part of it no more than a read of all of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "read/chunk_image.h"
#include "read/section_image.h"
#include "tolvek/core/vector_alloc.h"
#include "tolvek/runtime/mem_hooks.h"
#include "vinlo/src/common/bitpack.h"
#include "vinlo/src/read/column_assembly.h"

namespace vinlo::chunk {
namespace {

using fixture::Chunk;
using fixture::raw;

constexpr uint32_t kValues = 3u << 18;  // 3 MiB of 4-byte values

// Blocks of the vector allocator below this are not charged.
constexpr uint64_t kUncharged = 64 * 1024;

struct Codec {
  const char* name;
  uint8_t codec;
  unsigned window_log;  // zstd: of the frame, when not the compressor's own
};

const Codec kCodecs[] = {{"none", CODEC_NONE, 0}, {"lz4", CODEC_LZ4, 0}, {"zstd", CODEC_ZSTD, 0}};
const uint8_t kEncodings[] = {PLAIN, BITPACK, DELTA_BITPACK};

std::string what(uint8_t encoding, const Codec& codec, uint32_t kept) {
  return "encoding " + std::to_string(encoding) + ", " + codec.name +
         (codec.window_log ? " at window log " + std::to_string(codec.window_log) : "") +
         ", keeping " + std::to_string(kept) + " of " + std::to_string(kValues);
}

// The payload `encoding` makes of `values`.
std::vector<uint8_t> payload_of(const std::vector<uint32_t>& values, uint8_t encoding) {
  std::vector<uint8_t> payload = raw(values);
  if (encoding == BITPACK) {
    EXPECT_TRUE(bitpack_encode_u32(values.data(), kValues, payload));
  } else if (encoding == DELTA_BITPACK) {
    EXPECT_TRUE(delta_bitpack_encode(values.data(), kValues, 4, payload));
  }
  return payload;
}

// `values` as a section of `kind` under `encoding` and `codec`, whose frame
// declares the window asked for.
void add_section(Chunk& c, uint16_t kind, const std::vector<uint32_t>& values, uint8_t encoding,
                 const Codec& codec) {
  if (codec.window_log == 0) {
    c.add(kind, raw(values), encoding, codec.codec);
    return;
  }
  const std::vector<uint8_t> payload = payload_of(values, encoding);
  c.entries.push_back(fixture::append_stored(
      c.file, kind, fixture::zstd_frame(payload, {.window_log = codec.window_log}), encoding,
      CODEC_ZSTD, payload.size(), 4 * uint64_t{kValues}));
}

// Values each encoding pays for: packed at width 31, where the codec's
// scratch is nearly as large as the plain bytes; delta-coded at 7 bits.
std::vector<uint32_t> values_for(uint8_t encoding) {
  std::vector<uint32_t> v(kValues);
  for (uint32_t i = 0; i < kValues; ++i) {
    const uint32_t mixed = i * 2654435761u;
    v[i] = encoding == DELTA_BITPACK ? i * 64 + (mixed >> 26) : mixed >> 1;
  }
  return v;
}

// The column read, and the vector memory the read held at its peak.
uint64_t read_peak(Chunk& c, CxxColumn* out) {
  tolvek_testing_give_back_kept_blocks();
  tolvek_runtime_reset_peak();
  const uint64_t held = tolvek_runtime_peak_bytes();
  const Status st = build_column(c.done(), false, out);
  EXPECT_TRUE(st.ok()) << st.message;
  return tolvek_runtime_peak_bytes() - held;
}

// A dictionary-coded INT32 column of two rows whose largest code keeps
// `kept` of its values: its data section is read in part.
uint64_t read_dictionary(uint8_t encoding, const Codec& codec, uint32_t kept) {
  const std::vector<uint32_t> values = values_for(encoding);
  Chunk c(INT32, 2, kValues, STORED);
  c.add(kSelection, raw(std::vector<uint32_t>{0, kept - 1}));
  add_section(c, kData, values, encoding, codec);
  CxxColumn out;
  const uint64_t peak = read_peak(c, &out);
  EXPECT_EQ(out.view.data_length, kept);
  if (out.view.data != nullptr) {
    EXPECT_EQ(std::memcmp(out.view.data, values.data(), 4 * uint64_t{kept}), 0);
  }
  return peak;
}

// A list of `kept` elements over an element column of kValues rows whose
// codes are stored: its selection section is read in part. The codes kept
// read the first 16 of 2^31 - 1 values (a width-0 delta payload), in
// order; those past the list, with `wide_rest`, are as wide as the encoding
// takes, else they go on as the kept ones do, so that the section is the
// same whatever is kept.
uint64_t read_element_codes(uint8_t encoding, const Codec& codec, uint32_t kept,
                            bool wide_rest = true) {
  const uint32_t values = 0x7FFFFFFF;
  std::vector<uint32_t> codes(kValues);
  for (uint32_t i = 0; i < kValues; ++i) {
    codes[i] = !wide_rest                  ? static_cast<uint32_t>(uint64_t{i} * 16 / kValues)
               : i < kept                  ? static_cast<uint32_t>(uint64_t{i} * 16 / kept)
               : encoding == DELTA_BITPACK ? i
                                            : ((i * 2654435761u) >> 1) % values;
  }
  Chunk element(INT32, kValues, values, STORED);
  element.node.name = "c.element";
  add_section(element, kSelection, codes, encoding, codec);
  std::vector<uint8_t> deltas(12, 0);  // count, item width 4, bit width 0, the first value 0
  std::memcpy(deltas.data(), &values, 4);
  deltas[4] = 4;
  element.entries.push_back(fixture::append_stored(element.file, kData, deltas, DELTA_BITPACK,
                                                   CODEC_NONE, deltas.size(), 4 * uint64_t{values}));
  Chunk list(ARRAY, 1, 1, IDENTITY);
  list.add(kData, raw(std::vector<int32_t>{0, static_cast<int32_t>(kept)}));
  list.node.children.push_back(element.done());
  CxxColumn out;
  const uint64_t peak = read_peak(list, &out);
  const TolvekVector* codes_read = out.owner && out.owner->child ? &out.owner->child->view : nullptr;
  EXPECT_NE(codes_read, nullptr);
  if (codes_read != nullptr) {
    EXPECT_EQ(codes_read->length, kept);
    EXPECT_EQ(std::memcmp(codes_read->selection, codes.data(), 4 * uint64_t{kept}), 0);
  }
  return peak;
}

// At a third, at a half and whole, each section's read holds at most three
// times the bytes kept; an LZ4 one below a third holds its payload after
// the codec beside the part, until the read ends.
TEST(PartReadMemory, AReadHoldsAtMostThreeTimesWhatItKeeps) {
  for (uint8_t encoding : kEncodings) {
    for (const Codec& codec : kCodecs) {
      for (uint32_t kept : {kValues / 3, kValues / 2, kValues}) {
        const uint64_t bytes = 4 * uint64_t{kept};
        // LZ4's scratch: the payload the encoder made, of the dictionary's
        // values or of the element codes, which are alike in size.
        const uint64_t scratch = payload_of(values_for(encoding), encoding).size();
        const uint64_t bound =
            codec.codec == CODEC_LZ4 ? std::max(3 * bytes, scratch + bytes) : 3 * bytes;
        SCOPED_TRACE(what(encoding, codec, kept));
        EXPECT_LE(read_dictionary(encoding, codec, kept), bound + kUncharged) << "dictionary";
        EXPECT_LE(read_element_codes(encoding, codec, kept), bound + kUncharged) << "element codes";
      }
    }
  }
}

// A frame whose window is above what decoding in windows holds: the section
// is decoded whole whatever is kept, and a part read holds no more than the
// whole read.
TEST(PartReadMemory, AFrameThatCannotBeDecodedInWindowsCostsAPartNoMoreThanTheWhole) {
  const Codec wide{"zstd", CODEC_ZSTD, 28};
  for (uint8_t encoding : kEncodings) {
    const uint64_t dictionary = read_dictionary(encoding, wide, kValues);
    const uint64_t codes = read_element_codes(encoding, wide, kValues, false);
    EXPECT_GE(std::min(dictionary, codes), 4 * uint64_t{kValues});
    for (uint32_t kept : {1u, kValues / 8, kValues / 3 - 1}) {
      SCOPED_TRACE(what(encoding, wide, kept));
      EXPECT_LE(read_dictionary(encoding, wide, kept), dictionary);
      EXPECT_LE(read_element_codes(encoding, wide, kept, false), codes);
    }
  }
}

}  // namespace
}  // namespace vinlo::chunk
