/*
 * Checks one entry of a column chunk's section list and, when every check passes, fills a
 * SectionRef that points into the caller's fetched bytes. ByteSource keeps its fetched ranges
 * sorted by offset so that a lookup can binary-search for the range holding a section.
 * SectionResolver borrows that source and the entry list, and a ChunkHead names the slices of the
 * list it reads. find, find_copy_verified and find_index each pick the single entry of a kind from
 * a slice and pass it to resolve. resolve checks, in a fixed order: reserved bytes, encoding
 * sizes, codec sizes, extent, availability, checksum, and last the codec's output bound.
 */
#include "vinlo/src/read/section_resolver.h"

#include <algorithm>

#include "vinlo/src/common/checksum.h"
#include "vinlo/src/common/codecs.h"
#include "vinlo/src/read/chunk_node.h"

namespace vinlo::chunk {

namespace {

using ull = unsigned long long;

// Hashed in place of a null pointer for a section of 0 stored bytes.
constexpr uint8_t kNoBytes[1] = {0};

}  // namespace

// Sorting lets find binary-search the ranges. Ranges with equal offsets keep no particular order
// among themselves.
ByteSource::ByteSource(std::vector<FetchedRange> fetched) : ranges(std::move(fetched)) {
  std::sort(ranges.begin(), ranges.end(),
            [](const FetchedRange& a, const FetchedRange& b) { return a.offset < b.offset; });
}

// Needs ranges sorted, which the constructor does. The walk back can visit every earlier range
// when none of them covers the request.
const uint8_t* ByteSource::find(uint64_t offset, uint64_t length) const {
  // Every range before `it` starts at or before `offset`; walk back to the
  // latest-starting one that covers the request.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), offset,
                             [](uint64_t o, const FetchedRange& r) { return o < r.offset; });
  while (it != ranges.begin()) {
    --it;
    const FetchedRange& r = *it;
    // Written to avoid overflow: the length test comes first, so the subtraction on the right
    // cannot wrap. Example: range {100, 50} and a request of 30 bytes at 120 gives 20 <= 20, which
    // covers [120, 150). At 121 it gives 21 > 20, so the search moves to an earlier range.
    if (r.length >= length && offset - r.offset <= r.length - length) {
      // The latest-starting range that covers the request decides the result, even when that range
      // holds no data.
      if (r.data == nullptr) return nullptr;
      return r.data + (offset - r.offset);
    }
  }
  // Reached with no ranges at all, and when no range covers the request. This holds for a request
  // of 0 bytes too.
  return nullptr;
}

// A null label becomes "" so that messages can still print it with %s.
SectionResolver::SectionResolver(const ByteSource& src, const std::vector<SectionEntry>& list,
                                 Extent data, Extent index, const char* extent_label,
                                 uint16_t file_version)
    : source(&src),
      entries(&list),
      data_extent(data),
      index_extent(index),
      label(extent_label ? extent_label : ""),
      version(file_version) {}

Status SectionResolver::check_slice(uint32_t first, uint32_t count, const char* prefix,
                                    const char* column) const {
  // Widened to 64 bits so the sum cannot wrap. Example: first 0xFFFFFFFF with count 2 gives end
  // 0x100000001, which is refused; in 32 bits it would wrap to 1 and pass.
  uint64_t end = static_cast<uint64_t>(first) + count;
  if (end > entries->size()) {
    return fail(Code::Malformed, "column '%s' references %ssections [%u, %llu) but only %zu exist",
                column, prefix, first, static_cast<ull>(end), entries->size());
  }
  return Status::Ok();
}

Status SectionResolver::check_data_slice(const ChunkHead& head, const char* column) const {
  return check_slice(head.data_first, head.data_count, "", column);
}

Status SectionResolver::check_kinds(const ChunkHead& head, const char* column) const {
  VINLO_RETURN_IF_ERROR(check_data_slice(head, column));
  for (uint32_t i = 0; i < head.data_count; ++i) {
    uint16_t kind = (*entries)[static_cast<size_t>(head.data_first) + i].kind;
    // Kinds at or above kFirstIndexKind are passed over here. The listed required kinds pass.
    // kStringSlots is Malformed, and any other required kind is UnsupportedSection.
    if (kind >= kFirstIndexKind) continue;
    switch (kind) {
      case kData:
      case kSelection:
      case kValidity:
      case kArena:
      case kSlotLane0:
      case kSlotLane1:
      case kSlotLane2:
      case kSlotLane3:
        continue;
      case kStringSlots:
        return fail(Code::Malformed,
                    "column '%s' carries the v1 kStringSlots section in a v%u file, which stores "
                    "slot lanes",
                    column, static_cast<unsigned>(version));
      default:
        return fail(Code::UnsupportedSection,
                    "column '%s' carries required section kind %u, which this build does not "
                    "implement; the column cannot be reconstructed without it",
                    column, static_cast<unsigned>(kind));
    }
  }
  return Status::Ok();
}

