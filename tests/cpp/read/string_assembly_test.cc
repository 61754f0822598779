#include "vinlo/src/read/string_assembly.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <zstd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tolvek/core/string_layout.h"
#include "tolvek/core/vector_alloc.h"
#include "tolvek/runtime/mem_hooks.h"
#include "vinlo/src/common/bitpack.h"
#include "vinlo/src/common/checksum.h"
#include "read/section_image.h"

namespace vinlo::chunk {
namespace {

TolvekStringSlot slot(const std::string& s, uint32_t offset = 0) {
  TolvekStringSlot out{};
  out.length = static_cast<uint32_t>(s.size());
  if (s.size() <= kStringInlineMax) {
    std::memcpy(out.inline_bytes, s.data(), s.size());
  } else {
    out.prefix = tolvek_string_prefix(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    out.lane2 = 0xA5A5A5A5u;
    out.offset = offset;
  }
  return out;
}

// A string chunk as a writer stores it: four lane sections, then the arena
// section; each field can be bent to make a damaged chunk.
struct StringChunk {
  std::vector<TolvekStringSlot> slots;
  std::string arena;
  uint32_t type = VARBINARY;
  uint32_t data_length = 0;
  bool elided = false;
  bool arena_section = true;       // store an arena section even when the arena is empty
  int missing_lane = -1;
  int short_lane = -1;             // a lane one slot short
  uint8_t lane_encoding[4] = {PLAIN, PLAIN, PLAIN, PLAIN};
  uint8_t lane_codec[4] = {CODEC_NONE, CODEC_NONE, CODEC_NONE, CODEC_NONE};
  uint8_t arena_codec = CODEC_NONE;
  uint64_t slot_count_delta = 0;   // added to the stored slot count
  int64_t arena_used_delta = 0;    // added to the stored arena_used

  std::vector<uint8_t> file = std::vector<uint8_t>(64);
  std::vector<SectionEntry> entries;
  ByteSource source;
  std::unique_ptr<SectionResolver> resolver;
  ChunkNode node;

  void add(uint16_t kind, const std::vector<uint8_t>& plain, uint8_t encoding, uint8_t codec) {
    entries.push_back(fixture::append_section(file, kind, plain, encoding, codec));
  }

  const ChunkNode& done() {
    for (int k = 0; k < 4; ++k) {
      if (k == missing_lane) continue;
      std::vector<uint32_t> lane;
      for (const TolvekStringSlot& s : slots) lane.push_back(reinterpret_cast<const uint32_t*>(&s)[k]);
      if (k == short_lane) lane.pop_back();
      std::vector<uint8_t> bytes(lane.size() * 4);
      if (!bytes.empty()) std::memcpy(bytes.data(), lane.data(), bytes.size());
      add(static_cast<uint16_t>(kSlotLane0 + k), bytes, lane_encoding[k], lane_codec[k]);
    }
    if (arena_section) add(kArena, std::vector<uint8_t>(arena.begin(), arena.end()), PLAIN, arena_codec);
    source = ByteSource({{0, file.size(), file.data()}});
    resolver = std::make_unique<SectionResolver>(source, entries, Extent{0, file.size()},
                                                 Extent{0, file.size()}, "x", 3);
    node.name = "s";
    node.head.type = type;
    node.head.length = data_length;
    node.head.data_length = data_length;
    node.head.selection_kind = IDENTITY;
    node.head.payloads_elided = elided ? 1 : 0;
    node.head.data_count = static_cast<uint32_t>(entries.size());
    node.slot_count = slots.size() + slot_count_delta;
    node.arena_used = arena.size() + arena_used_delta;
    node.resolver = resolver.get();
    return node;
  }
};

const TolvekStringBuffer& header(const TolvekBuffer& block) {
  return *reinterpret_cast<const TolvekStringBuffer*>(block.get());
}

// Strings of every kind: empty, inline, exactly 12, long, long sharing bytes.
StringChunk mixed() {
  StringChunk c;
  c.arena = "thirteen bytes and then some more";
  c.slots = {slot(""), slot("abc"), slot("twelve bytes"), slot("thirteen byte", 0),
             slot("and then some more", 15), slot("thirteen bytes and", 0)};
  c.data_length = 5;  // slots past data_length are allowed
  c.lane_encoding[0] = BITPACK;
  c.arena_codec = CODEC_ZSTD;
  return c;
}

TEST(StringAssemblyTest, BuildsHeaderSlotsAndArenaInOneBlock) {
  StringChunk c = mixed();
  TolvekBuffer block;
  Status s = build_string_data(c.done(), false, &block);
  ASSERT_TRUE(s.ok()) << s.message;
  const TolvekStringBuffer& h = header(block);
  const size_t slot_bytes = 16 * c.slots.size();
  EXPECT_GE(tolvek_real_size(block.get()), 56 + slot_bytes + c.arena.size());
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(h.slots), block.get() + 56);
  EXPECT_EQ(h.arena, block.get() + 56 + slot_bytes);
  EXPECT_EQ(h.slot_count, c.slots.size());
  EXPECT_EQ(h.arena_used, c.arena.size());
  EXPECT_EQ(h.arena_capacity, c.arena.size());
  EXPECT_EQ(h.validity, nullptr);
  EXPECT_EQ(h.reserved_flag, 0);
  EXPECT_EQ(h.payloads_elided, 0);
  EXPECT_EQ(h.type, static_cast<uint32_t>(VARBINARY));
  EXPECT_EQ(std::memcmp(h.slots, c.slots.data(), slot_bytes), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.arena), c.arena.size()), c.arena);
}

