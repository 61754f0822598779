#include "vinlo/src/read/section_decode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "tolvek/core/page_advice.h"
#include "tolvek/core/vector_alloc.h"
#include "vinlo/src/common/bitpack.h"
#include "vinlo/src/common/checksum.h"
#include "vinlo/src/common/codecs.h"

namespace vinlo::chunk {

namespace {

using ull = unsigned long long;

// The bit-packed decoder always writes 4-byte values and the delta decoder
// count items of the given width, whatever the destination was sized for. So
// an encoded section must declare exactly what its decoder will write, and a
// section read as bytes (no count) must be PLAIN.
Status check_decoded_size(Encoding encoding, uint64_t plain_bytes, const char* column,
                          uint32_t expected_count, size_t item_width) {
  if (encoding != BITPACK && encoding != DELTA_BITPACK) return Status::Ok();
  if (expected_count == 0) {
    return fail(Code::Malformed,
                "column '%s': section uses encoding %u where only PLAIN bytes are accepted",
                column, static_cast<unsigned>(encoding));
  }
  if (encoding == BITPACK) {
    uint64_t need = 4ull * expected_count;
    if (plain_bytes != need) {
      return fail(Code::Malformed,
                  "column '%s': bit-packed section declares %llu plain bytes but %u values of 4 "
                  "bytes are %llu",
                  column, static_cast<ull>(plain_bytes), expected_count, static_cast<ull>(need));
    }
    return Status::Ok();
  }
  uint64_t need = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(expected_count),
                             static_cast<uint64_t>(item_width), &need) ||
      plain_bytes != need) {
    return fail(Code::Malformed,
                "column '%s': delta section declares %llu plain bytes but %u values of %zu bytes "
                "are %llu",
                column, static_cast<ull>(plain_bytes), expected_count, item_width,
                static_cast<ull>(need));
  }
  return Status::Ok();
}

Status unhandled_encoding(const char* column, unsigned encoding) {
  return fail(Code::UnsupportedEncoding, "column '%s': unhandled encoding %u", column, encoding);
}

}  // namespace

Status decode_encoded(Encoding encoding, const uint8_t* src, uint64_t src_bytes,
                      uint64_t plain_bytes, const char* column, uint32_t expected_count,
                      size_t item_width, uint8_t* dst) {
  VINLO_RETURN_IF_ERROR(
      check_decoded_size(encoding, plain_bytes, column, expected_count, item_width));
  switch (encoding) {
    case DELTA_BITPACK:
      return delta_bitpack_decode(src, src_bytes, expected_count, item_width, dst);
    case BITPACK:
      return bitpack_decode_codes(src, src_bytes, expected_count, reinterpret_cast<uint32_t*>(dst));
    case PLAIN:
      // Never copy more than the source holds, whoever built the pair.
      if (src_bytes < plain_bytes) {
        return fail(Code::Malformed, "column '%s': PLAIN section holds %llu bytes but declares %llu",
                    column, static_cast<ull>(src_bytes), static_cast<ull>(plain_bytes));
      }
      if (plain_bytes > 0) std::memcpy(dst, src, plain_bytes);
      return Status::Ok();
    default:
      return unhandled_encoding(column, encoding);
  }
}

Status decode_into(const SectionRef& ref, const char* column, uint32_t expected_count,
                   size_t item_width, uint8_t* dst) {
  if (ref.checksum_pending) {
    // Stored PLAIN without a codec, sizes checked by the resolver: a copy,
    // hashed piece by piece as it is made. A mismatch discards the output.
    const uint64_t computed = copy_checksum_xxh3_64(dst, ref.data, ref.plain_bytes);
    if (computed != ref.checksum) return checksum_mismatch(column, ref.kind, ref.checksum, computed);
    return Status::Ok();
  }
  if (ref.codec != CODEC_NONE && ref.codec != CODEC_ZSTD && ref.codec != CODEC_LZ4) {
    return fail(Code::UnsupportedEncoding, "column '%s': unhandled codec %u", column,
                static_cast<unsigned>(ref.codec));
  }
  VINLO_RETURN_IF_ERROR(
      check_decoded_size(ref.encoding, ref.plain_bytes, column, expected_count, item_width));

  if (ref.codec == CODEC_NONE) {
    return decode_encoded(ref.encoding, ref.data, ref.stored_bytes, ref.plain_bytes, column,
                          expected_count, item_width, dst);
  }
  if (ref.encoding == PLAIN) {
    return ref.codec == CODEC_ZSTD ? zstd_decode(ref.data, ref.stored_bytes, ref.plain_bytes, dst)
                                   : lz4_decode(ref.data, ref.stored_bytes, ref.plain_bytes, dst);
  }
  if (ref.encoding != BITPACK && ref.encoding != DELTA_BITPACK) {
    return unhandled_encoding(column, ref.encoding);
  }
  // Compressed and encoded: the codec's output is the encoded payload. A
  // frame may promise any size, so the room for it is left untouched until
  // the codec really writes there.
  TolvekBuffer encoded;
  if (!allocate_scratch(ref.encoded_bytes, &encoded).ok()) {
    return fail(Code::OutOfMemory, "column '%s': failed to allocate %llu bytes for a compressed section",
                column, static_cast<ull>(ref.encoded_bytes));
  }
  Status s = ref.codec == CODEC_ZSTD
                 ? zstd_decode(ref.data, ref.stored_bytes, ref.encoded_bytes, encoded.get())
                 : lz4_decode(ref.data, ref.stored_bytes, ref.encoded_bytes, encoded.get());
  if (!s.ok()) return s;
  return decode_encoded(ref.encoding, encoded.get(), ref.encoded_bytes, ref.plain_bytes, column,
                        expected_count, item_width, dst);
}

