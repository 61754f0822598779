#include "vinlo/src/read/string_assembly.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "tolvek/core/string_layout.h"
#include "tolvek/core/vector_alloc.h"
#include "vinlo/src/common/page_advice.h"
#include "vinlo/src/read/section_decode.h"

namespace vinlo::chunk {

namespace {

using ull = unsigned long long;

constexpr size_t kHeaderBytes = sizeof(TolvekStringBuffer);
constexpr size_t kSlotBytes = sizeof(TolvekStringSlot);
// No allocator hands out more than this in one block.
constexpr uint64_t kMaxBlockBytes = PTRDIFF_MAX;

// The arena bytes the block should make room for: those of the chunk's
// arena section when it can be read whole into the block. The entry is only
// looked at here (resolution comes later, in its turn); a size it does not
// back leaves the block without room and the later checks refuse the chunk.
uint64_t arena_room(const ChunkNode& node) {
  const ChunkHead& head = node.head;
  const std::vector<SectionEntry>& entries = *node.resolver->entries;
  if (uint64_t{head.data_first} + head.data_count > entries.size()) return 0;
  for (uint32_t i = 0; i < head.data_count; ++i) {
    const SectionEntry& e = entries[head.data_first + i];
    if (e.kind == kArena) return e.plain_bytes == node.arena_used ? e.plain_bytes : 0;
  }
  return 0;
}

// Word `k` of every slot from a lane of `count` u32 words (any alignment).
void scatter_lane(const uint8_t* lane, uint32_t count, int k, TolvekStringSlot* slots) {
  auto* out = reinterpret_cast<uint8_t*>(slots) + 4 * k;
  for (uint32_t i = 0; i < count; ++i) std::memcpy(out + kSlotBytes * i, lane + 4 * uint64_t{i}, 4);
}

// All four words of every slot in one pass over the four lanes.
void interleave_lanes(const uint8_t* const lanes[4], uint32_t count, TolvekStringSlot* slots) {
  const uint8_t* l0 = lanes[0];
  const uint8_t* l1 = lanes[1];
  const uint8_t* l2 = lanes[2];
  const uint8_t* l3 = lanes[3];
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t w[4];
    const uint64_t at = 4 * uint64_t{i};
    std::memcpy(&w[0], l0 + at, 4);
    std::memcpy(&w[1], l1 + at, 4);
    std::memcpy(&w[2], l2 + at, 4);
    std::memcpy(&w[3], l3 + at, 4);
    std::memcpy(&slots[i], w, kSlotBytes);
  }
}

}  // namespace