Status checksum_mismatch(const char* column, unsigned kind, uint64_t recorded, uint64_t computed) {
  return fail(Code::ChecksumMismatch,
              "column '%s': section kind %u fails its checksum (recorded %llu, computed %llu)",
              column, kind, static_cast<ull>(recorded), static_cast<ull>(computed));
}

Status checksum_failure_first(const SectionRef& ref, const char* column, Status later) {
  // checksum_pending is set only for a section of more than 0 stored bytes, so ref.data is
  // non-null whenever it is hashed here.
  if (ref.checksum_pending) {
    const uint64_t computed = checksum_xxh3_64(ref.data, ref.stored_bytes);
    if (computed != ref.checksum) return checksum_mismatch(column, ref.kind, ref.checksum, computed);
  }
  return later;
}

namespace {

// Resets `ref` first, so the caller sees "not found" when no entry matches. Only a successful
// resolve fills `ref`.
Status find_in_slice(const SectionResolver& resolver, const ChunkHead& head, const char* column,
                     SectionKind kind, bool defer_plain_checksum, SectionRef* ref) {
  *ref = SectionRef();
  VINLO_RETURN_IF_ERROR(resolver.check_data_slice(head, column));
  for (uint32_t i = 0; i < head.data_count; ++i) {
    const SectionEntry& entry = (*resolver.entries)[static_cast<size_t>(head.data_first) + i];
    if (entry.kind != kind) continue;
    // A second entry of the kind is refused before it is resolved. The error goes through
    // checksum_failure_first, so a deferred checksum failure of the first entry is reported ahead
    // of the duplicate.
    if (ref->found) {
      return checksum_failure_first(*ref, column,
                                    fail(Code::Malformed, "column '%s' has two sections of kind %u",
                                         column, static_cast<unsigned>(kind)));
    }
    VINLO_RETURN_IF_ERROR(resolver.resolve(entry, column, false, ref, defer_plain_checksum));
  }
  return Status::Ok();
}

}  // namespace

Status SectionResolver::find(const ChunkHead& head, const char* column, SectionKind kind,
                             SectionRef* ref) const {
  return find_in_slice(*this, head, column, kind, false, ref);
}

Status SectionResolver::find_copy_verified(const ChunkHead& head, const char* column,
                                           SectionKind kind, SectionRef* ref) const {
  return find_in_slice(*this, head, column, kind, true, ref);
}

// Never defers the checksum. Passing index = true makes resolve measure the entry against
// index_extent.
Status SectionResolver::find_index(const ChunkHead& head, const char* column, SectionKind kind,
                                   SectionRef* ref) const {
  *ref = SectionRef();
  VINLO_RETURN_IF_ERROR(check_slice(head.index_first, head.index_count, "index ", column));
  for (uint32_t i = 0; i < head.index_count; ++i) {
    const SectionEntry& entry = (*entries)[static_cast<size_t>(head.index_first) + i];
    // Every entry up to the first fault is checked, including entries after the match, because the
    // loop does not stop at a match.
    if (entry.kind < kFirstIndexKind) {
      return fail(Code::Malformed,
                  "column '%s': required section kind %u appears in the index slice, where an "
                  "unknown kind would be skipped",
                  column, static_cast<unsigned>(entry.kind));
    }
    if (entry.kind != kind) continue;
    if (ref->found) {
      return fail(Code::Malformed, "column '%s' has two index sections of kind %u", column,
                  static_cast<unsigned>(kind));
    }
    VINLO_RETURN_IF_ERROR(resolve(entry, column, true, ref));
  }
  return Status::Ok();
}

