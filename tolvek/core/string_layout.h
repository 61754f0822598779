// Layout of string vectors: a block holding a 56-byte header, the 16-byte
// slots and the arena of strings longer than 12 bytes, allocated as one with
// tolvek_malloc and released as one with TolvekFree.
#pragma once
#include <cstddef>
#include <cstdint>

// Strings up to this many bytes stand inline in their slot.
inline constexpr uint32_t kStringInlineMax = 12;
// Lane 3 of a long slot whose bytes were not loaded.
inline constexpr uint32_t kStringElidedOffset = 0xFFFFFFFFu;

// Four u32 lanes. Lane 0 is the byte length. A string of at most 12 bytes
// stands in lanes 1-3 with every byte after it zero, so the whole slot is a
// function of the string. A longer one keeps its first four bytes as a
// big-endian number in `prefix`, an uninterpreted word in `lane2` and its
// arena position in `offset`.
struct TolvekStringSlot {
  uint32_t length;
  union {
    uint8_t inline_bytes[12];
    struct {
      uint32_t prefix;
      uint32_t lane2;
      uint32_t offset;
    };
  };
};
static_assert(sizeof(TolvekStringSlot) == 16, "string slot is 16 bytes");

struct TolvekStringBuffer {
  TolvekStringSlot* slots;  // follows the header in the same block
  uint8_t* arena;           // follows the slots; null when there are no arena bytes
  uint64_t slot_count;      // below 2^32
  uint64_t arena_used;
  uint64_t arena_capacity;  // every producer sets it equal to arena_used
  uint8_t* validity;        // borrowed: the vector's own bitmap, or null
  uint8_t reserved_flag;    // written 0, never read
  uint8_t payloads_elided;  // 1: long strings carry no bytes (offset = kStringElidedOffset)
  uint32_t type;
};
static_assert(sizeof(TolvekStringBuffer) == 56, "string block header is 56 bytes");

// The 32-bit number by which strings order first: the first four bytes read
// big-endian, missing bytes counting as 0. A long slot's `prefix` holds it.
inline uint32_t tolvek_string_prefix(const uint8_t* bytes, uint64_t length) {
  uint32_t p = 0;
  for (int k = 0; k < 4; ++k) {
    p = (p << 8) | (static_cast<uint64_t>(k) < length ? bytes[k] : 0u);
  }
  return p;
}