Status U32Lane::open(const SectionRef& ref, const char* column, uint32_t count) {
  if (ref.codec != CODEC_NONE && ref.codec != CODEC_ZSTD && ref.codec != CODEC_LZ4) {
    return fail(Code::UnsupportedEncoding, "column '%s': unhandled codec %u", column,
                static_cast<unsigned>(ref.codec));
  }
  VINLO_RETURN_IF_ERROR(check_decoded_size(ref.encoding, ref.plain_bytes, column, count, 4));
  const uint8_t* src = ref.data;
  uint64_t src_bytes = ref.stored_bytes;
  if (ref.codec != CODEC_NONE) {
    if (ref.encoding != PLAIN && ref.encoding != BITPACK && ref.encoding != DELTA_BITPACK) {
      return unhandled_encoding(column, ref.encoding);
    }
    if (!allocate_scratch(ref.encoded_bytes, &scratch_).ok()) {
      // A plain lane is decompressed into the lane's own room.
      return fail(Code::OutOfMemory, ref.encoding == PLAIN
                                         ? "column '%s': failed to allocate %llu bytes for a slot lane"
                                         : "column '%s': failed to allocate %llu bytes for a "
                                           "compressed section",
                  column, static_cast<ull>(ref.encoded_bytes));
    }
    VINLO_RETURN_IF_ERROR(
        ref.codec == CODEC_ZSTD
            ? zstd_decode(ref.data, ref.stored_bytes, ref.encoded_bytes, scratch_.get())
            : lz4_decode(ref.data, ref.stored_bytes, ref.encoded_bytes, scratch_.get()));
    if (ref.encoding == PLAIN) {
      plain_ = scratch_.get();
      return Status::Ok();
    }
    src = scratch_.get();
    src_bytes = ref.encoded_bytes;
  }
  switch (ref.encoding) {
    case PLAIN:
      if (src_bytes < ref.plain_bytes) {
        return fail(Code::Malformed, "column '%s': PLAIN section holds %llu bytes but declares %llu",
                    column, static_cast<ull>(src_bytes), static_cast<ull>(ref.plain_bytes));
      }
      plain_ = src;
      return Status::Ok();
    case BITPACK:
      VINLO_RETURN_IF_ERROR(bitpack_check_codes(src, src_bytes, count, &packed_width_));
      packed_ = src;
      packed_bytes_ = src_bytes;
      return Status::Ok();
    case DELTA_BITPACK:
      if (!allocate_scratch(ref.plain_bytes, &decoded_).ok()) {
        return fail(Code::OutOfMemory, "column '%s': failed to allocate %llu bytes for a slot lane",
                    column, static_cast<ull>(ref.plain_bytes));
      }
      VINLO_RETURN_IF_ERROR(delta_bitpack_decode(src, src_bytes, count, 4, decoded_.get()));
      plain_ = decoded_.get();
      return Status::Ok();
    default:
      return unhandled_encoding(column, ref.encoding);
  }
}

const uint32_t* U32Lane::values(uint32_t first, uint32_t n, uint32_t* room) const {
  if (plain_ != nullptr) {
    // Plain words in the file may sit at any alignment.
    const uint8_t* at = plain_ + 4 * uint64_t{first};
    if (reinterpret_cast<uintptr_t>(at) % alignof(uint32_t) == 0) {
      return reinterpret_cast<const uint32_t*>(at);
    }
    std::memcpy(room, at, 4 * uint64_t{n});
    return room;
  }
  bitpack_unpack_codes(packed_, packed_bytes_, packed_width_, first, n, room);
  return room;
}

Status materialize(const SectionRef& ref, const char* column, std::vector<uint8_t>* out) {
  try {
    out->resize(ref.plain_bytes);
  } catch (const std::exception&) {
    return fail(Code::OutOfMemory, "column '%s': failed to allocate %llu bytes", column,
                static_cast<ull>(ref.plain_bytes));
  }
  if (ref.plain_bytes == 0) return Status::Ok();
  return decode_into(ref, column, 0, 0, out->data());
}

