// What a read of part of a section holds at its peak, against the bytes its
// column keeps: at most three times as much, under every encoding and codec,
// beside the zstd decoders of sections decoded a window at a time, but for
// an LZ4 section read below the rule, which its codec decodes whole into
// scratch beside the part; the same for a string column as a whole, its
// slots, slot lanes and arena; and a zstd section that cannot be decoded in
// windows costs a read of part of it no more than a read of all of it.
// Everything a read allocates, the zstd decoders' memory included, is
// counted by the vector allocator's accounting.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_estimateDStreamSize_fromFrame
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "read/chunk_image.h"
#include "read/section_image.h"
#include "tolvek/core/string_layout.h"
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

// What decoding section `e` of `c` a window at a time holds beside its part:
// the zstd decoder, sized for the frame's window, and the window the feed
// takes from. Nothing for another codec.
uint64_t windowed_cost(const Chunk& c, const SectionEntry& e) {
  if (e.codec != CODEC_ZSTD) return 0;
  const size_t decoder = ZSTD_estimateDStreamSize_fromFrame(c.file.data() + e.offset, e.stored_bytes);
  EXPECT_FALSE(ZSTD_isError(decoder));
  return decoder + 64 * 1024;
}

struct Codec {
  const char* name;
  uint8_t codec;
  unsigned window_log;   // zstd: of the frame, when not the compressor's own
  bool damaged = false;  // zstd: a frame refused however it is decoded
};

const Codec kCodecs[] = {{"none", CODEC_NONE, 0}, {"lz4", CODEC_LZ4, 0}, {"zstd", CODEC_ZSTD, 0}};
const uint8_t kEncodings[] = {PLAIN, BITPACK, DELTA_BITPACK};

std::string what(uint8_t encoding, const Codec& codec, uint32_t kept) {
  return "encoding " + std::to_string(encoding) + ", " + codec.name +
         (codec.window_log ? " at window log " + std::to_string(codec.window_log) : "") +
         ", keeping " + std::to_string(kept) + " of " + std::to_string(kValues);
}

// The payload `encoding` makes of `plain`, 4-byte values where it is
// encoded.
std::vector<uint8_t> payload_of(const std::vector<uint8_t>& plain, uint8_t encoding) {
  if (encoding == PLAIN) return plain;
  std::vector<uint32_t> values(plain.size() / 4);
  std::memcpy(values.data(), plain.data(), plain.size());
  const auto n = static_cast<uint32_t>(values.size());
  std::vector<uint8_t> payload;
  if (encoding == BITPACK) {
    EXPECT_TRUE(bitpack_encode_u32(values.data(), n, payload));
  } else {
    EXPECT_TRUE(delta_bitpack_encode(values.data(), n, 4, payload));
  }
  return payload;
}

