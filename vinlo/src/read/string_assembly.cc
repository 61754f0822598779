#include "vinlo/src/read/string_assembly.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "tolvek/core/string_layout.h"
#include "tolvek/core/vector_alloc.h"
#include "vinlo/src/read/section_decode.h"

namespace vinlo::chunk {

namespace {

using ull = unsigned long long;

constexpr size_t kHeaderBytes = sizeof(TolvekStringBuffer);
constexpr size_t kSlotBytes = sizeof(TolvekStringSlot);
// No allocator hands out more than this in one block.
constexpr uint64_t kMaxBlockBytes = PTRDIFF_MAX;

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

  std::vector<uint32_t> lanes[4];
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
    if (count > 0) {
      lanes[k].assign(count, 0);
      VINLO_RETURN_IF_ERROR(
          decode_into(ref, name, count, 4, reinterpret_cast<uint8_t*>(lanes[k].data())));
    }
  }
  const std::vector<uint32_t>& lengths_lane = lanes[0];
  std::vector<uint32_t>& offsets_lane = lanes[3];
  if (lengths) {
    for (uint32_t i = 0; i < count; ++i) {
      if (lengths_lane[i] > kStringInlineMax) offsets_lane[i] = kStringElidedOffset;
    }
  }

  if (head.data_length > slots) {
    return fail(Code::Malformed, "column '%s': data_length %u exceeds slot count %llu", name,
                head.data_length, static_cast<ull>(slots));
  }

  // The block's slot part: one zero slot when there are none.
  const uint64_t slot_bytes = kSlotBytes * (count == 0 ? 1 : slots);

  SectionRef arena;
  VINLO_RETURN_IF_ERROR(resolver.find(head, name, kArena, &arena));
  uint64_t arena_bytes = 0;
  std::unique_ptr<uint8_t[]> arena_plain;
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
    if (!lengths) {
      // A compressed arena may declare any size; no block beyond the
      // address space is ever asked for.
      if (arena_bytes > kMaxBlockBytes - kHeaderBytes - slot_bytes) {
        return fail(Code::Malformed,
                    "column '%s': %llu slots and %llu arena bytes exceed the address space", name,
                    static_cast<ull>(slots), static_cast<ull>(arena_bytes));
      }
      VINLO_RETURN_IF_ERROR(allocate_scratch(arena_bytes, &arena_plain));
      VINLO_RETURN_IF_ERROR(decode_into(arena, name, 0, 0, arena_plain.get()));
    }
  }

  if (elided) {
    if (arena.found || arena_bytes > 0) {
      return fail(Code::Malformed,
                  "column '%s': payloads_elided is set but the file carries %llu arena bytes", name,
                  static_cast<ull>(arena_bytes));
    }
    for (uint32_t i = 0; i < count; ++i) {
      if (lengths_lane[i] > kStringInlineMax && offsets_lane[i] != kStringElidedOffset) {
        return fail(Code::Malformed,
                    "column '%s': payloads_elided is set but slot %llu carries arena offset %u "
                    "instead of the elided trap value",
                    name, static_cast<ull>(i), offsets_lane[i]);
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
      const uint32_t n = lengths_lane[i];
      if (n <= kStringInlineMax) continue;
      const uint64_t end = uint64_t{offsets_lane[i]} + n;
      if (end > arena_bytes) {
        return fail(Code::Malformed,
                    "column '%s': slot %llu spans arena bytes [%u, %llu) but only %llu are present",
                    name, static_cast<ull>(i), offsets_lane[i], static_cast<ull>(end),
                    static_cast<ull>(arena_bytes));
      }
    }
  }

  // One block: header, slots, arena.
  const uint64_t kept_arena = (lengths || elided) ? 0 : arena_bytes;
  const size_t block_bytes = kHeaderBytes + slot_bytes + kept_arena;
  TolvekBuffer block(static_cast<uint8_t*>(tolvek_malloc(block_bytes)));
  if (!block) {
    return fail(Code::OutOfMemory, "failed to allocate %zu string bytes", block_bytes);
  }
  std::memset(block.get(), 0, block_bytes);

  auto* slot_out = reinterpret_cast<TolvekStringSlot*>(block.get() + kHeaderBytes);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t words[4] = {lanes[0][i], lanes[1][i], lanes[2][i], lanes[3][i]};
    std::memcpy(&slot_out[i], words, kSlotBytes);
  }
  uint8_t* arena_out = nullptr;
  if (kept_arena > 0) {
    arena_out = block.get() + kHeaderBytes + slot_bytes;
    std::memcpy(arena_out, arena_plain.get(), kept_arena);
  }

  auto* header = reinterpret_cast<TolvekStringBuffer*>(block.get());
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
