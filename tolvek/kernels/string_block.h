// New string blocks built by the string kernels: header, max(S, 1) slots and
// an arena of exactly A bytes in one tolvek_malloc allocation, header and
// slots zero-filled (a slot left alone reads as the empty string), the arena
// left for the copies to fill.
#pragma once
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "tolvek/core/string_layout.h"
#include "tolvek/core/types.h"
#include "tolvek/kernels/string_support.h"

namespace tolvek::ops::strings {

// The largest arena a block can address: lane 3 is a u32.
inline constexpr uint64_t kArenaLimit = 0xFFFFFFFFull;

// Arena totals are summed in 64 bits and checked before any block exists.
inline void check_arena(uint64_t total, const char* message) {
  if (total > kArenaLimit) throw std::overflow_error(message);
}

inline TolvekStringBuffer* header_of(const KernelBuf<uint8_t>& block) {
  return reinterpret_cast<TolvekStringBuffer*>(block.get());
}

// How the slot area starts. A caller that writes every one of its slot_count
// slots itself spares the zero fill (the spare slot of an empty block is
// zeroed either way); the block it hands out is the same.
enum class Slots { kZeroed, kAllWrittenByCaller };

inline KernelBuf<uint8_t> new_string_block(uint64_t slot_count, uint64_t arena_bytes,
                                           Slots slots = Slots::kZeroed) {
  const uint64_t slot_area = (slot_count == 0 ? 1 : slot_count) * sizeof(TolvekStringSlot);
  const uint64_t head = sizeof(TolvekStringBuffer);
  KernelBuf<uint8_t> block = kernel_buf<uint8_t>(head + slot_area + arena_bytes);
  const bool zero_slots = slots == Slots::kZeroed || slot_count == 0;
  std::memset(block.get(), 0, zero_slots ? head + slot_area : head);
  TolvekStringBuffer* h = header_of(block);
  h->slots = reinterpret_cast<TolvekStringSlot*>(block.get() + head);
  h->arena = arena_bytes == 0 ? nullptr : block.get() + head + slot_area;
  h->slot_count = slot_count;
  h->arena_used = arena_bytes;
  h->arena_capacity = arena_bytes;
  h->type = VARCHAR;
  return block;
}

// A string result over its block: the header's validity is the result's.
inline VecResult block_result(KernelBuf<uint8_t> block, KernelBuf<uint8_t> validity, const uint32_t* selection,
                              uint8_t owns_selection, uint32_t data_length, uint32_t length, uint8_t flags) {
  header_of(block)->validity = validity.get();
  VecResult r = empty_result();
  r.data = block.release();
  r.validity = validity.release();
  r.selection = selection;
  r.owns_selection = owns_selection;
  r.data_length = data_length;
  r.length = length;
  r.type = VARCHAR;
  r.flags = flags;
  return r;
}

// A result slot from a source slot: a short slot whole; a long one with its
// new offset (the trap value stays the trap value).
inline void copy_slot(TolvekStringSlot& dst, const TolvekStringSlot& src, uint32_t new_offset) {
  dst = src;
  if (src.length > kStringInlineMax) {
    dst.offset = src.offset == kStringElidedOffset ? kStringElidedOffset : new_offset;
  }
}

// Copies one long string's bytes (13 or more). Up to 32 bytes as two
// overlapping moves of 8 or 16 bytes, which read and write exactly the
// string's bytes: most long strings are short enough, and a call to memcpy
// per string costs more than the move.
inline void copy_string_bytes(uint8_t* dst, const uint8_t* src, uint32_t length) {
  if (length > 32) {
    std::memcpy(dst, src, length);
    return;
  }
  if (length >= 16) {
    uint8_t head[16], tail[16];
    std::memcpy(head, src, 16);
    std::memcpy(tail, src + length - 16, 16);
    std::memcpy(dst, head, 16);
    std::memcpy(dst + length - 16, tail, 16);
  } else {
    uint64_t head, tail;
    std::memcpy(&head, src, 8);
    std::memcpy(&tail, src + length - 8, 8);
    std::memcpy(dst, &head, 8);
    std::memcpy(dst + length - 8, &tail, 8);
  }
}

inline bool is_long(const TolvekStringSlot& s) { return s.length > kStringInlineMax; }
inline bool carries_bytes(const TolvekStringSlot& s) {
  return s.length > kStringInlineMax && s.offset != kStringElidedOffset;
}

}  // namespace tolvek::ops::strings
