/*
 * Parses a version-2 file footer in a fixed order. The order is header, writer tag, row-group
 * directory, schema trees, cluster spec, then the per-row-group statistics area. One Cursor
 * advances through the bytes, and each declared length or count is compared with
 * cursor.remaining() before it is read or used to size a list. Directory entries are checked one
 * by one against a running row total and the footer's offset. parse_statistics_blob decodes a
 * statistics record with an optional KMV sketch, for both the file footer and row-group footers.
 * merge_sketches later unions one node's per-row-group hashes into a file sketch.
 */
#include "vinlo/src/v2/file_footer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vinlo::v2 {
namespace {

using ull = unsigned long long;
using footer::Cursor;

// Copies sizeof(T) bytes and advances without any bound check, so callers test cursor.remaining()
// first. Using memcpy means the footer bytes need no alignment.
template <typename T>
void take(Cursor& cursor, T* out) {
  std::memcpy(out, cursor.pos, sizeof(T));
  cursor.pos += sizeof(T);
}

// offset + bytes for a message, pinned at the top of the range instead of
// wrapping.
ull saturated_end(uint64_t offset, uint64_t bytes) {
  // This only shapes error messages. For example, offset UINT64_MAX-10 plus 20 bytes reports
  // UINT64_MAX instead of a wrapped 9.
  return bytes > UINT64_MAX - offset ? ull(UINT64_MAX) : ull(offset + bytes);
}

// rows_before is the sum of the earlier entries' row counts. Together the checks place the data
// region between the file head and the file footer, and the row-group footer after that region and
// before the file footer.
Status check_row_group_entry(const RowGroupEntry& e, uint32_t i, uint64_t rows_before,
                             uint64_t footer_offset) {
  if (e.reserved != 0) {
    return fail_read(Code::Malformed, "row group %u: reserved bytes are %u, not 0", i, e.reserved);
  }
  // Row groups must be contiguous. For example, with groups of 100 and 50 rows, the second must
  // start at 100 and a third at 150.
  if (e.first_row != rows_before) {
    return fail_read(Code::Malformed,
                     "row group %u declares first_row %llu but the row groups before it hold %llu "
                     "rows",
                     i, ull(e.first_row), ull(rows_before));
  }
  // A batch carries 32-bit row counts; a larger row group would come back
  // narrowed.
  if (e.row_count > UINT32_MAX) {
    return fail_read(Code::Malformed, "row group %u declares %llu rows, beyond a vector's 32-bit length",
                     i, ull(e.row_count));
  }
  if (e.data_offset < kFileHeadBytes) {
    return fail_read(Code::Malformed, "row group %u: data region starts at %llu, inside the %zu-byte head",
                     i, ull(e.data_offset), static_cast<std::size_t>(kFileHeadBytes));
  }
  // The comparison is written as a subtraction after bounding data_offset, so offset plus bytes is
  // never formed where it could wrap.
  if (e.data_offset > footer_offset || e.data_bytes > footer_offset - e.data_offset) {
    return fail_read(Code::Malformed,
                     "row group %u: data region spans [%llu, %llu) which runs past the file footer "
                     "at %llu",
                     i, ull(e.data_offset), saturated_end(e.data_offset, e.data_bytes),
                     ull(footer_offset));
  }
  const uint64_t data_end = e.data_offset + e.data_bytes;  // below the footer offset: no wrap
  if (e.footer_bytes == 0) {
    return fail_read(Code::Malformed,
                     "row group %u declares a zero-byte footer, which cannot hold even its header", i);
  }
  // A footer starting exactly at data_end is accepted. Only a start inside the data region is
  // refused.
  if (e.footer_offset < data_end) {
    return fail_read(Code::Malformed,
                     "row group %u: its footer at %llu overlaps its own data region, which ends at "
                     "%llu",
                     i, ull(e.footer_offset), ull(data_end));
  }
  // The same wrap-free form as the data region check.
  if (e.footer_offset > footer_offset || e.footer_bytes > footer_offset - e.footer_offset) {
    return fail_read(Code::Malformed,
                     "row group %u: its footer spans [%llu, %llu) which runs past the file footer at "
                     "%llu",
                     i, ull(e.footer_offset), saturated_end(e.footer_offset, e.footer_bytes),
                     ull(footer_offset));
  }
  return Status::Ok();
}

// The statistics area: per row group, per node, a length and that many
// bytes. Lists grow entry by entry, so what is allocated stays in proportion
// to the bytes actually present.
Status parse_statistics_area(Cursor& cursor, uint32_t row_groups, uint32_t nodes,
                             ParsedFileFooter* out) {
  // Cleared so statistics lists from an earlier parse into the same `out` do not remain.
  out->statistics.clear();
  out->statistics.reserve(row_groups);
  for (uint32_t r = 0; r < row_groups; ++r) {
    std::vector<ParsedStatistics>& list = out->statistics.emplace_back();
    for (uint32_t n = 0; n < nodes; ++n) {
      if (cursor.remaining() < sizeof(uint32_t)) {
        return fail_read(Code::Truncated, "file footer ends inside row group %u's statistics", r);
      }
      uint32_t bytes = 0;
      take(cursor, &bytes);
      ParsedStatistics& entry = list.emplace_back();
      // An empty blob leaves the default entry with present 0 and nothing to parse.
      if (bytes == 0) continue;
      if (bytes > cursor.remaining()) {
        return fail_read(Code::Truncated,
                         "row group %u column %u declares %u statistics bytes but only %zu remain "
                         "in the file footer",
                         r, n, bytes, cursor.remaining());
      }
      // snprintf truncates the label to kShortTextBytes rather than overrunning it.
      char label[kShortTextBytes];
      std::snprintf(label, sizeof label, "row group %u column %u", r, n);
      // The blob is given exactly its declared length. The cursor then advances by that length
      // whatever the blob used, so unread trailing bytes are skipped.
      VINLO_RETURN_IF_ERROR(parse_statistics_blob(cursor.pos, bytes, label, &entry.statistics,
                                                  &entry.has_sketch, &entry.k, &entry.hashes));
      entry.present = 1;
      cursor.pos += bytes;
    }
  }
  return Status::Ok();
}

}  // namespace

