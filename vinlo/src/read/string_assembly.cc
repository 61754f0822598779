#include "vinlo/src/read/string_assembly.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <utility>
#include <vector>

#include "tolvek/core/page_advice.h"
#include "tolvek/core/string_layout.h"
#include "tolvek/core/vector_alloc.h"
#include "vinlo/src/common/copy_out.h"
#include "vinlo/src/read/part_read.h"
#include "vinlo/src/read/read_buffers.h"
#include "vinlo/src/read/section_decode.h"
#include "vinlo/src/read/section_stream.h"

namespace vinlo::chunk {

namespace {

using ull = unsigned long long;

constexpr size_t kHeaderBytes = sizeof(TolvekStringBuffer);
constexpr size_t kSlotBytes = sizeof(TolvekStringSlot);
// No allocator hands out more than this in one block.
constexpr uint64_t kMaxBlockBytes = PTRDIFF_MAX;

// The entry of the chunk's arena section, only looked at here (resolution
// comes later, in its turn); null when there is none.
const SectionEntry* arena_entry(const ChunkNode& node) {
  const ChunkHead& head = node.head;
  const std::vector<SectionEntry>& entries = *node.resolver->entries;
  if (uint64_t{head.data_first} + head.data_count > entries.size()) return nullptr;
  for (uint32_t i = 0; i < head.data_count; ++i) {
    const SectionEntry& e = entries[head.data_first + i];
    if (e.kind == kArena) return &e;
  }
  return nullptr;
}

// An arena read whole costs at most this many times its stored bytes, LZ4's
// own worst case; a compressed arena that claims more (repeated zstd blocks
// reach 32768 to 1) is kept only as far as the slots address it.
constexpr uint64_t kArenaWholeRatio = 255;

// The arena bytes the block should make room for: those of the chunk's
// arena section when it can be read whole into the block. A size the entry
// does not back leaves the block without room and the later checks refuse
// the chunk.
uint64_t arena_room(const ChunkNode& node) {
  const SectionEntry* e = arena_entry(node);
  return e != nullptr && e->plain_bytes == node.arena_used ? e->plain_bytes : 0;
}

// Slots are assembled this many at a time: the four lanes' words of a piece
// (unpacked where they are bit-packed) and the piece's slots stay in the
// first-level cache between the lanes' read and the slots' write.
constexpr uint32_t kPieceSlots = 1024;

// Slots [first, first + n) from the four lanes' words of that piece. With
// kSpans it also tells whether a long string (length in lane 0, offset in
// lane 3) may end past `arena` bytes, judged on the words as they were copied
// into the slots and while they are in registers: lanes read straight from
// the caller's buffer may change under another thread, so a second read of
// them could pass a slot that was stored with another offset. The answer
// may be yes for a piece that holds no such slot (an arena above 4 GiB is
// judged as 4 GiB here); the caller finds which slot, in the slots.
template <bool kSpans>
bool interleave_piece(const uint32_t* const w[4], uint32_t n, uint64_t arena,
                      TolvekStringSlot* slots) {
  uint32_t i = 0;
  bool over = false;
#if defined(__SSE2__)
  // offset + length > arena without a 33-bit sum: length > arena, or
  // offset > arena - length. Unsigned compares as signed ones on words
  // with the sign bit flipped.
  const __m128i sign = _mm_set1_epi32(INT32_MIN);
  const __m128i inline_max = _mm_set1_epi32(static_cast<int32_t>(kStringInlineMax ^ 0x80000000u));
  const __m128i limit =
      _mm_set1_epi32(static_cast<int32_t>(arena > UINT32_MAX ? UINT32_MAX : arena));
  const __m128i limit_s = _mm_xor_si128(limit, sign);
  __m128i any = _mm_setzero_si128();
  for (; i + 4 <= n; i += 4) {
    // A 4x4 transpose: four words of four lanes into four slots.
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w[0] + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w[1] + i));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w[2] + i));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w[3] + i));
    if constexpr (kSpans) {
      const __m128i len_s = _mm_xor_si128(a, sign);
      const __m128i is_long = _mm_cmpgt_epi32(len_s, inline_max);
      const __m128i too_long = _mm_cmpgt_epi32(len_s, limit_s);
      const __m128i room = _mm_xor_si128(_mm_sub_epi32(limit, a), sign);
      const __m128i past = _mm_cmpgt_epi32(_mm_xor_si128(d, sign), room);
      any = _mm_or_si128(any, _mm_and_si128(is_long, _mm_or_si128(too_long, past)));
    }
    const __m128i ab_lo = _mm_unpacklo_epi32(a, b);
    const __m128i ab_hi = _mm_unpackhi_epi32(a, b);
    const __m128i cd_lo = _mm_unpacklo_epi32(c, d);
    const __m128i cd_hi = _mm_unpackhi_epi32(c, d);
    auto* out = reinterpret_cast<__m128i*>(slots + i);
    _mm_storeu_si128(out + 0, _mm_unpacklo_epi64(ab_lo, cd_lo));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi64(ab_lo, cd_lo));
    _mm_storeu_si128(out + 2, _mm_unpacklo_epi64(ab_hi, cd_hi));
    _mm_storeu_si128(out + 3, _mm_unpackhi_epi64(ab_hi, cd_hi));
  }
  if constexpr (kSpans) over = _mm_movemask_epi8(any) != 0;