Status allocate_buffer(size_t size, size_t alignment, TolvekBuffer* out, size_t overwritten) {
  size_t n = size;
  if (alignment >= 2) {
    if (n > SIZE_MAX - (alignment - 1)) {
      return fail(Code::OutOfMemory, "failed to allocate %zu bytes", size);
    }
    n = (n + alignment - 1) & ~(alignment - 1);
  }
  if (n == 0) n = alignment == 0 ? 1 : alignment;
  void* p = tolvek_malloc(n);
  if (p == nullptr) return fail(Code::OutOfMemory, "failed to allocate %zu bytes", n);
  tolvek::advise_huge_pages(p, n);
  const size_t keep = std::min(overwritten, n);
  std::memset(static_cast<uint8_t*>(p) + keep, 0, n - keep);
  *out = tolvek_adopt(p);
  return Status::Ok();
}

Status allocate_scratch(uint64_t size, TolvekBuffer* out) {
  // From the vector allocator, which keeps large released blocks: a read
  // decompresses into scratch of the same sizes row group after row group.
  void* p = size > SIZE_MAX ? nullptr : tolvek_malloc(size == 0 ? 1 : size);
  if (p == nullptr) {
    return fail(Code::OutOfMemory, "failed to allocate %llu bytes", static_cast<ull>(size));
  }
  *out = tolvek_adopt(p);
  return Status::Ok();
}

Status parse_zone_map(const SectionRef& ref, const ChunkNode& node, ZoneMap* out) {
  const char* column = node.name.c_str();
  out->chunk_rows = 0;
  out->chunks.clear();
  if (!ref.found) return Status::Ok();
  if (ref.plain_bytes < sizeof(ZoneMapHeader)) {
    return fail(Code::Malformed, "column '%s': zone map is too small to hold its header", column);
  }
  // At least one row per chunk, so no zone map of this column can be larger.
  // A size that its stored bytes do not back (compressed or encoded) is
  // refused here, before it sizes the buffer below; any other size is
  // already in memory and meets the checks that follow.
  const uint64_t most = sizeof(ZoneMapHeader) + sizeof(ZoneMapEntry) * uint64_t{node.head.length};
  if (ref.plain_bytes > ref.stored_bytes && ref.plain_bytes > most) {
    return fail(Code::Malformed, "column '%s': zone map is %llu bytes but %u rows allow at most %llu",
                column, static_cast<ull>(ref.plain_bytes), node.head.length,
                static_cast<ull>(most));
  }
  TolvekBuffer bytes;
  VINLO_RETURN_IF_ERROR(allocate_scratch(ref.plain_bytes, &bytes));
  VINLO_RETURN_IF_ERROR(decode_into(ref, column, 0, 0, bytes.get()));

  ZoneMapHeader header;
  std::memcpy(&header, bytes.get(), sizeof header);
  if (header.chunk_rows == 0) {
    return fail(Code::Malformed, "column '%s': zone map declares zero rows per chunk", column);
  }
  const uint64_t required =
      (uint64_t{node.head.length} + header.chunk_rows - 1) / header.chunk_rows;
  if (header.chunk_count != required) {
    return fail(Code::Malformed,
                "column '%s': zone map declares %u chunks but %u rows at %u rows per chunk "
                "require %llu",
                column, header.chunk_count, node.head.length, header.chunk_rows,
                static_cast<ull>(required));
  }
  const uint64_t need = sizeof(ZoneMapHeader) + sizeof(ZoneMapEntry) * required;
  if (ref.plain_bytes != need) {
    return fail(Code::Malformed, "column '%s': zone map is %llu bytes but %u chunks require %llu",
                column, static_cast<ull>(ref.plain_bytes), header.chunk_count,
                static_cast<ull>(need));
  }

  out->chunk_rows = header.chunk_rows;
  out->chunks.resize(header.chunk_count);
  if (header.chunk_count > 0) {
    std::memcpy(out->chunks.data(), bytes.get() + sizeof(ZoneMapHeader),
                sizeof(ZoneMapEntry) * header.chunk_count);
  }
  for (uint32_t c = 0; c < header.chunk_count; ++c) {
    const ZoneMapEntry& e = out->chunks[c];
    const bool all_null = e.min_ordinal == INT64_MAX && e.max_ordinal == INT64_MIN;
    if (e.max_ordinal < e.min_ordinal && !all_null) {
      return fail(Code::Malformed,
                  "column '%s': zone map chunk %u spans ordinals [%lld, %lld], which is inverted "
                  "without being the all-null sentinel",
                  column, c, static_cast<long long>(e.min_ordinal),
                  static_cast<long long>(e.max_ordinal));
    }
  }
  return Status::Ok();
}

}  // namespace vinlo::chunk