// Copies at most one ColumnStatistics record. A shorter blob fills only a prefix, and the rest
// keeps what the caller set, which is why callers zero it first. The sketch flag is read from
// those copied bytes.
Status parse_statistics_blob(const uint8_t* blob, uint32_t length, const char* label,
                             ColumnStatistics* statistics, uint8_t* has_sketch, uint32_t* k,
                             std::vector<uint64_t>* hashes) {
  std::memcpy(statistics, blob, std::min<std::size_t>(length, sizeof(ColumnStatistics)));
  if ((statistics->flags & STAT_V2_SKETCH) == 0) return Status::Ok();
  if (length < kSketchBlobHeaderBytes) {
    return fail_read(Code::Truncated,
                     "%s declares a KMV sketch but its %u statistics bytes cannot hold the sketch "
                     "header",
                     label, length);
  }
  uint32_t capacity = 0;
  uint32_t count = 0;
  std::memcpy(&capacity, blob + sizeof(ColumnStatistics), sizeof capacity);
  std::memcpy(&count, blob + sizeof(ColumnStatistics) + sizeof capacity, sizeof count);
  // count is at most 2^32-1, so 8*count stays below 2^35. For example, 3 hashes need 64+24 = 88
  // bytes.
  const uint64_t needed = kSketchBlobHeaderBytes + uint64_t{8} * count;  // below 2^36: no wrap
  if (length < needed) {
    return fail_read(Code::Truncated,
                     "%s declares a %u-hash KMV sketch needing %llu statistics bytes but only %u "
                     "were written",
                     label, count, ull(needed), length);
  }
  *has_sketch = 1;
  *k = capacity;
  hashes->resize(count);
  if (count > 0) {
    std::memcpy(hashes->data(), blob + kSketchBlobHeaderBytes, uint64_t{8} * count);
  }
  return Status::Ok();
}

