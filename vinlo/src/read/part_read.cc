#include "vinlo/src/read/part_read.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "vinlo/src/common/checksum.h"
#include "vinlo/src/common/codecs.h"
#include "vinlo/src/read/read_buffers.h"
#include "vinlo/src/read/section_decode.h"
#include "vinlo/src/read/section_stream.h"

namespace vinlo::chunk {

bool part_read_decodes_whole(const SectionRef& ref, uint64_t keep_bytes, WholeInto into,
                             ReadBeside beside) {
  if (keep_bytes >= ref.plain_bytes) return true;
  if (keep_bytes == 0 || ref.codec == CODEC_NONE) return false;
  const bool encoded = ref.encoding != PLAIN;
  if (ref.codec == CODEC_ZSTD && ref.zstd_window > kZstdStreamWindowMax) {
    return !(encoded && into == WholeInto::kColumn);
  }
  // What a whole decode holds against what the read keeps, in sums that
  // cannot wrap: one that would keeps the part.
  uint64_t held = 0;
  uint64_t kept = beside.kept;
  bool wraps = __builtin_add_overflow(beside.held, ref.encoded_bytes, &held);
  if (into == WholeInto::kColumn) {
    wraps |= __builtin_add_overflow(kept, keep_bytes, &kept);
    // A PLAIN payload's codec writes straight into the column; an encoded
    // one's scratch is held beside it.
    if (encoded) wraps |= __builtin_add_overflow(held, ref.plain_bytes, &held);
  }
  if (wraps) return false;
  // held <= factor * kept, without the product.
  return kept >= held / kWholeReadCostFactor + (held % kWholeReadCostFactor != 0);
}

uint64_t part_read_room(const SectionRef& ref, uint64_t keep_bytes, ReadBeside beside) {
  return part_read_decodes_whole(ref, keep_bytes, WholeInto::kColumn, beside)
             ? std::max(keep_bytes, ref.plain_bytes)
             : keep_bytes;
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
    Status holds = check_plain_holds(column, feed.size(), ref.plain_bytes);
    if (!holds.ok()) return feed.codec_failure_first(std::move(holds));
    feed.copy_to(dst, keep_bytes);
    return feed.end();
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
  return stream.end();
}

Status decode_part(const SectionRef& ref, const char* column, uint32_t expected_count,
                   size_t item_width, uint64_t keep_bytes, uint8_t* dst, ReadBeside beside) {
  if (part_read_decodes_whole(ref, keep_bytes, WholeInto::kColumn, beside)) {
    return decode_into(ref, column, expected_count, item_width, dst);
  }
  return decode_prefix(ref, column, expected_count, item_width, keep_bytes, dst);
}

Status decode_kept(const SectionRef& ref, const char* column, uint32_t expected_count,
                   size_t item_width, uint64_t keep_bytes, uint64_t size, TolvekBuffer* out) {
  const uint64_t room = part_read_room(ref, keep_bytes);
  VINLO_RETURN_IF_ERROR(allocate_section_buffer(ref, column, std::max(size, room), out, room));
  return decode_part(ref, column, expected_count, item_width, keep_bytes, out->get());
}

}  // namespace vinlo::chunk