Status build_string_data(const ChunkNode& node, bool length_only, TolvekBuffer* out) {
  const char* name = node.name.c_str();
  const ChunkHead& head = node.head;
  const SectionResolver& resolver = *node.resolver;
  const uint64_t slots = node.slot_count;
  const uint64_t arena_used = node.arena_used;
  const bool elided = head.payloads_elided != 0;
  // An elided chunk has no arena to skip: it reads the same either way.
  const bool lengths = length_only && !elided;

  if (slots >= (uint64_t{1} << 32)) {
    return fail(Code::Malformed,
                "column '%s': %llu slots exceed the 32-bit code space that addresses them", name,
                static_cast<ull>(slots));
  }
  const uint32_t count = static_cast<uint32_t>(slots);
  // The block's slot part: one zero slot when there are none.
  const uint64_t slot_bytes = kSlotBytes * (count == 0 ? 1 : slots);
  // The arena goes straight into the block when the chunk keeps one.
  const uint64_t room = (lengths || elided) ? 0 : arena_room(node);

  // The block is allocated once the first lane has shown that the slot count
  // is backed by a section of the right size, and is not zero-filled: every
  // byte of it is written below. Lanes stored plain are interleaved straight
  // from the file in one pass; any other lane is decoded into one reused
  // temporary and spread into its word of every slot.
  TolvekBuffer block;
  std::unique_ptr<uint8_t[]> lane_plain;
  const uint8_t* direct[4] = {nullptr, nullptr, nullptr, nullptr};
  TolvekStringSlot* slot_out = nullptr;
  for (int k = 0; k < 4; ++k) {
    SectionRef ref;
    VINLO_RETURN_IF_ERROR(
        resolver.find(head, name, static_cast<SectionKind>(kSlotLane0 + k), &ref));
    if (!ref.found) {
      return fail(Code::Malformed, "column '%s' is string-typed but has no slot lane %d section",
                  name, k);
    }
    if (ref.plain_bytes != 4 * slots) {
      return fail(Code::Malformed,
                  "column '%s': slot lane %d decodes to %llu bytes but %llu slots require %llu",
                  name, k, static_cast<ull>(ref.plain_bytes), static_cast<ull>(slots),
                  static_cast<ull>(4 * slots));
    }
    if (!block) {
      if (room > kMaxBlockBytes - kHeaderBytes - slot_bytes) {
        return fail(Code::Malformed,
                    "column '%s': %llu slots and %llu arena bytes exceed the address space", name,
                    static_cast<ull>(slots), static_cast<ull>(room));
      }
      const size_t block_bytes = static_cast<size_t>(kHeaderBytes + slot_bytes + room);
      block.reset(static_cast<uint8_t*>(tolvek_malloc(block_bytes)));
      if (!block) {
        return fail(Code::OutOfMemory, "failed to allocate %zu string bytes", block_bytes);
      }
      advise_huge_pages(block.get(), block_bytes);
      slot_out = reinterpret_cast<TolvekStringSlot*>(block.get() + kHeaderBytes);
      if (count == 0) std::memset(slot_out, 0, kSlotBytes);
    }
    if (count == 0) continue;
    if (ref.codec == CODEC_NONE && ref.encoding == PLAIN) {
      direct[k] = ref.data;
      continue;
    }
    if (!lane_plain) {
      Status got = allocate_scratch(4 * slots, &lane_plain);
      if (!got.ok()) {
        return fail(Code::OutOfMemory, "column '%s': failed to allocate %llu bytes for a slot lane",
                    name, static_cast<ull>(4 * slots));
      }
    }
    VINLO_RETURN_IF_ERROR(decode_into(ref, name, count, 4, lane_plain.get()));
    scatter_lane(lane_plain.get(), count, k, slot_out);
  }
  lane_plain.reset();
  if (direct[0] && direct[1] && direct[2] && direct[3]) {
    interleave_lanes(direct, count, slot_out);
  } else {
    for (int k = 0; k < 4; ++k) {
      if (direct[k] != nullptr) scatter_lane(direct[k], count, k, slot_out);
    }
  }
  if (lengths) {
    for (uint32_t i = 0; i < count; ++i) {
      if (slot_out[i].length > kStringInlineMax) slot_out[i].offset = kStringElidedOffset;
    }
  }

  if (head.data_length > slots) {
    return fail(Code::Malformed, "column '%s': data_length %u exceeds slot count %llu", name,
                head.data_length, static_cast<ull>(slots));
  }

  SectionRef arena;
  VINLO_RETURN_IF_ERROR(resolver.find(head, name, kArena, &arena));
  uint64_t arena_bytes = 0;
  uint8_t* arena_out = nullptr;
  if (!arena.found) {
    if (arena_used != 0) {
      return fail(Code::Malformed, "column '%s': arena_used is %llu but there is no arena section",
                  name, static_cast<ull>(arena_used));
    }
  } else {
    arena_bytes = arena.plain_bytes;
    if (arena_bytes != arena_used) {
      return fail(Code::Malformed, "column '%s': arena section is %llu bytes but arena_used is %llu",
                  name, static_cast<ull>(arena_bytes), static_cast<ull>(arena_used));
    }
    if (!lengths && arena_bytes > 0) {
      if (arena_bytes == room) {
        arena_out = block.get() + kHeaderBytes + slot_bytes;
        VINLO_RETURN_IF_ERROR(decode_into(arena, name, 0, 0, arena_out));
      } else {
        // Only an elided chunk gets here, which the checks below refuse for
        // carrying an arena; a damaged arena is still reported first.
        std::unique_ptr<uint8_t[]> scratch;
        VINLO_RETURN_IF_ERROR(allocate_scratch(arena_bytes, &scratch));
        VINLO_RETURN_IF_ERROR(decode_into(arena, name, 0, 0, scratch.get()));
      }
    }
  }

  if (elided) {
    if (arena.found || arena_bytes > 0) {
      return fail(Code::Malformed,
                  "column '%s': payloads_elided is set but the file carries %llu arena bytes", name,
                  static_cast<ull>(arena_bytes));
    }
    for (uint32_t i = 0; i < count; ++i) {
      if (slot_out[i].length > kStringInlineMax && slot_out[i].offset != kStringElidedOffset) {
        return fail(Code::Malformed,
                    "column '%s': payloads_elided is set but slot %llu carries arena offset %u "
                    "instead of the elided trap value",
                    name, static_cast<ull>(i), slot_out[i].offset);
      }
    }
  }
  // Without slots the block's one zero slot stands where an arena would go
  // (a zero-row constant view reads it), and no slot could address arena
  // bytes anyway.
  if (count == 0 && arena_bytes > 0) {
    return fail(Code::Malformed, "column '%s': arena holds %llu bytes but the chunk has no slots",
                name, static_cast<ull>(arena_bytes));
  }
  if (!elided && !lengths) {
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t n = slot_out[i].length;
      if (n <= kStringInlineMax) continue;
      const uint64_t end = uint64_t{slot_out[i].offset} + n;
      if (end > arena_bytes) {
        return fail(Code::Malformed,
                    "column '%s': slot %llu spans arena bytes [%u, %llu) but only %llu are present",
                    name, static_cast<ull>(i), slot_out[i].offset, static_cast<ull>(end),
                    static_cast<ull>(arena_bytes));
      }
    }
  }

  const uint64_t kept_arena = arena_out != nullptr ? arena_bytes : 0;
  auto* header = reinterpret_cast<TolvekStringBuffer*>(block.get());
  std::memset(header, 0, kHeaderBytes);
  header->slots = slot_out;
  header->arena = arena_out;
  header->slot_count = slots;
  header->arena_used = kept_arena;
  header->arena_capacity = kept_arena;
  header->validity = nullptr;
  header->reserved_flag = 0;
  header->payloads_elided = (elided || lengths) ? 1 : 0;
  header->type = head.type;

  *out = std::move(block);
  return Status::Ok();
}

}  // namespace vinlo::chunk
