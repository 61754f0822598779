/*
 * Turns a column chunk's zone-map section into a ZoneMap. The output is reset first and an absent
 * section returns it empty. For a present section, the declared plain size is bounded by the
 * column's row count before it sizes a scratch buffer. The section is then decoded, and the
 * header's rows per chunk, chunk count and exact byte size are checked against the column length.
 * Only after that are the entries copied out and each one's ordinal range checked.
 */
#include "vinlo/src/read/zone_map_parse.h"

#include <cstdint>
#include <cstring>

#include "vinlo/src/read/read_buffers.h"
#include "vinlo/src/read/section_decode.h"

namespace vinlo::chunk {

namespace {
using ull = unsigned long long;
}  // namespace

Status parse_zone_map(const SectionRef& ref, const ChunkNode& node, ZoneMap* out) {
  const char* column = node.name.c_str();
  // Reset before any check, so an absent section gives a map with no chunks and zero rows per
  // chunk.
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
  // Only a section whose plain size exceeds its stored size is bounded here. For example, a 10-row
  // column allows at most the header plus 10 entries. A larger claimed size is refused before
  // allocate_scratch would reserve it.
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
  // Zero rows per chunk is refused here, before it is used as the divisor below.
  if (header.chunk_rows == 0) {
    return fail(Code::Malformed, "column '%s': zone map declares zero rows per chunk", column);
  }
  // This is a ceiling division done in 64 bits, so length plus chunk_rows cannot wrap. For
  // example, 10 rows at 4 per chunk need 3 chunks, and 0 rows need 0 chunks.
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
  // The size must match exactly, so neither trailing bytes nor a short entry array pass.
  if (ref.plain_bytes != need) {
    return fail(Code::Malformed, "column '%s': zone map is %llu bytes but %u chunks require %llu",
                column, static_cast<ull>(ref.plain_bytes), header.chunk_count,
                static_cast<ull>(need));
  }

  out->chunk_rows = header.chunk_rows;
  out->chunks.resize(header.chunk_count);
  // The copy is skipped for zero chunks, where the vector has no storage to write into.
  if (header.chunk_count > 0) {
    std::memcpy(out->chunks.data(), bytes.get() + sizeof(ZoneMapHeader),
                sizeof(ZoneMapEntry) * header.chunk_count);
  }
  for (uint32_t c = 0; c < header.chunk_count; ++c) {
    const ZoneMapEntry& e = out->chunks[c];
    // An all-null chunk is stored as min INT64_MAX and max INT64_MIN. That is the only inverted
    // range accepted.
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