TEST(StringAssemblyTest, NoSlotsStillLeaveOneZeroSlot) {
  for (bool empty_arena_section : {false, true}) {
    StringChunk c;
    c.arena_section = empty_arena_section;
    TolvekBuffer block;
    ASSERT_TRUE(build_string_data(c.done(), false, &block).ok());
    const TolvekStringBuffer& h = header(block);
    EXPECT_GE(tolvek_real_size(block.get()), 72u);
    EXPECT_EQ(h.slot_count, 0u);
    EXPECT_EQ(h.arena, nullptr);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(h.slots), block.get() + 56);
    EXPECT_EQ(std::vector<uint8_t>(block.get() + 56, block.get() + 72), std::vector<uint8_t>(16, 0));
  }
}

TEST(StringAssemblyTest, LengthOnlyKeepsLengthsAndInlineBytes) {
  std::vector<TolvekStringSlot> expected = mixed().slots;
  for (TolvekStringSlot& s : expected) {
    if (s.length > kStringInlineMax) s.offset = kStringElidedOffset;
  }
  for (bool already_elided : {false, true}) {
    StringChunk c = mixed();
    c.type = VARCHAR;
    if (already_elided) {  // an elided chunk reads the same with or without the flag
      c.slots = expected;
      c.arena.clear();
      c.arena_section = false;
      c.elided = true;
    }
    for (bool length_only : {true, already_elided ? false : true}) {
      TolvekBuffer block;
      Status s = build_string_data(c.done(), length_only, &block);
      c.entries.clear();
      c.file.resize(64);
      ASSERT_TRUE(s.ok()) << s.message;
      const TolvekStringBuffer& h = header(block);
      EXPECT_EQ(h.payloads_elided, 1);
      EXPECT_EQ(h.arena, nullptr);
      EXPECT_EQ(h.arena_used, 0u);
      EXPECT_EQ(h.arena_capacity, 0u);
      EXPECT_EQ(h.type, static_cast<uint32_t>(VARCHAR));
      EXPECT_EQ(std::memcmp(h.slots, expected.data(), 16 * expected.size()), 0);
    }
  }
  // The arena is not decoded, but it is still resolved: bounds and checksum.
  StringChunk c = mixed();
  c.done();
  c.entries.back().checksum ^= 1;
  TolvekBuffer block;
  EXPECT_EQ(build_string_data(c.node, true, &block).code, Code::ChecksumMismatch);
}

