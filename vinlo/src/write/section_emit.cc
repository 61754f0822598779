#include "vinlo/src/write/section_emit.h"

#include <cstring>

#include "vinlo/src/common/bitpack.h"
#include "vinlo/src/common/checksum.h"
#include "vinlo/src/common/codecs.h"
#include "vinlo/src/write/column_encoder.h"

namespace vinlo {

namespace {

// Compresses n bytes with the context's codec into `out`; true when the codec
// produced something smaller than n.
bool compress(const WriteContext& ctx, const void* bytes, uint64_t n, std::vector<uint8_t>& out) {
  switch (ctx.codec) {
    case CODEC_ZSTD:
      return zstd_encode(bytes, static_cast<std::size_t>(n), ctx.zstd_level, out);
    case CODEC_LZ4:
      return n <= kLz4MaxInputBytes && lz4_encode(bytes, static_cast<std::size_t>(n), out);
    default:
      return false;
  }
}

// The compressed form of n encoded bytes when it is worth storing.
bool compress_if_kept(const WriteContext& ctx, uint8_t encoding, const void* bytes, uint64_t n,
                      std::vector<uint8_t>& out) {
  if (ctx.codec == CODEC_NONE || n < kCompressMinBytes) return false;
  if (!compress(ctx, bytes, n, out)) return false;
  return compression_kept(encoding, out.size(), n);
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
  const uint64_t checksum = checksum_xxh3_64(bytes, static_cast<std::size_t>(stored));
  uint64_t offset = 0;
  VINLO_RETURN_IF_ERROR(ctx.stage->append(ctx.node, ctx.index, bytes, stored, &offset));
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
  return Status::Ok();
}

Status emit_encoded(const WriteContext& ctx, uint16_t kind, uint8_t encoding, const void* bytes,
                    uint64_t n, uint64_t plain) {
  // Bloom filters are probed straight from the file, so they stay raw.
  if (kind != kBloom && kind != kReservedIndexKind) {
    std::vector<uint8_t> packed;
    if (compress_if_kept(ctx, encoding, bytes, n, packed)) {
      return emit_raw(ctx, kind, encoding, ctx.codec, packed.data(), packed.size(), n, plain);
    }
  }
  return emit_raw(ctx, kind, encoding, CODEC_NONE, bytes, n, n, plain);
}

Status emit_fixed_data(const WriteContext& ctx, const void* values, uint32_t count, uint64_t width,
                       uint32_t type, bool ordered) {
  const uint64_t plain = static_cast<uint64_t>(count) * width;
  if (ordered && (width == 4 || width == 8) && type_supports_delta(static_cast<TolvekType>(type))) {
    std::vector<uint8_t> delta;
    if (delta_bitpack_encode(values, count, static_cast<std::size_t>(width), delta)) {
      return emit_encoded(ctx, kData, DELTA_BITPACK, delta.data(), delta.size(), plain);
    }
  }
  return emit_encoded(ctx, kData, PLAIN, values, plain, plain);
}

Status emit_selection(const WriteContext& ctx, const uint32_t* codes, uint32_t rows,
                      uint32_t cardinality) {
  const uint64_t plain = 4ull * rows;
  std::vector<uint8_t> packed;
  if (bitpack_encode_codes(codes, rows, cardinality, packed)) {
    return emit_encoded(ctx, kSelection, BITPACK, packed.data(), packed.size(), plain);
  }
  return emit_encoded(ctx, kSelection, PLAIN, codes, plain, plain);
}

Status emit_slot_lanes(const WriteContext& ctx, const TolvekStringSlot* slots, uint64_t n) {
  std::vector<uint32_t> lanes[4];
  for (std::vector<uint32_t>& lane : lanes) lane.resize(static_cast<std::size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    uint32_t words[4];
    std::memcpy(words, &slots[i], sizeof words);
    for (int w = 0; w < 4; ++w) lanes[w][i] = words[w];
  }
  const uint16_t kinds[4] = {kSlotLane0, kSlotLane1, kSlotLane2, kSlotLane3};
  for (int w = 0; w < 4; ++w) VINLO_RETURN_IF_ERROR(emit_slot_lane(ctx, kinds[w], lanes[w]));
  return Status::Ok();
}

Status emit_slot_lane(const WriteContext& ctx, uint16_t kind, const std::vector<uint32_t>& lane) {
  struct Form {
    uint8_t encoding = PLAIN;
    std::vector<uint8_t> encoded;  // empty for PLAIN, which stores the lane itself
    std::vector<uint8_t> compressed;
    bool kept_compressed = false;
    const uint8_t* bytes = nullptr;
    uint64_t size = 0;  // encoded bytes
    uint64_t stored() const { return kept_compressed ? compressed.size() : size; }
  };
  const uint32_t n = static_cast<uint32_t>(lane.size());
  const uint64_t plain = 4ull * n;

  Form forms[3];
  int count = 0;
  forms[count].encoding = PLAIN;
  forms[count].bytes = reinterpret_cast<const uint8_t*>(lane.data());
  forms[count].size = plain;
  ++count;
  if (delta_bitpack_encode(lane.data(), n, 4, forms[count].encoded)) {
    forms[count].encoding = DELTA_BITPACK;
    ++count;
  }
  if (bitpack_encode_u32(lane.data(), n, forms[count].encoded)) {
    forms[count].encoding = BITPACK;
    ++count;
  }
  int best = 0;
  for (int f = 0; f < count; ++f) {
    Form& form = forms[f];
    if (form.encoding != PLAIN) {
      form.bytes = form.encoded.data();
      form.size = form.encoded.size();
    }
    form.kept_compressed =
        compress_if_kept(ctx, form.encoding, form.bytes, form.size, form.compressed);
    // Strictly smaller only: on a tie the earlier form wins.
    if (form.stored() < forms[best].stored()) best = f;
  }
  const Form& chosen = forms[best];
  if (chosen.kept_compressed) {
    return emit_raw(ctx, kind, chosen.encoding, ctx.codec, chosen.compressed.data(),
                    chosen.compressed.size(), chosen.size, plain);
  }
  return emit_raw(ctx, kind, chosen.encoding, CODEC_NONE, chosen.bytes, chosen.size, chosen.size,
                  plain);
}

}  // namespace vinlo
