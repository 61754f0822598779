// The two integer encodings a section may carry besides PLAIN: BITPACK
// (u32 values at a fixed bit width) and DELTA_BITPACK (a first value, then
// bit-packed differences). Bodies pack values least significant bit first;
// the unused high bits of the last byte are zero.
//
// The encoders encode only when the result is strictly smaller than the plain
// form; otherwise they return false and leave `out` alone. The decoders write
// into a buffer the caller sized and report failures as Malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "tolvek/core/types.h"
#include "vinlo/src/common/status.h"

namespace vinlo {

// Payload header of a BITPACK section, followed by ceil(count*width/8) bytes.
struct BitPackHeader {
  uint32_t count = 0;
  uint8_t width = 0;           // bits per value, 0 to 32
  uint8_t reserved[3] = {};    // written 0, ignored on read
};

// Payload header of a DELTA_BITPACK section, followed by the first value
// (item_width bytes) and ceil((count-1)*bit_width/8) bytes of deltas.
struct DeltaHeader {
  uint32_t count = 0;       // values, the first one included
  uint8_t item_width = 0;   // 4 or 8
  uint8_t bit_width = 0;    // bits per delta, 0 to 64
  uint16_t reserved = 0;    // written 0, ignored on read
};

static_assert(sizeof(BitPackHeader) == 8 && std::is_trivially_copyable_v<BitPackHeader>);
static_assert(sizeof(DeltaHeader) == 8 && std::is_trivially_copyable_v<DeltaHeader>);

// Significant bits of x: 0 for 0, 64 for x >= 2^63.
uint8_t bits_required(uint64_t x);

// Codes below `cardinality`, packed at the width that cardinality needs.
bool bitpack_encode_codes(const uint32_t* codes, uint32_t count, uint32_t cardinality,
                          std::vector<uint8_t>& out);

// Values packed at the width of the largest one.
bool bitpack_encode_u32(const uint32_t* values, uint32_t count, std::vector<uint8_t>& out);

// The two steps the encoders take, for callers that pick among forms by size
// before packing any, and pack straight into their own buffer: a plan (the
// payload's width and size, and whether it is smaller than the plain form),
// then the write of exactly plan.bytes bytes.
struct BitPackPlan {
  unsigned width = 0;
  uint64_t bytes = 0;
  bool pays = false;
};

BitPackPlan bitpack_plan(uint32_t count, unsigned width);
// Width of the largest value.
unsigned bitpack_width_u32(const uint32_t* values, uint32_t count);
void bitpack_write(const uint32_t* values, uint32_t count, unsigned width, uint8_t* out);

// Never pays for 0 items or an item width other than 4 or 8.
BitPackPlan delta_plan(const void* values, uint32_t count, std::size_t item_width);
// The same plan for a caller that knows the width of the largest delta.
BitPackPlan delta_plan_at(uint32_t count, std::size_t item_width, unsigned width);
void delta_write(const void* values, uint32_t count, std::size_t item_width, unsigned width,
                 uint8_t* out);

// Decodes a BITPACK payload of exactly `expected_count` values into `out`.
Status bitpack_decode_codes(const uint8_t* data, uint64_t length, uint32_t expected_count,
                            uint32_t* out);

// The same decode in two steps, for a caller that unpacks a piece at a time
// while the pieces are in cache: every check of the payload first, which
// yields the width it checked, then, only once it passed, `count` values
// from value `first` (a multiple of 8) at that width. The header is read
// once, by the check: a payload in a buffer that another thread writes may
// then change the values unpacked, never how far the unpacking reads.
Status bitpack_check_codes(const uint8_t* data, uint64_t length, uint32_t expected_count,
                           unsigned* width);
void bitpack_unpack_codes(const uint8_t* data, uint64_t length, unsigned width, uint32_t first,
                          uint32_t count, uint32_t* out);
// The same from the bytes of the body alone: `count` values from `body`,
// which starts a multiple of 8 values into the payload's body and holds
// `body_len` bytes, at least the ceil(count * width / 8) the values need.
void bitpack_unpack_body(const uint8_t* body, uint64_t body_len, unsigned width, uint32_t count,
                         uint32_t* out);

// True for the 4- and 8-byte integer storage types.
bool type_supports_delta(TolvekType type);

// `values` holds `count` little-endian items of `item_width` bytes (4 or 8).
bool delta_bitpack_encode(const void* values, uint32_t count, std::size_t item_width,
                          std::vector<uint8_t>& out);

// Decodes a DELTA_BITPACK payload of exactly `expected_count` items of
// `item_width` bytes into `out`.
Status delta_bitpack_decode(const uint8_t* data, uint64_t length, uint32_t expected_count,
                            std::size_t item_width, void* out);

// The same decode in pieces, for a caller that needs only the first items
// or holds the payload a window at a time. First every check of
// delta_bitpack_decode, in its order, made on the header at `data` and the
// payload's `length` alone (the header is read only once `length` covers
// it); it yields the deltas' width. Then, once they passed, the items after
// the first (which the payload stores whole after its header): `count`
// items, each `*previous` plus its delta, wrapping at the item width, with
// `*previous` moving on to each; the deltas' bits come from `body`, which
// starts a multiple of 8 deltas into the payload's body and holds `body_len`
// bytes, at least the ceil(count * width / 8) the deltas need.
Status delta_bitpack_check(const uint8_t* data, uint64_t length, uint32_t expected_count,
                           std::size_t item_width, unsigned* width);
void delta_decode_piece(const uint8_t* body, uint64_t body_len, unsigned width,
                        std::size_t item_width, uint32_t count, uint64_t* previous, void* out);

}  // namespace vinlo
