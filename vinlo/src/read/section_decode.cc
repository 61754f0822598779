#include "vinlo/src/read/section_decode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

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

namespace {

// The room a windowed feed decodes into: a few takes' worth, so that a take
// moves little and refills seldom.
constexpr uint64_t kWindowBytes = 4 * CodecFeed::kMaxTake;

}  // namespace

Status CodecFeed::open(const SectionRef& ref, const char* column, bool windowed) {
  at_ = 0;
  begin_ = end_ = 0;
  window_.reset();
  failed_ = Status::Ok();
  column_ = column;
  stored_ = ref.data;
  stored_bytes_ = ref.stored_bytes;
  if (ref.codec == CODEC_NONE) {
    whole_ = ref.data;
    size_ = ref.stored_bytes;
    return Status::Ok();
  }
  size_ = ref.encoded_bytes;
  if (windowed && ref.codec == CODEC_ZSTD) {
    window_ = std::make_unique_for_overwrite<uint8_t[]>(kWindowBytes);
    return zstd_.open(ref.data, ref.stored_bytes, ref.encoded_bytes);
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
  whole_ = scratch_.get();
  return Status::Ok();
}

// A frame whose window decoding in windows refuses: the payload is decoded
// whole, as decode_into decodes it, and the takes go on from there. False
// when that fails too, with its failure kept.
bool CodecFeed::decode_whole_after_all() {
  if (!allocate_scratch(size_, &scratch_).ok()) {
    failed_ = fail(Code::OutOfMemory, "column '%s': failed to allocate %llu bytes for a compressed section",
                   column_, static_cast<ull>(size_));
    return false;
  }
  failed_ = zstd_decode(stored_, stored_bytes_, size_, scratch_.get());
  if (!failed_.ok()) return false;
  whole_ = scratch_.get();
  window_.reset();
  begin_ = end_ = 0;
  return true;
}

void CodecFeed::refill(uint64_t n) {
  std::memmove(window_.get(), window_.get() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  while (end_ < n) {
    uint64_t got = 0;
    if (failed_.ok()) {
      Status st = zstd_.read(window_.get() + end_, kWindowBytes - end_, &got);
      if (!st.ok()) {
        if (zstd_.window_refused() && decode_whole_after_all()) return;
        if (failed_.ok()) failed_ = std::move(st);
      }
    }
    if (got == 0) {
      // What the codec failed to produce (or a take past the payload, which
      // the checks at opening rule out) reads as zero.
      std::memset(window_.get() + end_, 0, n - end_);
      end_ = n;
    } else {
      end_ += got;
    }
  }
}

const uint8_t* CodecFeed::take(uint64_t n, uint64_t* readable) {
  if (window_ && end_ - begin_ < n) refill(n);
  const uint64_t at = at_;
  at_ += n;
  if (window_) {
    const uint8_t* from = window_.get() + begin_;
    if (readable != nullptr) *readable = end_ - begin_;
    begin_ += n;
    return from;
  }
  // The checks made at opening keep every take inside the payload.
  if (readable != nullptr) *readable = size_ - at;
  return whole_ + at;
}

void CodecFeed::copy_to(uint8_t* dst, uint64_t n) {
  if (n == 0) return;
  uint64_t done = 0;
  if (window_) {
    done = std::min(n, end_ - begin_);
    std::memcpy(dst, window_.get() + begin_, done);
    begin_ += done;
    at_ += done;
  }
  while (done < n && window_) {
    uint64_t got = 0;
    if (failed_.ok()) {
      Status st = zstd_.read(dst + done, n - done, &got);
      if (!st.ok()) {
        if (zstd_.window_refused() && decode_whole_after_all()) break;
        if (failed_.ok()) failed_ = std::move(st);
      }
    }
    if (got == 0) {
      // As in refill: what the codec failed to produce reads as zero.
      std::memset(dst + done, 0, n - done);
      got = n - done;
    }
    done += got;
    at_ += got;
  }
  if (done < n) {
    std::memcpy(dst + done, whole_ + at_, n - done);
    at_ += n - done;
  }
}

Status CodecFeed::finish() {
  while (window_ && failed_.ok()) {
    uint64_t got = 0;
    Status st = zstd_.read(window_.get(), kWindowBytes, &got);
    if (!st.ok()) {
      if (zstd_.window_refused() && decode_whole_after_all()) break;
      if (failed_.ok()) failed_ = std::move(st);
    } else if (got == 0) {
      break;
    }
  }
  return failed_;
}

Status CodecFeed::settle(Status found) {
  if (found.ok()) return found;
  Status codec = finish();
  return codec.ok() ? found : codec;
}

Status SectionStream::open(const SectionRef& ref, const char* column, uint32_t count,
                           size_t width, bool windowed) {
  VINLO_RETURN_IF_ERROR(check_codec(ref, column));
  VINLO_RETURN_IF_ERROR(check_decoded_size(ref.encoding, ref.plain_bytes, column, count, width));
  if (ref.encoding != PLAIN && ref.encoding != BITPACK && ref.encoding != DELTA_BITPACK) {
    return unhandled_encoding(column, ref.encoding);
  }
  VINLO_RETURN_IF_ERROR(feed_.open(ref, column, windowed));
  encoding_ = ref.encoding;
  width_ = width;
  count_ = count;
  done_ = 0;
  most_ = UINT64_MAX;
  switch (ref.encoding) {
    case PLAIN:
      return feed_.settle(check_plain_holds(column, feed_.size(), ref.plain_bytes));
    case BITPACK:
      VINLO_RETURN_IF_ERROR(feed_.settle(
          bitpack_check_codes(feed_.take(sizeof(BitPackHeader)), feed_.size(), count, &bits_)));
      most_ = (uint64_t{1} << bits_) - 1;  // the check allows at most 32 bits
      return Status::Ok();
    default:  // DELTA_BITPACK
      VINLO_RETURN_IF_ERROR(feed_.settle(
          delta_bitpack_check(feed_.take(sizeof(DeltaHeader)), feed_.size(), count, width, &bits_)));
      if (count > 0) {
        previous_ = 0;  // little-endian: the low bytes hold a 4-byte item
        std::memcpy(&previous_, feed_.take(width), width);
        sums_ = std::make_unique_for_overwrite<uint8_t[]>(sizeof(uint64_t) * (kPiece + 1));
        if (bits_ == 0) most_ = previous_;
      }
      return Status::Ok();
  }
}

const uint8_t* SectionStream::next(uint32_t n, uint8_t* room) {
  const uint32_t first = done_;
  done_ += n;
  if (encoding_ == PLAIN) {
    // Plain values in the file may sit at any alignment.
    const uint8_t* at = feed_.take(uint64_t{n} * width_);
    const size_t align = std::min<size_t>(width_, 8);
    if (align < 2 || reinterpret_cast<uintptr_t>(at) % align == 0) return at;
    std::memcpy(room, at, uint64_t{n} * width_);
    return room;
  }
  uint64_t readable = 0;
  if (encoding_ == BITPACK) {
    // A piece starts a multiple of 8 values in, on a byte of its own.
    const uint8_t* body = feed_.take((uint64_t{n} * bits_ + 7) / 8, &readable);
    bitpack_unpack_body(body, readable, bits_, n, reinterpret_cast<uint32_t*>(room));
    return room;
  }
  // The piece is the value after those handed out, then its successors: as
  // many deltas as values, but for the last piece, whose last value has no
  // delta after it.
  const uint32_t deltas = static_cast<uint32_t>(std::min<uint64_t>(n, uint64_t{count_} - 1 - first));
  const uint8_t* body = bits_ == 0 ? nullptr : feed_.take((uint64_t{deltas} * bits_ + 7) / 8, &readable);
  std::memcpy(sums_.get(), &previous_, width_);
  delta_decode_piece(body, readable, bits_, width_, deltas, &previous_, sums_.get() + width_);
  return sums_.get();
}

Status decode_prefix(const SectionRef& ref, const char* column, uint32_t expected_count,
                     size_t item_width, uint64_t keep_bytes, uint8_t* dst) {
  if (keep_bytes >= ref.plain_bytes) {
    return decode_into(ref, column, expected_count, item_width, dst);
  }
  if (ref.checksum_pending) {
    // Stored as it reads: the part kept is copied and the whole hashed in
    // one pass, each byte read once. A mismatch discards the output.
    const uint64_t computed = copy_checksum_xxh3_64(dst, ref.data, keep_bytes, ref.stored_bytes);
    if (computed != ref.checksum) return checksum_mismatch(column, ref.kind, ref.checksum, computed);
    return Status::Ok();
  }
  if (ref.encoding == PLAIN) {
    VINLO_RETURN_IF_ERROR(check_codec(ref, column));
    CodecFeed feed;
    VINLO_RETURN_IF_ERROR(feed.open(ref, column, true));
    VINLO_RETURN_IF_ERROR(feed.settle(check_plain_holds(column, feed.size(), ref.plain_bytes)));
    feed.copy_to(dst, keep_bytes);
    return feed.finish();
  }
  SectionStream stream;
  VINLO_RETURN_IF_ERROR(stream.open(ref, column, expected_count, item_width, true));
  // Encoded values are 4 bytes (packed) or of the item width (delta-coded).
  const uint64_t width = ref.encoding == BITPACK ? 4 : item_width;
  const uint64_t keep = keep_bytes / width;
  alignas(8) uint8_t room[sizeof(uint64_t) * SectionStream::kPiece];
  for (uint64_t first = 0; first < keep; first += SectionStream::kPiece) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(SectionStream::kPiece, keep - first));
    std::memcpy(dst + first * width, stream.next(n, room), n * width);
  }
  return stream.finish();
}

