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

namespace {

// Sizes a file declares may sum past 2^64: such a sum stands for a cost no
// read can pay.
uint64_t add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// cost <= kWholeReadCostFactor * kept, without the product.
bool within_factor(uint64_t cost, uint64_t kept) {
  return kept >= cost / kWholeReadCostFactor + (cost % kWholeReadCostFactor != 0);
}

// The part alone, once: `*refused` tells whether decoding in windows was
// refused, and the failure returned is then that of the windows.
Status prefix_once(const SectionRef& ref, const char* column, uint32_t expected_count,
                   size_t item_width, uint64_t keep_bytes, uint8_t* dst, bool windows,
                   bool* refused) {
  if (ref.encoding == PLAIN) {
    VINLO_RETURN_IF_ERROR(check_codec(ref, column));
    CodecFeed feed;
    VINLO_RETURN_IF_ERROR(feed.open(ref, column, windows));
    Status holds = check_plain_holds(column, feed.size(), ref.plain_bytes);
    Status ended;
    if (holds.ok()) {
      feed.copy_to(dst, keep_bytes);
      ended = feed.end();
    } else {
      ended = feed.codec_failure_first(std::move(holds));
    }
    *refused = feed.refused_in_windows();
    return ended;
  }
  SectionStream stream;
  Status opened = stream.open(ref, column, expected_count, item_width, windows);
  if (!opened.ok()) {
    *refused = stream.refused_in_windows();
    return opened;
  }
  // Encoded values are 4 bytes (packed) or of the item width (delta-coded).
  const uint64_t width = ref.encoding == BITPACK ? 4 : item_width;
  const uint64_t keep = keep_bytes / width;
  alignas(8) uint8_t room[sizeof(uint64_t) * SectionStream::kPiece];
  for (uint64_t first = 0; first < keep; first += SectionStream::kPiece) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(SectionStream::kPiece, keep - first));
    std::memcpy(dst + first * width, stream.next(n, room), n * width);
  }
  Status ended = stream.end();
  *refused = stream.refused_in_windows();
  return ended;
}

}  // namespace

PartPlan plan_part_read(const SectionRef& ref, uint64_t keep_bytes, WholeInto into,
                        ReadBeside beside, bool windows) {
  const bool column = into == WholeInto::kColumn;
  const PartPlan whole{true, false, column ? std::max(keep_bytes, ref.plain_bytes) : 0};
  PartPlan part{false, false, column ? keep_bytes : 0};
  if (keep_bytes >= ref.plain_bytes) return whole;
  if (ref.codec == CODEC_NONE) return part;
  const bool encoded = ref.encoding != PLAIN;
  const bool zstd = ref.codec == CODEC_ZSTD;
  const uint64_t kept_here = column ? keep_bytes : 0;
  // What each way holds at its peak, beside `beside.held`; UINT64_MAX for a
  // way not taken. A zstd payload is decoded whole into scratch for a stream
  // and for an encoded section, whose part is unpacked from there; a plain
  // one's codec writes into the column instead.
  const bool windowable = windows && zstd && ref.zstd_window <= kZstdStreamWindowMax;
  const uint64_t in_windows =
      windowable ? add(add(kept_here, ref.zstd_decoder_bytes), CodecFeed::kWindowBytes) : UINT64_MAX;
  const uint64_t from_scratch =
      zstd && column && !encoded ? UINT64_MAX : add(ref.encoded_bytes, kept_here);
  const uint64_t whole_cost = !column ? ref.encoded_bytes
                              : encoded ? add(ref.plain_bytes, ref.encoded_bytes)
                                        : ref.plain_bytes;
  if (keep_bytes == 0) {
    // Only checked: in windows where they hold less than the payload.
    part.windows = windowable && in_windows < ref.encoded_bytes;
    return part;
  }
  if (!windows) return whole;
  part.windows = in_windows < from_scratch;
  const uint64_t part_cost = std::min(in_windows, from_scratch);
  if (part_cost == UINT64_MAX || (part.windows && whole_cost <= in_windows)) return whole;
  if (within_factor(whole_cost, keep_bytes) &&
      within_factor(add(beside.held, whole_cost), add(beside.kept, kept_here))) {
    return whole;
  }
  return part;
}

Status decode_prefix(const SectionRef& ref, const char* column, uint32_t expected_count,
                     size_t item_width, uint64_t keep_bytes, uint8_t* dst, bool windows,
                     bool* refused_in_windows) {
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
  bool refused = false;
  Status st = prefix_once(ref, column, expected_count, item_width, keep_bytes, dst, windows, &refused);
  if (!refused) return st;
  if (refused_in_windows != nullptr) {
    *refused_in_windows = true;
    return st;
  }
  return prefix_once(ref, column, expected_count, item_width, keep_bytes, dst, false, &refused);
}

Status decode_part(const SectionRef& ref, const PartPlan& plan, const char* column,
                   uint32_t expected_count, size_t item_width, uint64_t keep_bytes, uint8_t* dst,
                   bool* refused_in_windows) {
  if (plan.whole) return decode_into(ref, column, expected_count, item_width, dst);
  return decode_prefix(ref, column, expected_count, item_width, keep_bytes, dst, plan.windows,
                       refused_in_windows);
}

Status decode_kept(const SectionRef& ref, const char* column, uint32_t expected_count,
                   size_t item_width, uint64_t keep_bytes, uint64_t size, TolvekBuffer* out) {
  auto once = [&](bool windows, bool* refused) {
    const PartPlan plan = plan_part_read(ref, keep_bytes, WholeInto::kColumn, {}, windows);
    VINLO_RETURN_IF_ERROR(
        allocate_section_buffer(ref, column, std::max(size, plan.room), out, plan.room));
    return decode_part(ref, plan, column, expected_count, item_width, keep_bytes, out->get(),
                       refused);
  };
  bool refused = false;
  Status st = once(true, &refused);
  if (!refused) return st;
  // What the part read kept goes back to the system before the section is
  // read again: kept for reuse, it would stay beside the whole read's room.
  give_back_now(out);
  return once(false, &refused);
}

}  // namespace vinlo::chunk