TEST(StringAssemblyTest, RefusesSlotsAndArenasThatDoNotAgree) {
  struct Case {
    const char* what;
    std::function<void(StringChunk&)> bend;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"slot count past 32 bits",
       [](StringChunk& c) { c.slot_count_delta = (uint64_t{1} << 32) - c.slots.size(); },
       "column 's': 4294967296 slots exceed the 32-bit code space that addresses them"},
      {"missing lane 2", [](StringChunk& c) { c.missing_lane = 2; },
       "column 's' is string-typed but has no slot lane 2 section"},
      {"short lane 1", [](StringChunk& c) { c.short_lane = 1; },
       "column 's': slot lane 1 decodes to 20 bytes but 6 slots require 24"},
      {"data_length past the slots", [](StringChunk& c) { c.data_length = 7; },
       "column 's': data_length 7 exceeds slot count 6"},
      {"arena_used without arena",
       [](StringChunk& c) { c.arena_section = false; },
       "column 's': arena_used is 33 but there is no arena section"},
      {"arena size differs, before decoding",
       [](StringChunk& c) { c.arena_used_delta = 1; },
       "column 's': arena section is 33 bytes but arena_used is 34"},
      {"slot past the arena",
       [](StringChunk& c) { c.slots[4].offset = 16; },
       "column 's': slot 4 spans arena bytes [16, 34) but only 33 are present"},
      {"slot past the arena beyond data_length",
       [](StringChunk& c) { c.slots[5].offset = 0xFFFFFFF0u; },
       "column 's': slot 5 spans arena bytes [4294967280, 4294967298) but only 33 are present"},
      {"elided with an empty arena section",
       [](StringChunk& c) {
         c.elided = true;
         c.arena.clear();
         for (auto& s : c.slots) if (s.length > kStringInlineMax) s.offset = kStringElidedOffset;
       },
       "column 's': payloads_elided is set but the file carries 0 arena bytes"},
      {"elided slot without the trap value",
       [](StringChunk& c) {
         c.elided = true;
         c.arena.clear();
         c.arena_section = false;
       },
       "column 's': payloads_elided is set but slot 3 carries arena offset 0 instead of the "
       "elided trap value"},
      {"arena without slots",
       [](StringChunk& c) {
         c.slots.clear();
         c.data_length = 0;
         c.lane_encoding[0] = PLAIN;  // nothing to bit-pack
       },
       "column 's': arena holds 33 bytes but the chunk has no slots"},
  };
  // Every slot is checked, also when the block keeps only the first.
  for (uint64_t kept : {UINT64_MAX, uint64_t{1}}) {
    for (const Case& k : cases) {
      StringChunk c = mixed();
      k.bend(c);
      TolvekBuffer block = tolvek_adopt(tolvek_malloc(8));
      uint8_t* before = block.get();
      Status s = build_string_data(c.done(), false, kept, &block);
      EXPECT_EQ(s.code, Code::Malformed) << k.what << ", keeping " << kept;
      EXPECT_EQ(s.message, k.message) << k.what << ", keeping " << kept;
      EXPECT_EQ(block.get(), before) << k.what << ", keeping " << kept;
    }
  }
}