#endif
  for (; i < n; ++i) {
    const uint32_t words[4] = {w[0][i], w[1][i], w[2][i], w[3][i]};
    std::memcpy(&slots[i], words, kSlotBytes);
    if constexpr (kSpans) {
      over |= (words[0] > kStringInlineMax) & (uint64_t{words[3]} + words[0] > arena);
    }
  }
  return over;
}

// The block of `bytes`, not zero-filled: its every byte is written.
Status allocate_block(uint64_t bytes, TolvekBuffer* block) {
  block->reset(static_cast<uint8_t*>(tolvek_malloc(static_cast<size_t>(bytes))));
  if (!*block) return fail(Code::OutOfMemory, "failed to allocate %zu string bytes", static_cast<size_t>(bytes));
  tolvek::advise_huge_pages(block->get(), static_cast<size_t>(bytes));
  return Status::Ok();
}

// The first of `n` slots whose long string ends past `arena` bytes, or n.
uint32_t first_overrun(const TolvekStringSlot* slots, uint32_t n, uint64_t arena) {
  for (uint32_t i = 0; i < n; ++i) {
    if (slots[i].length > kStringInlineMax && uint64_t{slots[i].offset} + slots[i].length > arena) {
      return i;
    }
  }
  return n;
}

// The block as build_string_data makes it; `windows` and `*refused` are as
// for decode_part, for the lanes and the arena alike.
Status assemble_strings(const ChunkNode& node, bool length_only, uint64_t slots_read,
                        bool windows, TolvekBuffer* out, bool* refused) {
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
  // The slots the column's rows read are kept; the others are checked as
  // they stream past, and so are the lanes, whose sections may declare far
  // more slots than they store bytes.
  const uint32_t kept = static_cast<uint32_t>(std::min(slots_read, slots));
  const bool cut = kept < count;
  // The block's slot part: one zero slot when none are kept.
  const uint64_t slot_bytes = kSlotBytes * (kept == 0 ? 1 : uint64_t{kept});
  // The arena is kept as far as the kept slots address it when they are cut
  // short, or when its stored bytes are far from backing its size: a few
  // kilobytes of repeated blocks may declare gigabytes no slot addresses.
  // Otherwise it goes straight into the block, whole.
  const SectionEntry* arena_stored = arena_entry(node);
  const bool inflated = arena_stored != nullptr && arena_stored->codec != CODEC_NONE &&
                        arena_stored->plain_bytes / kArenaWholeRatio > arena_stored->stored_bytes;
  const bool trim_arena = !lengths && !elided && (cut || inflated);
  const uint64_t room = (lengths || elided || trim_arena) ? 0 : arena_room(node);

  // The block is allocated once the first lane has shown that the slot count
  // is backed by a section of the right size, and is not zero-filled: every
  // byte of it is written below. Each lane is resolved and opened in turn (a
  // compressed lane is decompressed, a packed one has its payload checked),
  // so a damaged lane is reported before the next one is looked at; the
  // slots are then assembled in one pass over the four.
  TolvekBuffer block;
  SectionStream lanes[4];
  // However the read ends, a lane refused in windows says so, and a read
  // refused in windows, by a lane or the arena, gives its block back to the
  // system before it is made again.
  struct NoteRefusals {
    const SectionStream* lanes;
    bool* refused;
    TolvekBuffer* block;
    ~NoteRefusals() {
      for (int k = 0; k < 4; ++k) *refused |= lanes[k].refused_in_windows();
      if (*refused) give_back_now(block);
    }
  } note{lanes, refused, &block};
  // A lane decoded in windows is checked whole only as it is read: what its
  // codec finds comes before anything wrong with the lanes after it. A
  // failure ends every lane opened before it, the first codec failure
  // among them winning.
  auto after_lanes = [&lanes](int k, Status found) {
    if (found.ok()) return found;
    for (int j = k - 1; j >= 0; --j) found = lanes[j].codec_failure_first(std::move(found));
    return found;
  };
  TolvekStringSlot* slot_out = nullptr;
  // What the lanes' read holds and keeps beside each lane: the slots, and
  // the scratch or the decoder of each lane opened before it.
  ReadBeside lanes_beside{slot_bytes, slot_bytes};
  for (int k = 0; k < 4; ++k) {
    SectionRef ref;
    VINLO_RETURN_IF_ERROR(
        after_lanes(k, resolver.find(head, name, static_cast<SectionKind>(kSlotLane0 + k), &ref)));
    if (!ref.found) {
      return after_lanes(
          k, fail(Code::Malformed, "column '%s' is string-typed but has no slot lane %d section",
                  name, k));
    }
    if (ref.plain_bytes != 4 * slots) {
      return after_lanes(
          k, fail(Code::Malformed,
                  "column '%s': slot lane %d decodes to %llu bytes but %llu slots require %llu",
                  name, k, static_cast<ull>(ref.plain_bytes), static_cast<ull>(slots),
                  static_cast<ull>(4 * slots)));
    }
    if (!block) {
      if (room > kMaxBlockBytes - kHeaderBytes - slot_bytes) {
        return fail(Code::Malformed,
                    "column '%s': %llu slots and %llu arena bytes exceed the address space", name,
                    static_cast<ull>(slots), static_cast<ull>(room));
      }
      VINLO_RETURN_IF_ERROR(allocate_block(kHeaderBytes + slot_bytes + room, &block));
      slot_out = reinterpret_cast<TolvekStringSlot*>(block.get() + kHeaderBytes);
      if (kept == 0) std::memset(slot_out, 0, kSlotBytes);
    }
    if (count == 0) continue;
    // A lane cut short is decompressed a window at a time where the
    // part-read policy finds that holds less than its whole payload, beside
    // the slots kept and the lanes before it, all held at once; others are
    // decoded whole, as when nothing is cut.
    bool windowed = false;
    if (cut) {
      const PartPlan plan =
          plan_part_read(ref, 4 * uint64_t{kept}, WholeInto::kStream, lanes_beside, windows);
      windowed = !plan.whole && plan.windows;
    }
    VINLO_RETURN_IF_ERROR(after_lanes(k, lanes[k].open(ref, name, count, 4, windowed)));
    lanes_beside.held += windowed ? ref.zstd_decoder_bytes + CodecFeed::kWindowBytes
                                  : lanes[k].scratch_bytes();
  }
  // What the checks below find on the way, reported in their turn after the
  // arena's own checks: the first long string that ends past the arena, the
  // first long string of an elided chunk that carries an offset.
  const bool check_spans = !elided && !lengths;
  uint64_t overrun = UINT64_MAX;
  TolvekStringSlot overrun_slot{};
  uint64_t untrapped = UINT64_MAX;
  uint32_t untrapped_offset = 0;
  // The arena bytes the kept slots address.
  uint64_t arena_reach = 0;
  {
    alignas(16) uint32_t room_words[4][kPieceSlots];
    // Many slots are assembled in a cached piece and streamed out from it.
    const bool stream = uint64_t{kept} * kSlotBytes >= kStreamMinBytes;
    alignas(16) TolvekStringSlot staged[kPieceSlots];
    // Lengths that their encoding keeps within kStringInlineMax make every
    // string inline, so the slots not kept hold nothing to check (no span,
    // no trap) and are not read: four width-0 lanes declare 2^32 - 1 empty
    // strings as cheaply as a few.
    const uint64_t end = lanes[0].most() <= kStringInlineMax ? kept : count;
    // In 64 bits: a count near 2^32 would wrap a 32-bit step past it.
    for (uint64_t first = 0; first < end; first += kPieceSlots) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kPieceSlots, end - first));
      const uint32_t* w[4];
      for (int k = 0; k < 4; ++k) {
        w[k] = reinterpret_cast<const uint32_t*>(
            lanes[k].next(n, reinterpret_cast<uint8_t*>(room_words[k])));
      }
      const uint32_t keep =
          first < kept ? static_cast<uint32_t>(std::min<uint64_t>(n, kept - first)) : 0;
      TolvekStringSlot* piece = (stream || keep < n) ? staged : slot_out + first;
      if (check_spans && overrun == UINT64_MAX) {
        if (interleave_piece<true>(w, n, arena_used, piece)) {
          const uint32_t at = first_overrun(piece, n, arena_used);
          if (at < n) {
            overrun = first + at;
            overrun_slot = piece[at];
          }
        }
      } else {
        interleave_piece<false>(w, n, arena_used, piece);
      }
      if (elided && untrapped == UINT64_MAX) {
        for (uint32_t i = 0; i < n; ++i) {
          if (piece[i].length > kStringInlineMax && piece[i].offset != kStringElidedOffset) {
            untrapped = first + i;
            untrapped_offset = piece[i].offset;
            break;
          }
        }
      }
      if (lengths) {
        for (uint32_t i = 0; i < keep; ++i) {
          if (piece[i].length > kStringInlineMax) piece[i].offset = kStringElidedOffset;
        }
      } else if (trim_arena) {
        for (uint32_t i = 0; i < keep; ++i) {
          if (piece[i].length > kStringInlineMax) {
            arena_reach = std::max(arena_reach, uint64_t{piece[i].offset} + piece[i].length);
          }
        }
      }
      if (piece == staged && keep > 0) {
        if (stream) {
          streamed_copy(reinterpret_cast<uint8_t*>(slot_out + first),
                        reinterpret_cast<const uint8_t*>(staged), kSlotBytes * keep);
        } else {
          std::memcpy(slot_out + first, staged, kSlotBytes * keep);
        }
      }
    }
    if (stream) fence_streamed_copies();
  }
  // Each lane's codec failure, the first lane's first; ending a lane also
  // frees what it holds before the arena is decoded.
  Status lanes_read = Status::Ok();
  for (int k = 3; k >= 0; --k) lanes_read = lanes[k].codec_failure_first(std::move(lanes_read));
  VINLO_RETURN_IF_ERROR(lanes_read);

  if (head.data_length > slots) {
    return fail(Code::Malformed, "column '%s': data_length %u exceeds slot count %llu", name,
                head.data_length, static_cast<ull>(slots));
  }

  // A length-only read skips the arena but still checks it: whole, here.
  SectionRef arena;
  VINLO_RETURN_IF_ERROR(lengths ? resolver.find(head, name, kArena, &arena)
                                : resolver.find_copy_verified(head, name, kArena, &arena));
  uint64_t arena_bytes = 0;
  uint64_t kept_arena = 0;
  uint8_t* arena_out = nullptr;
  if (!arena.found) {
    if (arena_used != 0) {
      return fail(Code::Malformed, "column '%s': arena_used is %llu but there is no arena section",
                  name, static_cast<ull>(arena_used));
    }
  } else {
    arena_bytes = arena.plain_bytes;
    if (arena_bytes != arena_used) {
      return checksum_failure_first(
          arena, name,
          fail(Code::Malformed, "column '%s': arena section is %llu bytes but arena_used is %llu",
               name, static_cast<ull>(arena_bytes), static_cast<ull>(arena_used)));
    }
    if (!lengths && arena_bytes > 0) {
      if (arena_bytes == room) {
        arena_out = block.get() + kHeaderBytes + slot_bytes;
        kept_arena = arena_bytes;
        VINLO_RETURN_IF_ERROR(decode_into(arena, name, 0, 0, arena_out));
      } else if (trim_arena) {
        // The kept slots address a part of the arena: the block grows by
        // that part, and the rest is checked without being kept. Where the
        // part-read policy decodes the arena whole, the block grows by the
        // whole, decoded straight in. While it grows, the slots are held
        // twice.
        kept_arena = std::min(arena_reach, arena_bytes);
        const PartPlan plan = plan_part_read(arena, kept_arena, WholeInto::kColumn,
                                             ReadBeside{2 * slot_bytes, slot_bytes}, windows);
        if (kept_arena > 0) {
          TolvekBuffer grown;
          Status allocated = allocate_block(kHeaderBytes + slot_bytes + plan.room, &grown);
          if (!allocated.ok()) return checksum_failure_first(arena, name, std::move(allocated));
          std::memcpy(grown.get() + kHeaderBytes, slot_out, slot_bytes);
          block = std::move(grown);
          slot_out = reinterpret_cast<TolvekStringSlot*>(block.get() + kHeaderBytes);
          arena_out = block.get() + kHeaderBytes + slot_bytes;
        }
        VINLO_RETURN_IF_ERROR(decode_part(arena, plan, name, 0, 0, kept_arena, arena_out, refused));
      } else {
        // Only an elided chunk gets here, which the checks below refuse for
        // carrying an arena; a damaged arena is still reported first.
        const PartPlan plan = plan_part_read(arena, 0, WholeInto::kColumn, {}, windows);
        VINLO_RETURN_IF_ERROR(decode_part(arena, plan, name, 0, 0, 0, nullptr, refused));
      }
    }
  }

  if (elided) {
    if (arena.found || arena_bytes > 0) {
      return fail(Code::Malformed,
                  "column '%s': payloads_elided is set but the file carries %llu arena bytes", name,
                  static_cast<ull>(arena_bytes));
    }
    if (untrapped != UINT64_MAX) {
      return fail(Code::Malformed,
                  "column '%s': payloads_elided is set but slot %llu carries arena offset %u "
                  "instead of the elided trap value",
                  name, static_cast<ull>(untrapped), untrapped_offset);
    }
  }
  // Without slots the block's one zero slot stands where an arena would go
  // (a zero-row constant view reads it), and no slot could address arena
  // bytes anyway.
  if (count == 0 && arena_bytes > 0) {
    return fail(Code::Malformed, "column '%s': arena holds %llu bytes but the chunk has no slots",
                name, static_cast<ull>(arena_bytes));
  }
  // arena_bytes equals arena_used here (or both are 0): the spans were
  // checked against it while the slots were assembled.
  if (check_spans && overrun != UINT64_MAX) {
    const uint64_t end = uint64_t{overrun_slot.offset} + overrun_slot.length;
    return fail(Code::Malformed,
                "column '%s': slot %llu spans arena bytes [%u, %llu) but only %llu are present",
                name, static_cast<ull>(overrun), overrun_slot.offset, static_cast<ull>(end),
                static_cast<ull>(arena_bytes));
  }

  auto* header = reinterpret_cast<TolvekStringBuffer*>(block.get());
  std::memset(header, 0, kHeaderBytes);
  header->slots = slot_out;
  header->arena = kept_arena > 0 ? arena_out : nullptr;
  header->slot_count = kept;
  header->arena_used = kept_arena;
  header->arena_capacity = kept_arena;
  header->validity = nullptr;
  header->reserved_flag = 0;
  header->payloads_elided = (elided || lengths) ? 1 : 0;
  header->type = head.type;

  *out = std::move(block);
  return Status::Ok();
}

}  // namespace

Status build_string_data(const ChunkNode& node, bool length_only, uint64_t slots_read,
                         TolvekBuffer* out) {
  bool refused = false;
  Status st = assemble_strings(node, length_only, slots_read, true, out, &refused);
  if (!refused) return st;
  // Decoding a lane or the arena in windows was refused: the block and the
  // lanes have been given back, and the column is read again without them.
  bool again = false;
  return assemble_strings(node, length_only, slots_read, false, out, &again);
}

}  // namespace vinlo::chunk