// `plain` as a section of `kind` under `encoding` and `codec`, whose frame
// declares the window asked for.
void add_section(Chunk& c, uint16_t kind, const std::vector<uint8_t>& plain, uint8_t encoding,
                 const Codec& codec) {
  if (codec.window_log == 0) {
    c.add(kind, plain, encoding, codec.codec);
    return;
  }
  c.add_zstd_frame(kind, payload_of(plain, encoding),
                   {.window_log = codec.window_log, .damaged = codec.damaged},
                   encoding, plain.size());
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

// The column read, and the vector memory the read held at its peak. The
// read must succeed unless asked for its `*status`.
uint64_t read_peak(Chunk& c, CxxColumn* out, Status* status = nullptr) {
  tolvek_testing_give_back_kept_blocks();
  tolvek_runtime_reset_peak();
  const uint64_t held = tolvek_runtime_peak_bytes();
  const Status st = build_column(c.done(), false, out);
  if (status != nullptr) {
    *status = st;
  } else {
    EXPECT_TRUE(st.ok()) << st.message;
  }
  return tolvek_runtime_peak_bytes() - held;
}

// A dictionary-coded INT32 column of two rows whose largest code keeps
// `kept` of its values: its data section is read in part. `*windowed`, when
// asked for, becomes what decoding that section in windows holds.
uint64_t read_dictionary(uint8_t encoding, const Codec& codec, uint32_t kept,
                         uint64_t* windowed = nullptr, Status* status = nullptr) {
  const std::vector<uint32_t> values = values_for(encoding);
  Chunk c(INT32, 2, kValues, STORED);
  c.add(kSelection, raw(std::vector<uint32_t>{0, kept - 1}));
  add_section(c, kData, raw(values), encoding, codec);
  if (windowed != nullptr) *windowed = windowed_cost(c, c.entries.back());
  CxxColumn out;
  const uint64_t peak = read_peak(c, &out, status);
  if (status != nullptr && !status->ok()) return peak;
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
                            bool wide_rest = true, uint64_t* windowed = nullptr,
                            Status* status = nullptr) {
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
  add_section(element, kSelection, raw(codes), encoding, codec);
  if (windowed != nullptr) *windowed = windowed_cost(element, element.entries.back());
  std::vector<uint8_t> deltas(12, 0);  // count, item width 4, bit width 0, the first value 0
  std::memcpy(deltas.data(), &values, 4);
  deltas[4] = 4;
  element.entries.push_back(fixture::append_stored(element.file, kData, deltas, DELTA_BITPACK,
                                                   CODEC_NONE, deltas.size(), 4 * uint64_t{values}));
  Chunk list(ARRAY, 1, 1, IDENTITY);
  list.add(kData, raw(std::vector<int32_t>{0, static_cast<int32_t>(kept)}));
  list.node.children.push_back(element.done());
  CxxColumn out;
  const uint64_t peak = read_peak(list, &out, status);
  if (status != nullptr && !status->ok()) return peak;
  const TolvekVector* codes_read = out.owner && out.owner->child ? &out.owner->child->view : nullptr;
  EXPECT_NE(codes_read, nullptr);
  if (codes_read != nullptr) {
    EXPECT_EQ(codes_read->length, kept);
    EXPECT_EQ(std::memcmp(codes_read->selection, codes.data(), 4 * uint64_t{kept}), 0);
  }
  return peak;
}

// At a third, at a half and whole, each section's read holds at most three
// times the bytes kept, beside the decoder of a zstd one read in windows; an
// LZ4 one below a third holds its payload after the codec beside the part,
// until the read ends.
TEST(PartReadMemory, AReadHoldsAtMostThreeTimesWhatItKeeps) {
  for (uint8_t encoding : kEncodings) {
    for (const Codec& codec : kCodecs) {
      for (uint32_t kept : {kValues / 3, kValues / 2, kValues}) {
        const uint64_t bytes = 4 * uint64_t{kept};
        // LZ4's scratch: the payload the encoder made, of the dictionary's
        // values or of the element codes, which are alike in size.
        const uint64_t scratch = payload_of(raw(values_for(encoding)), encoding).size();
        const uint64_t bound =
            codec.codec == CODEC_LZ4 ? std::max(3 * bytes, scratch + bytes) : 3 * bytes;
        SCOPED_TRACE(what(encoding, codec, kept));
        uint64_t windowed = 0;
        const uint64_t dictionary = read_dictionary(encoding, codec, kept, &windowed);
        EXPECT_LE(dictionary, bound + windowed + kUncharged) << "dictionary";
        const uint64_t codes = read_element_codes(encoding, codec, kept, true, &windowed);
        EXPECT_LE(codes, bound + windowed + kUncharged) << "element codes";
      }
    }
  }
}

// Strings of a string column: their slots, split into the four lanes, and
// the arena of the long ones' bytes.
struct Strings {
  std::vector<uint32_t> lanes[4];
  std::vector<uint8_t> arena;

  // `count` strings: of 16 to 31 bytes, in the arena, when `long_ones`, each
  // `first_length` bytes long among the first `first`; else of 0 to 12
  // bytes, inline.
  Strings(uint32_t count, bool long_ones, uint32_t first = 0, uint32_t first_length = 0) {
    for (auto& lane : lanes) lane.resize(count);
    uint64_t seed = 0x9E3779B97F4A7C15u;
    uint8_t bytes[kStringInlineMax] = {};
    for (uint32_t i = 0; i < count; ++i) {
      TolvekStringSlot slot{};
      slot.length = !long_ones ? i % (kStringInlineMax + 1) : i < first ? first_length : 16 + i % 16;
      const uint64_t at = arena.size();
      for (uint32_t b = 0; b < slot.length; ++b) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        const auto byte = static_cast<uint8_t>('a' + (seed >> 59));
        if (long_ones) {
          arena.push_back(byte);
        } else {
          bytes[b] = byte;
        }
      }
      if (long_ones) {
        slot.prefix = tolvek_string_prefix(arena.data() + at, slot.length);
        slot.offset = static_cast<uint32_t>(at);
      } else {
        std::memcpy(slot.inline_bytes, bytes, slot.length);
      }
      uint32_t words[4];
      std::memcpy(words, &slot, sizeof words);
      for (int k = 0; k < 4; ++k) lanes[k][i] = words[k];
    }
  }

  // The bytes a read keeps of the first `kept` strings: their slots, and the
  // arena up to the end of the last long one.
  uint64_t kept_bytes(uint32_t kept) const {
    const uint64_t reach = arena.empty() ? 0 : uint64_t{lanes[3][kept - 1]} + lanes[0][kept - 1];
    return 16 * uint64_t{kept} + reach;
  }
};