bool decodes_whole(const SectionRef& ref, uint64_t keep_bytes) {
  if (keep_bytes >= ref.plain_bytes) return true;
  const uint64_t rest = ref.plain_bytes - keep_bytes;
  return ref.codec != CODEC_NONE && keep_bytes >= rest / 2 + rest % 2;
}

Status decode_kept(const SectionRef& ref, const char* column, uint32_t expected_count,
                   size_t item_width, uint64_t keep_bytes, uint64_t size, TolvekBuffer* out) {
  if (decodes_whole(ref, keep_bytes)) {
    VINLO_RETURN_IF_ERROR(
        allocate_section_buffer(ref, column, std::max(size, ref.plain_bytes), out, ref.plain_bytes));
    return decode_into(ref, column, expected_count, item_width, out->get());
  }
  VINLO_RETURN_IF_ERROR(allocate_section_buffer(ref, column, size, out, keep_bytes));
  return decode_prefix(ref, column, expected_count, item_width, keep_bytes, out->get());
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

Status allocate_section_buffer(const SectionRef& ref, const char* column, size_t size,
                               TolvekBuffer* out, size_t overwritten) {
  Status allocated = allocate_buffer(size, 8, out, overwritten);
  return allocated.ok() ? allocated : settle_checksum(ref, column, std::move(allocated));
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