// The block keeps the slots the rows read and the arena bytes they address,
// however many more the chunk stores or declares.
TEST(StringAssemblyTest, BlockKeepsTheSlotsTheRowsRead) {
  struct Case {
    uint64_t kept;
    uint64_t arena;  // the bytes the block keeps
  };
  // Slots 3 and 5 use arena bytes [0, 13) and [0, 18), slot 4 [15, 33).
  for (Case k : {Case{0, 0}, Case{1, 0}, Case{3, 0}, Case{4, 13}, Case{5, 33}, Case{6, 33}}) {
    StringChunk c = mixed();
    TolvekBuffer block;
    Status s = build_string_data(c.done(), false, k.kept, &block);
    ASSERT_TRUE(s.ok()) << k.kept << ": " << s.message;
    const TolvekStringBuffer& h = header(block);
    EXPECT_EQ(h.slot_count, k.kept);
    EXPECT_EQ(h.arena_used, k.arena) << k.kept;
    EXPECT_EQ(h.arena_capacity, k.arena) << k.kept;
    EXPECT_EQ(std::memcmp(h.slots, c.slots.data(), 16 * k.kept), 0) << k.kept;
    if (k.kept == 0) {
      EXPECT_EQ(h.slots[0].length, 0u);  // the one zero slot
    }
    ASSERT_EQ(h.arena == nullptr, k.arena == 0) << k.kept;
    if (k.arena > 0) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.arena), k.arena), c.arena.substr(0, k.arena));
    }
  }
  {  // An arena far larger than its stored bytes is kept as far as the slots
     // address it, cut or not: repeated zstd blocks declare a gigabyte that
     // no slot addresses.
    StringChunk c;
    c.slots = {slot("short")};
    c.data_length = 1;
    c.arena_section = false;
    c.done();
    c.entries.push_back(fixture::append_stored(c.file, kArena,
                                               fixture::zstd_runs(8192, 128 * 1024, 'z', 17), PLAIN,
                                               CODEC_ZSTD, uint64_t{1} << 30, uint64_t{1} << 30));
    c.source = ByteSource({{0, c.file.size(), c.file.data()}});
    c.resolver = std::make_unique<SectionResolver>(c.source, c.entries, Extent{0, c.file.size()},
                                                   Extent{0, c.file.size()}, "x", 3);
    c.node.resolver = c.resolver.get();
    c.node.head.data_count = static_cast<uint32_t>(c.entries.size());
    c.node.arena_used = uint64_t{1} << 30;
    const uint64_t charged = tolvek_runtime_charged_bytes();
    TolvekBuffer block;
    Status s = build_string_data(c.node, false, &block);
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_LT(tolvek_runtime_charged_bytes() - charged, uint64_t{1} << 20);
    EXPECT_EQ(header(block).slot_count, 1u);
    EXPECT_EQ(header(block).arena, nullptr);
    EXPECT_EQ(header(block).arena_used, 0u);
  }
  // Lanes of width 0 declare any number of slots in 8 bytes each.
  StringChunk c;
  const uint64_t slots = uint64_t{1} << 28;
  for (int k = 0; k < 4; ++k) {
    const BitPackHeader lane{static_cast<uint32_t>(slots), 0, {}};
    std::vector<uint8_t> stored(sizeof lane);
    std::memcpy(stored.data(), &lane, sizeof lane);
    c.entries.push_back(fixture::append_stored(c.file, static_cast<uint16_t>(kSlotLane0 + k), stored,
                                               BITPACK, CODEC_NONE, 8, 4 * slots));
  }
  c.source = ByteSource({{0, c.file.size(), c.file.data()}});
  c.resolver = std::make_unique<SectionResolver>(c.source, c.entries, Extent{0, c.file.size()},
                                                 Extent{0, c.file.size()}, "x", 3);
  c.node.name = "s";
  c.node.head.type = VARCHAR;
  c.node.head.selection_kind = IDENTITY;
  c.node.head.data_count = 4;
  c.node.head.data_length = c.node.head.length = 2;
  c.node.slot_count = slots;
  c.node.resolver = c.resolver.get();
  const uint64_t charged = tolvek_runtime_charged_bytes();
  TolvekBuffer block;
  Status s = build_string_data(c.node, false, 2, &block);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_LT(tolvek_runtime_charged_bytes() - charged, uint64_t{1} << 20);
  EXPECT_EQ(header(block).slot_count, 2u);
  EXPECT_EQ(header(block).slots[1].length, 0u);
}

