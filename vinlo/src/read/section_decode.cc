#include "vinlo/src/read/section_decode.h"

#include <cstdint>
#include <cstring>

#include "vinlo/src/common/bitpack.h"
#include "vinlo/src/common/checksum.h"
#include "vinlo/src/common/codecs.h"
#include "vinlo/src/read/chunk_node.h"
#include "vinlo/src/read/read_buffers.h"

namespace vinlo::chunk {

namespace {

using ull = unsigned long long;

}  // namespace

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

Status check_codec(const SectionRef& ref, const char* column) {
  if (ref.codec == CODEC_NONE || ref.codec == CODEC_ZSTD || ref.codec == CODEC_LZ4) {
    return Status::Ok();
  }
  return fail(Code::UnsupportedEncoding, "column '%s': unhandled codec %u", column,
              static_cast<unsigned>(ref.codec));
}

// A PLAIN payload must hold the plain bytes it declares: never copy more than
// it holds, whoever built the pair.
Status check_plain_holds(const char* column, uint64_t holds, uint64_t declares) {
  if (holds >= declares) return Status::Ok();
  return fail(Code::Malformed, "column '%s': PLAIN section holds %llu bytes but declares %llu",
              column, static_cast<ull>(holds), static_cast<ull>(declares));
}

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
      VINLO_RETURN_IF_ERROR(check_plain_holds(column, src_bytes, plain_bytes));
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
  VINLO_RETURN_IF_ERROR(check_codec(ref, column));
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

}  // namespace vinlo::chunk