// Lanes PLAIN, or bit-packed wherever that pays (all but the prefixes).
struct LaneEncoding {
  const char* name;
  bool packed;
};
const LaneEncoding kLaneEncodings[] = {{"plain lanes", false}, {"bit-packed lanes", true}};

// The memory a read of the first `kept` of `strings` held at its peak, and
// beside it the bound for it: three times what it keeps; beside that, with
// zstd, the decoders of the sections it decodes a window at a time at once,
// the four lanes or the arena; with LZ4, the lanes' payloads after the codec
// beside the slots, and the arena's beside both copies of the slots while
// the block grows and the part kept.
struct StringRead {
  uint64_t peak = 0;
  uint64_t bound = 0;
};

StringRead read_strings(const Strings& strings, const LaneEncoding& lanes, const Codec& codec,
                        uint32_t kept) {
  const uint32_t count = static_cast<uint32_t>(strings.lanes[0].size());
  Chunk c(VARCHAR, 2, count, STORED);
  c.add(kSelection, raw(std::vector<uint32_t>{0, kept - 1}));
  uint64_t lane_decoders = 0;
  uint64_t lane_payloads = 0;
  for (int k = 0; k < 4; ++k) {
    std::vector<uint8_t> packed;
    const uint32_t n = static_cast<uint32_t>(strings.lanes[k].size());
    const uint8_t encoding =
        lanes.packed && bitpack_encode_u32(strings.lanes[k].data(), n, packed) ? BITPACK : PLAIN;
    add_section(c, static_cast<uint16_t>(kSlotLane0 + k), raw(strings.lanes[k]), encoding, codec);
    lane_decoders += windowed_cost(c, c.entries.back());
    lane_payloads += c.entries.back().encoded_bytes;
  }
  uint64_t arena_decoder = 0;
  if (!strings.arena.empty()) {
    add_section(c, kArena, strings.arena, PLAIN, codec);
    arena_decoder = windowed_cost(c, c.entries.back());
  }
  c.node.slot_count = count;
  c.node.arena_used = strings.arena.size();

  CxxColumn out;
  StringRead read;
  read.peak = read_peak(c, &out);
  const uint64_t keeps = strings.kept_bytes(kept);
  const uint64_t slots = 16 * uint64_t{kept};
  read.bound = 3 * keeps + std::max(lane_decoders, arena_decoder);
  if (codec.codec == CODEC_LZ4) {
    read.bound = std::max({read.bound, slots + lane_payloads,
                           2 * slots + (keeps - slots) + strings.arena.size()});
  }
  const auto* block = static_cast<const TolvekStringBuffer*>(out.view.data);
  EXPECT_NE(block, nullptr);
  if (block != nullptr) {
    EXPECT_EQ(block->slot_count, kept);
    for (uint32_t i : {0u, kept - 1}) {
      uint32_t words[4];
      std::memcpy(words, &block->slots[i], sizeof words);
      for (int k = 0; k < 4; ++k) EXPECT_EQ(words[k], strings.lanes[k][i]) << "slot " << i;
      if (!strings.arena.empty()) {
        EXPECT_EQ(std::memcmp(block->arena + words[3], strings.arena.data() + words[3], words[0]), 0);
      }
    }
  }
  return read;
}