Status SectionResolver::resolve(const SectionEntry& entry, const char* column, bool index,
                                SectionRef* ref, bool defer_plain_checksum) const {
  // The checks below run in this order, so a section with several faults always reports the same
  // one.
  const unsigned kind = entry.kind;
  if (entry.reserved != 0) {
    return fail(Code::Malformed, "column '%s': section kind %u has reserved bytes %u, not 0",
                column, kind, static_cast<unsigned>(entry.reserved));
  }

  switch (entry.encoding) {
    case PLAIN:
      // PLAIN is an identity encoding, so the encoded and plain sizes must agree.
      if (entry.encoded_bytes != entry.plain_bytes) {
        return fail(Code::Malformed,
                    "column '%s': section kind %u is PLAIN but declares %llu encoded bytes and "
                    "%llu plain bytes",
                    column, kind, static_cast<ull>(entry.encoded_bytes),
                    static_cast<ull>(entry.plain_bytes));
      }
      break;
    case BITPACK:
    case DELTA_BITPACK:
      // These encodings only shrink their data, so the encoded size bounds the plain size from
      // above.
      if (entry.encoded_bytes > entry.plain_bytes) {
        return fail(Code::Malformed,
                    "column '%s': section kind %u declares %llu encoded bytes, more than its %llu "
                    "plain bytes",
                    column, kind, static_cast<ull>(entry.encoded_bytes),
                    static_cast<ull>(entry.plain_bytes));
      }
      break;
    case 3:
    case 4:
      return fail(Code::Malformed,
                  "column '%s': section kind %u uses v1 codec-as-encoding value %u in a v%u file",
                  column, kind, static_cast<unsigned>(entry.encoding),
                  static_cast<unsigned>(version));
    default:
      return fail(Code::UnsupportedEncoding,
                  "column '%s': section kind %u uses encoding %u, which this build does not "
                  "implement",
                  column, kind, static_cast<unsigned>(entry.encoding));
  }

  switch (entry.codec) {
    case CODEC_NONE:
      // With no codec, the stored bytes are the encoded bytes.
      if (entry.stored_bytes != entry.encoded_bytes) {
        return fail(Code::Malformed,
                    "column '%s': section kind %u has no codec but declares %llu stored bytes and "
                    "%llu encoded bytes",
                    column, kind, static_cast<ull>(entry.stored_bytes),
                    static_cast<ull>(entry.encoded_bytes));
      }
      break;
    case CODEC_ZSTD:
    case CODEC_LZ4:
      break;  // the codecs check their sizes when decoding
    default:
      return fail(Code::UnsupportedEncoding,
                  "column '%s': section kind %u uses codec %u, which this build does not "
                  "implement",
                  column, kind, static_cast<unsigned>(entry.codec));
  }

  // Example: extent {1000, 500} with an entry at 1400 of 100 bytes gives 1400 >= 1000, 100 <= 500
  // and 400 <= 400, so the entry is inside and ends at 1500.
  const Extent& e = index ? index_extent : data_extent;
  // Tested without wrap-around: the sums below are only printed.
  bool inside = entry.offset >= e.offset && entry.stored_bytes <= e.length &&
                entry.offset - e.offset <= e.length - entry.stored_bytes;
  if (!inside) {
    return fail(Code::Malformed,
                "column '%s': section kind %u spans [%llu, %llu) which is outside %s%s [%llu, "
                "%llu)",
                column, kind, static_cast<ull>(entry.offset),
                static_cast<ull>(entry.offset + entry.stored_bytes), label,
                index ? " (index)" : "", static_cast<ull>(e.offset),
                static_cast<ull>(e.offset + e.length));
  }

  const uint8_t* bytes = source->find(entry.offset, entry.stored_bytes);
  // A section of 0 stored bytes needs no fetched bytes.
  if (bytes == nullptr && entry.stored_bytes > 0) {
    return fail(Code::Malformed, "column '%s': section kind %u at [%llu, %llu) lies in no fetched range",
                column, kind, static_cast<ull>(entry.offset),
                static_cast<ull>(entry.offset + entry.stored_bytes));
  }

  // The checksum is the last check of a section without a codec, so leaving
  // it to the copy changes no error's order.
  const bool defer = defer_plain_checksum && entry.codec == CODEC_NONE &&
                     entry.encoding == PLAIN && entry.stored_bytes > 0;
  if (!defer) {
    // Hashed in place of a null pointer when the section has no bytes.
    uint64_t computed = checksum_xxh3_64(bytes ? bytes : kNoBytes, entry.stored_bytes);
    if (computed != entry.checksum) return checksum_mismatch(column, kind, entry.checksum, computed);
  }

  // Sizes are otherwise checked only against the chunk's declared shape; a
  // few compressed bytes must not make the reader allocate gigabytes.
  ZstdWindows windows;
  // Runs after the checksum, so damaged bytes fail as a checksum mismatch before the codec
  // inspects them. Skipped when the checksum is deferred.
  if (entry.codec != CODEC_NONE) {
    VINLO_RETURN_IF_ERROR(check_codec_output_bound(entry.codec, bytes, entry.stored_bytes,
                                                   entry.encoded_bytes, &windows));
  }

  ref->found = true;
  // data stays null for a section of 0 stored bytes, as SectionRef documents.
  ref->data = entry.stored_bytes > 0 ? bytes : nullptr;
  ref->stored_bytes = entry.stored_bytes;
  ref->encoded_bytes = entry.encoded_bytes;
  ref->plain_bytes = entry.plain_bytes;
  ref->encoding = static_cast<Encoding>(entry.encoding);
  ref->codec = static_cast<SectionCodec>(entry.codec);
  // Both zstd fields stay 0 unless the codec check ran and set them.
  ref->zstd_window = windows.largest;
  ref->zstd_decoder_bytes = windows.decoder_bytes;
  // Tells checksum_failure_first and the copying pass that the hash is still owed.
  ref->checksum_pending = defer;
  ref->kind = entry.kind;
  ref->checksum = entry.checksum;
  return Status::Ok();
}

}  // namespace vinlo::chunk