Status parse_file_footer(const uint8_t* footer, std::size_t length, uint64_t footer_offset,
                         ParsedFileFooter* out) {
  if (length < sizeof(FileFooterHeader)) {
    // Checked before the header is taken, since take has no bound of its own.
    return Status(Code::Truncated, "file footer is too small to hold its header");
  }
  Cursor cursor{footer, footer + length};
  take(cursor, &out->header);
  const FileFooterHeader& h = out->header;
  if (h.magic != kFooterMagic) {
    return fail_read(Code::Malformed,
                     "file footer magic is 0x%08X, not 0x%08X. This is almost certainly a .vinlo "
                     "file written before row groups were packed into files, when one file WAS one "
                     "row group; v1 was draft and its layout changed. Regenerate the file with the "
                     "current writer.",
                     h.magic, kFooterMagic);
  }
  if (h.layout_version != kLayoutVersion) {
    return fail_read(Code::UnsupportedVersion,
                     "file footer declares layout version %u; the v2 reader implements %u",
                     unsigned{h.layout_version}, unsigned{kLayoutVersion});
  }
  if (h.reserved != 0) {
    return fail_read(Code::Malformed, "file footer header reserved bytes are %u, not 0",
                     unsigned{h.reserved});
  }
  // The tag length is bounded by what remains before it is copied into a string.
  if (h.writer_tag_bytes > cursor.remaining()) {
    return fail_read(Code::Truncated,
                     "file writer tag claims %u bytes but only %zu remain in the file footer",
                     h.writer_tag_bytes, cursor.remaining());
  }
  out->writer_tag.assign(reinterpret_cast<const char*>(cursor.pos), h.writer_tag_bytes);
  cursor.pos += h.writer_tag_bytes;

  const uint32_t R = h.row_group_count;
  if (R == 0) {
    return Status(Code::Malformed,
                  "file declares 0 row groups; a .vinlo file with no row groups describes no data");
  }
  // Multiplied in 64 bits so a large count cannot wrap. This check comes before resize, so the
  // directory's allocation never exceeds the footer bytes actually present.
  if (uint64_t{R} * sizeof(RowGroupEntry) > cursor.remaining()) {
    return fail_read(Code::Malformed,
                     "file claims %u row groups, which cannot fit in its remaining %zu footer bytes",
                     R, cursor.remaining());
  }
  out->row_groups.resize(R);
  // Every row count is below 2^32 once checked, so R of them cannot wrap.
  uint64_t rows = 0;
  // Each entry is checked against the rows of the entries before it, and only then added to the
  // total.
  for (uint32_t i = 0; i < R; ++i) {
    RowGroupEntry& entry = out->row_groups[i];
    take(cursor, &entry);
    VINLO_RETURN_IF_ERROR(check_row_group_entry(entry, i, rows, footer_offset));
    rows += entry.row_count;
  }
  // The header total must equal the sum of the directory, so both describe the same rows.
  if (h.row_count != rows) {
    return fail_read(Code::Malformed, "file declares %llu rows but its row groups hold %llu",
                     ull(h.row_count), ull(rows));
  }

  // Each top-level column needs at least one SchemaEntry of bytes, so an impossible count fails
  // before assign allocates that many trees.
  if (uint64_t{h.column_count} * sizeof(SchemaEntry) > cursor.remaining()) {
    return fail_read(Code::Malformed,
                     "file claims %u columns, which cannot fit in its remaining %zu footer bytes",
                     h.column_count, cursor.remaining());
  }
  out->schema.assign(h.column_count, footer::ParsedSchema{});
  // Counts every schema node, including nested children, in pre-order. This is the number of
  // statistics entries expected per row group.
  uint64_t nodes = 0;
  for (footer::ParsedSchema& entry : out->schema) {
    VINLO_RETURN_IF_ERROR(footer::parse_schema(cursor, &entry, 0));
    nodes += footer::count_schema_nodes(entry);
  }
  // The cluster spec follows the schema and is checked against the top-level column count.
  VINLO_RETURN_IF_ERROR(footer::parse_cluster_spec(cursor, h.column_count, &out->cluster_keys));
  // Every node took at least 20 footer bytes, so the count fits in 32 bits.
  return parse_statistics_area(cursor, R, static_cast<uint32_t>(nodes), out);
}

// k comes from the first row group, and every row group must then hold a present sketch with that
// same k. Otherwise an empty sketch is returned. The union is sorted, deduplicated and cut to its
// k smallest hashes. For example, k=2 with {5,9} and {3,9} gives {3,5,9}, which is cut to {3,5}.
ColumnSketch merge_sketches(const ParsedFileFooter& parsed, uint32_t node) {
  ColumnSketch sketch;
  // Guards statistics that were not fully parsed and an out-of-range node number.
  if (parsed.statistics.empty() || node >= parsed.statistics[0].size()) return sketch;
  const uint32_t k = parsed.statistics[0][node].k;
  if (k == 0) return sketch;
  std::vector<uint64_t> all;
  for (const std::vector<ParsedStatistics>& row_group : parsed.statistics) {
    const ParsedStatistics& s = row_group[node];
    if (!s.present || !s.has_sketch || s.k != k) return sketch;
    all.insert(all.end(), s.hashes.begin(), s.hashes.end());
  }
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  // Sorting is ascending, so the cut keeps the k minimum hashes.
  if (all.size() > k) all.resize(k);
  sketch.hash_family = V2_ROW_GROUP;
  sketch.k = k;
  sketch.hashes = std::move(all);
  return sketch;
}

}  // namespace vinlo::v2