// A string column read to an eighth, to just under a third, to a third, to
// a half and whole: slots, lanes and arena together hold at most three
// times what the read keeps, beside the zstd decoders and LZ4's scratch.
// Inline strings keep slots alone; long ones an arena too. The zstd frames
// declare a window of 1 KiB, so that their decoders, which the bound
// allows, stay far below what a lane decoded whole costs.
TEST(PartReadMemory, AStringColumnHoldsAtMostThreeTimesWhatItKeeps) {
  const uint32_t count = 3u << 17;
  const Codec codecs[] = {kCodecs[0], kCodecs[1], {"zstd", CODEC_ZSTD, 10}};
  for (bool long_ones : {false, true}) {
    const Strings strings(count, long_ones);
    for (const LaneEncoding& lanes : kLaneEncodings) {
      for (const Codec& codec : codecs) {
        for (uint32_t kept : {count / 8, count / 3 - 8, count / 3, count / 2, count}) {
          SCOPED_TRACE(std::string(long_ones ? "long" : "inline") + " strings, " + lanes.name +
                       ", " + codec.name + ", keeping " + std::to_string(kept) + " of " +
                       std::to_string(count));
          const StringRead read = read_strings(strings, lanes, codec, kept);
          EXPECT_LE(read.peak, read.bound + kUncharged);
        }
      }
    }
  }
}

// The slot lanes' zstd decoders are given back once the slots are built,
// before the arena is read: a read of eight strings of 1 MiB, out of 2^16,
// holds the four lanes' decoders, or the slots beside the arena's part, not
// both at once.
TEST(PartReadMemory, TheLanesGiveBackTheirDecodersBeforeTheArenaIsRead) {
  const uint32_t count = 1u << 16;
  const uint32_t kept = 8;
  const Strings strings(count, true, kept, 1u << 20);
  Chunk c(VARCHAR, 2, count, STORED);
  c.add(kSelection, raw(std::vector<uint32_t>{0, kept - 1}));
  uint64_t lane_decoders = 0;
  for (int k = 0; k < 4; ++k) {
    add_section(c, static_cast<uint16_t>(kSlotLane0 + k), raw(strings.lanes[k]), PLAIN,
                Codec{"zstd", CODEC_ZSTD, 20});
    lane_decoders += windowed_cost(c, c.entries.back());
  }
  c.add(kArena, strings.arena);
  c.node.slot_count = count;
  c.node.arena_used = strings.arena.size();
  CxxColumn out;
  const uint64_t peak = read_peak(c, &out);
  const uint64_t slots = 16 * uint64_t{kept};
  const uint64_t arena_kept = uint64_t{kept} << 20;
  EXPECT_GT(lane_decoders, 4u << 20);
  EXPECT_LE(peak, std::max(slots + lane_decoders, 2 * slots + arena_kept) + kUncharged);
  const auto* block = static_cast<const TolvekStringBuffer*>(out.view.data);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->arena_used, arena_kept);
  EXPECT_EQ(std::memcmp(block->arena, strings.arena.data(), arena_kept), 0);
}

// A frame whose windows would hold more than the whole section: its window
// is above what decoding in windows allows (256 MiB), or as large as that
// (128 MiB) over 3 MiB of values. However little of the section is kept, a
// part read holds no more than the whole read.
TEST(PartReadMemory, AFrameWhoseWindowsHoldMoreThanTheWholeCostsAPartNoMore) {
  for (unsigned window_log : {28u, 27u}) {
    const Codec wide{"zstd", CODEC_ZSTD, window_log};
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
}

// A damaged section read in part, a window at a time, is refused as the
// whole is, and holds no more than the whole read: what it kept goes back
// before the section is read again as a whole read reads it.
TEST(PartReadMemory, ARefusedPartReadHoldsNoMoreThanTheWholeRead) {
  const Codec damaged{"zstd", CODEC_ZSTD, 17, true};
  for (uint8_t encoding : kEncodings) {
    Status whole;
    const uint64_t dictionary = read_dictionary(encoding, damaged, kValues, nullptr, &whole);
    ASSERT_FALSE(whole.ok());
    Status whole_codes;
    const uint64_t codes = read_element_codes(encoding, damaged, kValues, false, nullptr, &whole_codes);
    ASSERT_FALSE(whole_codes.ok());
    for (uint32_t kept : {1u, kValues / 8}) {
      SCOPED_TRACE(what(encoding, damaged, kept));
      Status part;
      EXPECT_LE(read_dictionary(encoding, damaged, kept, nullptr, &part), dictionary);
      EXPECT_EQ(part.message, whole.message);
      EXPECT_LE(read_element_codes(encoding, damaged, kept, false, nullptr, &part), codes);
      EXPECT_EQ(part.message, whole_codes.message);
    }
  }
}

}  // namespace
}  // namespace vinlo::chunk