// Enough slots for many pieces of assembly, streamed out past the caches,
// and a count that is no multiple of 8, with every lane form: plain or
// packed, stored or compressed.
// Every third string is inline, so lane 2 and lane 3 mix inline bytes with
// the long strings' words.
TEST(StringAssemblyTest, ManySlotsFromEveryLaneForm) {
  std::vector<TolvekStringSlot> slots;
  std::string arena;
  for (uint32_t i = 0; i < 66001; ++i) {
    const std::string s = i % 3 == 0 ? "in" + std::to_string(i % 1000)
                                     : "a long string number " + std::to_string(i);
    slots.push_back(slot(s, static_cast<uint32_t>(arena.size())));
    if (s.size() > kStringInlineMax) arena += s;
  }
  struct Case {
    uint8_t encoding[4];
    uint8_t codec[4];
  } cases[] = {
      {{PLAIN, PLAIN, PLAIN, PLAIN}, {CODEC_NONE, CODEC_NONE, CODEC_NONE, CODEC_NONE}},
      {{BITPACK, PLAIN, PLAIN, PLAIN}, {CODEC_NONE, CODEC_ZSTD, CODEC_NONE, CODEC_LZ4}},
      {{BITPACK, PLAIN, PLAIN, PLAIN}, {CODEC_LZ4, CODEC_NONE, CODEC_ZSTD, CODEC_NONE}},
  };
  for (const Case& k : cases) {
    StringChunk c;
    c.slots = slots;
    c.arena = arena;
    c.data_length = 66001;
    std::memcpy(c.lane_encoding, k.encoding, 4);
    std::memcpy(c.lane_codec, k.codec, 4);
    TolvekBuffer block;
    Status s = build_string_data(c.done(), false, &block);
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(std::memcmp(header(block).slots, c.slots.data(), 16 * c.slots.size()), 0);
    std::vector<TolvekStringSlot> elided = c.slots;
    for (TolvekStringSlot& e : elided) {
      if (e.length > kStringInlineMax) e.offset = kStringElidedOffset;
    }
    ASSERT_TRUE(build_string_data(c.node, true, &block).ok());
    EXPECT_EQ(std::memcmp(header(block).slots, elided.data(), 16 * elided.size()), 0);
    // Cut inside a piece, still streamed out: compressed lanes are then
    // decompressed a window at a time.
    const uint32_t kept = 65601;
    s = build_string_data(c.node, false, kept, &block);
    ASSERT_TRUE(s.ok()) << s.message;
    const TolvekStringSlot& last = c.slots[kept - 1];  // long: 65600 is no multiple of 3
    EXPECT_EQ(header(block).slot_count, kept);
    EXPECT_EQ(header(block).arena_used, uint64_t{last.offset} + last.length);
    EXPECT_EQ(std::memcmp(header(block).slots, c.slots.data(), 16 * uint64_t{kept}), 0);
    EXPECT_EQ(std::memcmp(header(block).arena, c.arena.data(), header(block).arena_used), 0);

    // The first slot past the arena is the one reported, wherever it lies.
    for (uint32_t bad : {66000u, 1030u, 7u}) c.slots[bad].offset = static_cast<uint32_t>(c.arena.size());
    c.entries.clear();
    c.file.resize(64);
    s = build_string_data(c.done(), false, &block);
    EXPECT_EQ(s.message.rfind("column 's': slot 7 spans arena bytes", 0), 0u) << s.message;
  }
  // Delta-coded lanes: lengths and offsets that only grow.
  StringChunk c;
  for (uint32_t i = 0; i < 1500; ++i) {
    const std::string s = "string of growing length " + std::string(i / 100, 'x');
    c.slots.push_back(slot(s, static_cast<uint32_t>(c.arena.size())));
    c.arena += s;
  }
  c.data_length = 1500;
  c.lane_encoding[0] = DELTA_BITPACK;
  c.lane_encoding[3] = DELTA_BITPACK;
  c.lane_codec[3] = CODEC_ZSTD;
  TolvekBuffer block;
  Status s = build_string_data(c.done(), false, &block);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(std::memcmp(header(block).slots, c.slots.data(), 16 * c.slots.size()), 0);
}

