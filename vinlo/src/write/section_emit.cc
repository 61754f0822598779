#include "vinlo/src/write/section_emit.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "vinlo/src/common/bitpack.h"
#include "vinlo/src/common/checksum.h"
#include "vinlo/src/common/codecs.h"
#include "vinlo/src/write/column_encoder.h"
#include "vinlo/src/write/word_scan.h"

namespace vinlo {

namespace {

// One form a section may take: bytes that exist already (the caller's, for
// PLAIN), or an encoding of `size` bytes that `write` produces on demand, so
// that forms which lose are never packed and a winner is packed straight
// into the stage.
struct Form {
  uint8_t encoding = PLAIN;
  uint64_t size = 0;                     // encoded bytes
  const void* bytes = nullptr;           // when they exist already
  std::function<void(uint8_t*)> write;   // otherwise
};

// The stage's scratch buffers by use: a candidate form's bytes, its
// compressed bytes (one of each per form), and a string column's four lanes.
constexpr unsigned kFormScratch = 0;
constexpr unsigned kCompressedScratch = 3;
constexpr unsigned kLaneScratch = 6;
static_assert(kLaneScratch + 4 <= EncodeScratch::kSlots);

// A form's bytes, written into scratch slot `slot` when they do not exist yet.
const uint8_t* materialize(const WriteContext& ctx, const Form& form, unsigned slot) {
  if (form.bytes != nullptr || form.size == 0) return static_cast<const uint8_t*>(form.bytes);
  uint8_t* buffer = ctx.stage->scratch.get(slot, form.size);
  form.write(buffer);
  return buffer;
}

// Whether a section of this kind and n encoded bytes is offered to the codec.
// Bloom filters are probed straight from the file, so they stay raw.
bool codec_applies(const WriteContext& ctx, uint16_t kind, uint64_t n) {
  return ctx.codec != CODEC_NONE && n >= kCompressMinBytes && kind != kBloom &&
         kind != kReservedIndexKind;
}

// The room `compress_into` needs for n bytes.
uint64_t compress_bound(const WriteContext& ctx, uint64_t n) {
  const std::size_t length = static_cast<std::size_t>(n);
  return ctx.codec == CODEC_ZSTD ? zstd_encode_bound(length) : lz4_encode_bound(length);
}

// compress() into a buffer of compress_bound(n) bytes: the compressed size,
// or 0 when the codec produced nothing smaller than n.
uint64_t compress_into(const WriteContext& ctx, const void* bytes, uint64_t n, uint8_t* out) {
  const std::size_t length = static_cast<std::size_t>(n);
  switch (ctx.codec) {
    case CODEC_ZSTD:
      return zstd_encode_into(bytes, length, ctx.zstd_level, out);
    case CODEC_LZ4:
      return n <= kLz4MaxInputBytes ? lz4_encode_into(bytes, length, out) : 0;
    default:
      return 0;
  }
}

void record(const WriteContext& ctx, uint16_t kind, uint8_t encoding, uint8_t codec,
            uint64_t offset, uint64_t stored, uint64_t encoded, uint64_t plain, uint64_t checksum) {
  SectionEntry entry;
  entry.kind = kind;
  entry.encoding = encoding;
  entry.codec = codec;
  entry.reserved = 0;
  entry.offset = offset;
  entry.stored_bytes = stored;
  entry.encoded_bytes = encoded;
  entry.plain_bytes = plain;
  entry.checksum = checksum;
  ctx.accum->sections.push_back(entry);
}

// Stores a form uncompressed, packing an encoding straight into the stage
// where the stage holds it in memory.
Status emit_uncompressed(const WriteContext& ctx, uint16_t kind, const Form& form, uint64_t plain) {
  if (form.bytes == nullptr && form.size > 0) {
    if (uint8_t* room = ctx.stage->reserve(ctx.node, ctx.index, form.size)) {
      form.write(room);
      const uint64_t checksum = checksum_xxh3_64(room, static_cast<std::size_t>(form.size));
      uint64_t offset = 0;
      ctx.stage->commit(ctx.node, ctx.index, form.size, &offset);
      record(ctx, kind, form.encoding, CODEC_NONE, offset, form.size, form.size, plain, checksum);
      return Status::Ok();
    }
  }
  const uint8_t* bytes = materialize(ctx, form, kFormScratch);
  return emit_raw(ctx, kind, form.encoding, CODEC_NONE, bytes, form.size, form.size, plain);
}

// Stores the smallest of `count` forms: each compressed where that pays, the
// strictly smallest stored size winning and the earlier form on a tie.
Status emit_smallest(const WriteContext& ctx, uint16_t kind, const Form* forms, int count,
                     uint64_t plain) {
  bool any_compressed = false;
  for (int f = 0; f < count; ++f) any_compressed |= codec_applies(ctx, kind, forms[f].size);
  if (!any_compressed) {
    // No codec in play: the sizes alone decide, and only the winner is packed.
    int best = 0;
    for (int f = 1; f < count; ++f) {
      if (forms[f].size < forms[best].size) best = f;
    }
    return emit_uncompressed(ctx, kind, forms[best], plain);
  }
  if (count == 1) {
    // One form with the codec in play: compressed straight into the stage
    // where it is in memory, and kept there when compression pays.
    const Form& form = forms[0];
    const uint8_t* bytes = materialize(ctx, form, kFormScratch);
    if (uint8_t* room = ctx.stage->reserve(ctx.node, ctx.index, compress_bound(ctx, form.size))) {
      const uint64_t stored = compress_into(ctx, bytes, form.size, room);
      if (stored > 0 && compression_kept(form.encoding, stored, form.size)) {
        const uint64_t checksum = checksum_xxh3_64(room, static_cast<std::size_t>(stored));
        uint64_t offset = 0;
        ctx.stage->commit(ctx.node, ctx.index, stored, &offset);
        record(ctx, kind, form.encoding, ctx.codec, offset, stored, form.size, plain, checksum);
        return Status::Ok();
      }
      // Not kept: nothing was committed, and the uncompressed form takes the room.
      return emit_raw(ctx, kind, form.encoding, CODEC_NONE, bytes, form.size, form.size, plain);
    }
  }
  struct Outcome {
    const uint8_t* bytes = nullptr;       // set once materialized
    const uint8_t* compressed = nullptr;  // set when compression is kept
    uint64_t stored = 0;
  };
  Outcome outcomes[3];
  int best = 0;
  for (int f = 0; f < count; ++f) {
    const Form& form = forms[f];
    Outcome& o = outcomes[f];
    o.stored = form.size;
    if (codec_applies(ctx, kind, form.size)) {
      o.bytes = materialize(ctx, form, kFormScratch + f);
      uint8_t* room = ctx.stage->scratch.get(kCompressedScratch + f, compress_bound(ctx, form.size));
      const uint64_t compressed = compress_into(ctx, o.bytes, form.size, room);
      if (compressed > 0 && compression_kept(form.encoding, compressed, form.size)) {
        o.compressed = room;
        o.stored = compressed;
      }
    }
    if (o.stored < outcomes[best].stored) best = f;
  }
  const Form& chosen = forms[best];
  const Outcome& o = outcomes[best];
  if (o.compressed != nullptr) {
    return emit_raw(ctx, kind, chosen.encoding, ctx.codec, o.compressed, o.stored, chosen.size,
                    plain);
  }
  if (o.bytes != nullptr) {
    return emit_raw(ctx, kind, chosen.encoding, CODEC_NONE, o.bytes, chosen.size, chosen.size,
                    plain);
  }
  return emit_uncompressed(ctx, kind, chosen, plain);
}

}  // namespace

bool compression_kept(uint8_t encoding, uint64_t compressed, uint64_t encoded) {
  if (compressed >= encoded) return false;
  if (encoding == PLAIN) return true;
  return static_cast<unsigned __int128>(compressed) * 100 <=
         static_cast<unsigned __int128>(encoded) * 85;
}

Status emit_raw(const WriteContext& ctx, uint16_t kind, uint8_t encoding, uint8_t codec,
                const void* bytes, uint64_t stored, uint64_t encoded, uint64_t plain) {
  uint64_t checksum = 0;
  uint64_t offset = 0;
  if (uint8_t* room = ctx.stage->reserve(ctx.node, ctx.index, stored)) {
    checksum = copy_checksum_xxh3_64(room, bytes, static_cast<std::size_t>(stored));
    ctx.stage->commit(ctx.node, ctx.index, stored, &offset);
  } else {
    checksum = checksum_xxh3_64(bytes, static_cast<std::size_t>(stored));
    VINLO_RETURN_IF_ERROR(ctx.stage->append(ctx.node, ctx.index, bytes, stored, &offset));
  }
  record(ctx, kind, encoding, codec, offset, stored, encoded, plain, checksum);
  return Status::Ok();
}

Status emit_encoded(const WriteContext& ctx, uint16_t kind, uint8_t encoding, const void* bytes,
                    uint64_t n, uint64_t plain) {
  Form form;
  form.encoding = encoding;
  form.size = n;
  form.bytes = bytes;
  return emit_smallest(ctx, kind, &form, 1, plain);
}

Status emit_fixed_data(const WriteContext& ctx, const void* values, uint32_t count, uint64_t width,
                       uint32_t type, bool ordered) {
  const uint64_t plain = static_cast<uint64_t>(count) * width;
  if (ordered && (width == 4 || width == 8) && type_supports_delta(static_cast<TolvekType>(type))) {
    const std::size_t item_width = static_cast<std::size_t>(width);
    const BitPackPlan delta = delta_plan(values, count, item_width);
    if (delta.pays) {
      Form form;
      form.encoding = DELTA_BITPACK;
      form.size = delta.bytes;
      form.write = [&](uint8_t* out) { delta_write(values, count, item_width, delta.width, out); };
      return emit_smallest(ctx, kData, &form, 1, plain);
    }
  }
  return emit_encoded(ctx, kData, PLAIN, values, plain, plain);
}

Status emit_offsets(const WriteContext& ctx, const int32_t* offsets, uint64_t held,
                    uint64_t count) {
  const uint64_t plain = 4 * count;
  if (held >= count) return emit_encoded(ctx, kData, PLAIN, offsets, plain, plain);
  // Padded where it is staged, or in scratch: never a copy of its own.
  Form form;
  form.encoding = PLAIN;
  form.size = plain;
  form.write = [&](uint8_t* out) {
    std::memcpy(out, offsets, 4 * held);
    const int32_t last = offsets[held - 1];
    for (uint64_t i = held; i < count; ++i) std::memcpy(out + 4 * i, &last, 4);
  };
  return emit_smallest(ctx, kData, &form, 1, plain);
}

Status emit_selection(const WriteContext& ctx, const uint32_t* codes, uint32_t rows,
                      uint32_t cardinality) {
  const uint64_t plain = 4ull * rows;
  const unsigned width = cardinality >= 2 ? bits_required(cardinality - 1) : 0;
  const BitPackPlan packed = bitpack_plan(rows, width);
  if (packed.pays) {
    Form form;
    form.encoding = BITPACK;
    form.size = packed.bytes;
    form.write = [&](uint8_t* out) { bitpack_write(codes, rows, width, out); };
    return emit_smallest(ctx, kSelection, &form, 1, plain);
  }
  return emit_encoded(ctx, kSelection, PLAIN, codes, plain, plain);
}

namespace {

// One lane in its smallest form, given the widths of its largest value and of
// its largest (wrapping) delta.
Status emit_lane(const WriteContext& ctx, uint16_t kind, const uint32_t* lane, uint32_t n,
                 unsigned width, unsigned delta_width) {
  const uint64_t plain = 4ull * n;
  Form forms[3];
  int count = 0;
  forms[count].encoding = PLAIN;
  forms[count].size = plain;
  forms[count].bytes = lane;
  ++count;
  const BitPackPlan delta = delta_plan_at(n, 4, delta_width);
  if (delta.pays) {
    forms[count].encoding = DELTA_BITPACK;
    forms[count].size = delta.bytes;
    forms[count].write = [&](uint8_t* out) { delta_write(lane, n, 4, delta.width, out); };
    ++count;
  }
  const BitPackPlan packed = bitpack_plan(n, width);
  if (packed.pays) {
    forms[count].encoding = BITPACK;
    forms[count].size = packed.bytes;
    forms[count].write = [&](uint8_t* out) { bitpack_write(lane, n, width, out); };
    ++count;
  }
  return emit_smallest(ctx, kind, forms, count, plain);
}

}  // namespace

Status emit_slot_lanes(const WriteContext& ctx, const TolvekStringSlot* slots, uint64_t n) {
  const std::size_t count = static_cast<std::size_t>(n);
  uint32_t* out[4];
  for (unsigned w = 0; w < 4; ++w) {
    out[w] = reinterpret_cast<uint32_t*>(ctx.stage->scratch.get(kLaneScratch + w, 4 * n));
  }
  // One pass splits the slots and finds what the packed forms' sizes need:
  // each lane's largest value and largest delta.
  const LaneScan scan = split_slot_lanes(slots, count, out);
  const uint16_t kinds[4] = {kSlotLane0, kSlotLane1, kSlotLane2, kSlotLane3};
  for (int w = 0; w < 4; ++w) {
    VINLO_RETURN_IF_ERROR(emit_lane(ctx, kinds[w], out[w], static_cast<uint32_t>(n),
                                    scan.width[w], scan.delta_width[w]));
  }
  return Status::Ok();
}

Status emit_slot_lane(const WriteContext& ctx, uint16_t kind, const uint32_t* lane, uint32_t n) {
  return emit_lane(ctx, kind, lane, n, bitpack_width_u32(lane, n), delta_plan(lane, n, 4).width);
}

}  // namespace vinlo