// The plain arena is hashed as it is copied into the block; damage to it
// still comes before its size check and before the slots' spans.
TEST(StringAssemblyTest, DamagedPlainArenaIsReportedFirst) {
  for (int bend = 0; bend < 3; ++bend) {
    StringChunk c = mixed();
    c.arena_codec = CODEC_NONE;
    if (bend == 1) c.arena_used_delta = 1;
    if (bend == 2) c.slots[4].offset = 16;
    c.done();
    const SectionEntry& e = c.entries.back();
    c.file[e.offset + 3] ^= 0x01;
    TolvekBuffer block = tolvek_adopt(tolvek_malloc(8));
    uint8_t* before = block.get();
    Status s = build_string_data(c.node, false, &block);
    EXPECT_EQ(s.code, Code::ChecksumMismatch) << bend << ": " << s.message;
    EXPECT_EQ(block.get(), before) << bend;
  }
}

TEST(StringAssemblyTest, ArenaSizeIsCheckedBeforeTheArenaIsDecoded) {
  StringChunk c = mixed();
  c.arena_used_delta = 1;
  c.done();
  // A broken frame with a valid checksum: decoding it would fail differently.
  SectionEntry& arena = c.entries.back();
  c.file[arena.offset + 5] ^= 0xFF;
  arena.checksum = checksum_xxh3_64(c.file.data() + arena.offset, arena.stored_bytes);
  TolvekBuffer block;
  EXPECT_EQ(build_string_data(c.node, false, &block).message,
            "column 's': arena section is 33 bytes but arena_used is 34");
  c.arena_used_delta = 0;
  c.node.arena_used = c.arena.size();
  EXPECT_EQ(build_string_data(c.node, false, &block).message.rfind("zstd section", 0), 0u);
  EXPECT_EQ(block, nullptr);

  // The arena is decoded before the slots are checked against it, and before
  // an elided chunk is refused for carrying one.
  for (bool elided : {false, true}) {
    StringChunk d = mixed();
    d.slots[4].offset = 16;  // past the arena
    d.elided = elided;
    d.done();
    SectionEntry& e = d.entries.back();
    d.file[e.offset + 5] ^= 0xFF;
    e.checksum = checksum_xxh3_64(d.file.data() + e.offset, e.stored_bytes);
    const std::string message = build_string_data(d.node, false, &block).message;
    EXPECT_EQ(message.rfind("zstd section", 0), 0u) << message;
  }
}

// A block cut short is allocated for the kept slots first, and again with
// the arena bytes they address once they are known.
TEST(StringAssemblyTest, OutOfMemoryLeavesTheOutputAlone) {
  StringChunk c = mixed();
  c.done();
  TolvekBuffer block = tolvek_adopt(tolvek_malloc(8));
  uint8_t* before = block.get();
  struct Case {
    uint64_t kept;
    int64_t succeed;  // allocations before the one that fails
    uint64_t bytes;
  };
  for (Case k : {Case{UINT64_MAX, 0, 56 + 16 * 6 + 33}, Case{5, 0, 56 + 16 * 5},
                 Case{5, 1, 56 + 16 * 5 + 33}}) {
    tolvek_testing_set_alloc_failure(k.succeed);
    Status s = build_string_data(c.node, false, k.kept, &block);
    tolvek_testing_set_alloc_failure(-1);
    EXPECT_EQ(s.code, Code::OutOfMemory);
    EXPECT_EQ(s.message, "failed to allocate " + std::to_string(k.bytes) + " string bytes");
    EXPECT_EQ(block.get(), before);
  }
}

}  // namespace
}  // namespace vinlo::chunk
