/*
 * Parses a version-3 footer into a ReaderState for later chunk reads and a FileMetadata for
 * callers, rejecting any footer whose records disagree with each other or with the file's size.
 * parse_footer reads the fixed header, writer tag, row-group table, schema and cluster spec, then
 * one summary per column node through the recursive parse_summary, which numbers nodes in
 * pre-order. validate_layout checks those summaries' extents, and parse_statistics then reads
 * blobs in that same node order. The footer must be consumed exactly. `state` is reset at entry
 * and may be left partly filled on failure, while `metadata` is written only on success.
 */
#include "vinlo/src/read/v3_footer.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <utility>

#include "vinlo/src/read/footer_parse.h"

namespace vinlo::v3 {
namespace {

using footer::Cursor;
using footer::ParsedSchema;

// The cast matches the `%llu` format arguments, since uint64_t need not be unsigned long long on
// every platform.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// Copies a record from the cursor, which the caller has checked holds it.
template <typename T>
void take(Cursor& cursor, T* out) {
  // memcpy rather than a pointer cast, because footer bytes carry no alignment guarantee for T.
  std::memcpy(out, cursor.pos, sizeof(T));
  cursor.pos += sizeof(T);
}

// [offset, offset + length) lies inside [begin, end), tested so that no sum
// can wrap.
bool inside(uint64_t offset, uint64_t length, uint64_t begin, uint64_t end) {
  // The check `length <= end` comes first, so `end - length` cannot underflow. For example, offset
  // 10, length 5 and range [0, 16) pass because 10 <= 11. An offset near 2^64 fails without ever
  // computing offset + length.
  return offset >= begin && length <= end && offset <= end - length;
}

// Appends the node for `entry` and then its children's nodes, so indexes follow pre-order.
// `expected` is the block count every node must declare, and `*node_index` receives this node's
// index only on success.
Status parse_summary(Cursor& cursor, const ParsedSchema& entry, ReaderState* state,
                     uint32_t expected, int depth, uint32_t* node_index) {
  // The depth bound stops a deeply nested schema from exhausting the stack through this recursion.
  if (depth > static_cast<int>(kMaxNestingDepth)) {
    return fail_read(Code::Malformed, "column nesting exceeds %u levels; refusing to recurse further",
                   kMaxNestingDepth);
  }
  // Children append to `nodes`, so the node is always reached by index.
  const uint32_t index = static_cast<uint32_t>(state->nodes.size());
  state->nodes.emplace_back();
  {
    Node& node = state->nodes[index];
    node.name = entry.name;
    node.field_id = entry.header.field_id;
    node.type = entry.header.type;
    node.has_logical = entry.header.has_logical;
    node.logical = entry.logical;
    node.label = "column '" + entry.name + "''s extent";
    // This pointer is only used inside this block, before any child is appended to `nodes`.
    const char* name = node.name.c_str();

    if (cursor.remaining() < sizeof(ColumnSummary)) {
      return fail_read(Code::Truncated, "footer ends inside column '%s''s summary", name);
    }
    take(cursor, &node.summary);
    const ColumnSummary& s = node.summary;
    if (s.reserved != 0) {
      return fail_read(Code::Malformed, "column '%s' summary reserved bytes are %u, not 0", name,
                     s.reserved);
    }
    if (s.directory_bytes == 0) {
      return fail_read(Code::Malformed, "column '%s' declares a zero-byte directory block", name);
    }
    // The expected count is ceil(R / B). For example, 10 row groups at 4 per block give 3 blocks.
    if (s.block_count != expected) {
      return fail_read(Code::Malformed,
                     "column '%s' declares %u blocks but %u row groups at %u per block make %u",
                     name, s.block_count, state->header.row_group_count,
                     state->header.block_row_groups, expected);
    }
    if (s.child_count != entry.header.child_count) {
      return fail_read(Code::Malformed,
                     "column '%s' summary declares %u children but its schema entry %u",
                     name, s.child_count, entry.header.child_count);
    }
    // This count is checked against the bytes left before resize, so a huge claimed count cannot
    // trigger a huge allocation.
    if (uint64_t{expected} * sizeof(BlockExtent) > cursor.remaining()) {
      return fail_read(Code::Malformed,
                     "column '%s' claims %u block extents, which cannot fit in the remaining %zu "
                     "footer bytes",
                     name, expected, cursor.remaining());
    }
    node.blocks.resize(expected);
    for (BlockExtent& block : node.blocks) {
      if (cursor.remaining() < sizeof(BlockExtent)) {
        return fail_read(Code::Truncated, "footer ends inside column '%s''s block extents", name);
      }
      take(cursor, &block);
    }

    if (cursor.remaining() < sizeof(SketchHeader)) {
      return fail_read(Code::Truncated, "footer ends inside column '%s''s sketch", name);
    }
    SketchHeader sketch;
    take(cursor, &sketch);
    if (sketch.reserved != 0) {
      return fail_read(Code::Malformed, "column '%s' sketch reserved byte is %u, not 0", name,
                     unsigned{sketch.reserved});
    }
    // A hash count of zero means the column has no sketch, so the family must be NO_SKETCH and k
    // must be 0.
    if (sketch.hash_count == 0) {
      if (sketch.hash_family != NO_SKETCH || sketch.k != 0) {
        return fail_read(Code::Malformed,
                       "column '%s' has no sketch hashes but declares family %u and k %u",
                       name, unsigned{sketch.hash_family}, unsigned{sketch.k});
      }
    } else {
      if (sketch.hash_family != VECTOR_HASH) {
        return fail_read(Code::Malformed,
                       "column '%s' sketch declares hash family %u; a v3 file's sketches are "
                       "family %u (tolvek Vector.hash)",
                       name, unsigned{sketch.hash_family}, unsigned{VECTOR_HASH});
      }
      if (sketch.hash_count > sketch.k) {
        return fail_read(Code::Malformed, "column '%s' sketch holds %u hashes at k %u", name,
                       sketch.hash_count, unsigned{sketch.k});
      }
      // The hash bytes are checked to fit before the vector is sized and filled by memcpy.
      if (uint64_t{sketch.hash_count} * sizeof(uint64_t) > cursor.remaining()) {
        return fail_read(Code::Truncated,
                       "column '%s' sketch claims %u hashes, which cannot fit in the remaining %zu "
                       "footer bytes",
                       name, sketch.hash_count, cursor.remaining());
      }
      node.sketch.hash_family = sketch.hash_family;
      node.sketch.k = sketch.k;
      node.sketch.hashes.resize(sketch.hash_count);
      std::memcpy(node.sketch.hashes.data(), cursor.pos, sketch.hash_count * sizeof(uint64_t));
      cursor.pos += sketch.hash_count * sizeof(uint64_t);
      // Strict ascent also rejects duplicate hashes. For example, [3, 3] fails at i = 1.
      for (uint32_t i = 1; i < sketch.hash_count; ++i) {
        if (node.sketch.hashes[i] <= node.sketch.hashes[i - 1]) {
          return fail_read(Code::Malformed,
                         "column '%s' sketch hashes are not strictly ascending at %u",
                         name, i);
        }
      }
    }
  }

  // Children are read after the parent's summary, matching the footer's pre-order. The parent is
  // reached again by index because these calls may reallocate `nodes`.
  for (const ParsedSchema& child : entry.children) {
    uint32_t child_index = 0;
    VINLO_RETURN_IF_ERROR(parse_summary(cursor, child, state, expected, depth + 1, &child_index));
    state->nodes[index].children.push_back(child_index);
  }
  *node_index = index;
  return Status::Ok();
}

// Places every node's directory block, data extent and block extents in the
// data region in pre-order without overlap, and every index extent after all
// of them.
Status validate_layout(const ReaderState& state) {
  // P is the end of the previous node's run, and each node's directory must start at or after it.
  // For example, if the previous node's data ends at byte 124, this node's directory_offset must
  // be at least 124.
  const uint64_t F = state.footer_offset;
  uint64_t P = kFileHeadBytes;
  for (const Node& node : state.nodes) {
    const ColumnSummary& s = node.summary;
    const char* name = node.name.c_str();
    if (!inside(s.directory_offset, s.directory_bytes, kFileHeadBytes, F)) {
      return fail_read(Code::Malformed,
                     "column '%s' directory block [%llu, +%u) is outside the data region [%llu, "
                     "%llu)",
                     name, ull(s.directory_offset), s.directory_bytes, ull(kFileHeadBytes), ull(F));
    }
    if (s.directory_offset < P) {
      return fail_read(Code::Malformed,
                     "column '%s' directory block at %llu overlaps the previous column's run, "
                     "which ends at %llu",
                     name, ull(s.directory_offset), ull(P));
    }
    const uint64_t directory_end = s.directory_offset + s.directory_bytes;
    // A node's data extent must start at or after the end of its own directory block.
    if (!inside(s.data_offset, s.data_bytes, kFileHeadBytes, F) || s.data_offset < directory_end) {
      return fail_read(Code::Malformed,
                     "column '%s' data extent [%llu, +%llu) is not inside the data region after "
                     "its own directory block",
                     name, ull(s.data_offset), ull(s.data_bytes));
    }
    const uint64_t data_end = s.data_offset + s.data_bytes;
    // Q is the end of the previous non-empty block, so blocks must ascend without overlapping,
    // though gaps between them are allowed.
    uint64_t Q = s.data_offset;
    for (std::size_t b = 0; b < node.blocks.size(); ++b) {
      const BlockExtent& block = node.blocks[b];
      // An empty block must declare offset 0. It is skipped without moving Q.
      if (block.length == 0) {
        if (block.offset != 0) {
          return fail_read(Code::Malformed, "column '%s' block %zu is empty but declares offset %llu",
                         name, b, ull(block.offset));
        }
        continue;
      }
      if (!inside(block.offset, block.length, s.data_offset, data_end) || block.offset < Q) {
        return fail_read(Code::Malformed,
                       "column '%s' block %zu [%llu, +%llu) is outside its data extent or overlaps "
                       "the block before it",
                       name, b, ull(block.offset), ull(block.length));
      }
      Q = block.offset + block.length;
    }
    // The data extent starts at or after directory_end, so this maximum is the end of the data
    // extent.
    P = std::max(directory_end, data_end);
  }

  // Index extents form a second pass, in pre-order, after the last data run. Each must start at or
  // after the previous one ends and stay below the footer.
  for (const Node& node : state.nodes) {
    const ColumnSummary& s = node.summary;
    // A node with no index bytes must also declare offset 0, and it does not move P.
    if (s.index_bytes == 0) {
      if (s.index_offset != 0) {
        return fail_read(Code::Malformed,
                       "column '%s' has no index sections but declares index offset %llu",
                       node.name.c_str(), ull(s.index_offset));
      }
      continue;
    }
    if (!inside(s.index_offset, s.index_bytes, P, F)) {
      return fail_read(Code::Malformed,
                     "column '%s' index extent [%llu, +%llu) is outside the index region or "
                     "overlaps the column before it",
                     node.name.c_str(), ull(s.index_offset), ull(s.index_bytes));
    }
    P = s.index_offset + s.index_bytes;
  }
  return Status::Ok();
}

// The statistics blobs, node by node in pre-order and row group by row group.
Status parse_statistics(Cursor& cursor, ReaderState* state) {
  // Each node has exactly R blobs, one per row group.
  const uint32_t R = state->header.row_group_count;
  for (Node& node : state->nodes) {
    const char* name = node.name.c_str();
    // Every entry starts as absent and stays so unless its blob has bytes.
    node.statistics.assign(R, RowGroupColumnStatistics{});
    for (uint32_t r = 0; r < R; ++r) {
      if (cursor.remaining() < sizeof(StatisticsBlob)) {
        return fail_read(Code::Truncated, "footer ends inside column '%s''s statistics", name);
      }
      StatisticsBlob blob;
      take(cursor, &blob);
      RowGroupColumnStatistics& entry = node.statistics[r];
      const uint32_t bytes = blob.statistics_bytes;
      if (bytes == 0) continue;
      if (bytes > cursor.remaining()) {
        return fail_read(Code::Truncated,
                       "column '%s' row group %u declares %u statistics bytes but only %zu remain "
                       "in the footer",
                       name, r, bytes, cursor.remaining());
      }
      ColumnStatistics record;
      // At most sizeof(record) bytes are copied. The cursor still advances by the full declared
      // length, so any extra blob bytes are skipped.
      std::memcpy(&record, cursor.pos, std::min<std::size_t>(bytes, sizeof record));
      // Sketches belong in the column summary here, so a blob that sets the per-row-group sketch
      // flag is rejected.
      if ((record.flags & STAT_V2_SKETCH) != 0) {
        return fail_read(Code::Malformed,
                       "column '%s' row group %u statistics set the v2 per-row-group sketch flag; "
                       "v3 sketches live in the column summary",
                       name, r);
      }
      entry.statistics = record;
      entry.present = 1;
      cursor.pos += bytes;
    }
  }
  return Status::Ok();
}

}  // namespace

// Checks run in footer order, and each count is checked against the bytes left before anything is
// sized from it.
Status parse_footer(const uint8_t* footer, std::size_t length, uint64_t footer_offset,
                    FileMetadata* metadata, ReaderState* state) {
  *state = ReaderState{};
  state->footer_offset = footer_offset;

  // A null pointer or a footer shorter than the fixed header is reported as truncation before
  // anything is read.
  if (footer == nullptr || length < sizeof(FooterHeader)) {
    return Status(Code::Truncated, "footer is too small to hold its header");
  }
  Cursor cursor{footer, footer + length};
  take(cursor, &state->header);
  const FooterHeader& h = state->header;
  const uint32_t R = h.row_group_count;
  const uint32_t B = h.block_row_groups;

  if (h.magic != kFooterMagic) {
    return fail_read(Code::Malformed,
                   "footer magic is 0x%08X, not 0x%08X — this is not a packed .vinlo footer. "
                   "Regenerate the file with the current writer.",
                   h.magic, kFooterMagic);
  }
  if (h.layout_version != kWriteVersion) {
    return fail_read(Code::UnsupportedVersion,
                   "footer declares layout version %u; the v3 reader implements %u",
                   unsigned{h.layout_version}, unsigned{kWriteVersion});
  }
  if (h.reserved != 0) {
    return fail_read(Code::Malformed,
                   "footer header reserved bytes are %u, not 0", unsigned{h.reserved});
  }
  if (R == 0) {
    return Status(Code::Malformed,
                  "file declares 0 row groups; a .vinlo file with no row groups describes no data");
  }
  // A zero block size is rejected here, before it is used as the divisor in the block count.
  if (B == 0) {
    return Status(Code::Malformed, "file declares a block size of 0 row groups");
  }
  // Compared against footer_offset - 16 rather than adding 16 to a stored
  // value, which could wrap.
  const uint64_t region = footer_offset >= kFileHeadBytes ? footer_offset - kFileHeadBytes : 0;
  if (footer_offset < kFileHeadBytes || h.data_region_bytes != region) {
    return fail_read(Code::Malformed,
                   "footer declares a %llu-byte data region but the footer starts at %llu, after "
                   "%llu",
                   ull(h.data_region_bytes), ull(footer_offset), ull(region));
  }
  // The writer tag is kept as a pointer into the footer and copied into the result only at the
  // end.
  if (h.writer_tag_bytes > cursor.remaining()) {
    return fail_read(Code::Truncated, "writer tag claims %u bytes but only %zu remain in the footer",
                   h.writer_tag_bytes, cursor.remaining());
  }
  const uint8_t* writer_tag = cursor.pos;
  cursor.pos += h.writer_tag_bytes;

  // Each row group needs one fixed-size entry, so a claimed count that cannot fit is rejected
  // before resize.
  if (uint64_t{R} * sizeof(RowGroupEntry) > cursor.remaining()) {
    return fail_read(Code::Malformed,
                   "file claims %u row groups, which cannot fit in the remaining %zu footer bytes",
                   R, cursor.remaining());
  }
  state->row_groups.resize(R);
  uint64_t rows = 0;  // each row count is below 2^32 once checked, so R of them cannot wrap
  for (uint32_t i = 0; i < R; ++i) {
    if (cursor.remaining() < sizeof(RowGroupEntry)) {
      return Status(Code::Truncated, "footer ends inside the row group table");
    }
    RowGroupEntry& entry = state->row_groups[i];
    take(cursor, &entry);
    // Row groups must be contiguous. For example, counts 5 and 7 need first_row values 0 and 5,
    // and the header must then declare 12 rows.
    if (entry.first_row != rows) {
      return fail_read(Code::Malformed,
                     "row group %u declares first_row %llu but the row groups before it hold %llu "
                     "rows",
                     i, ull(entry.first_row), ull(rows));
    }
    // Row counts above UINT32_MAX are rejected, since a vector's length is 32-bit.
    if (entry.row_count > UINT32_MAX) {
      return fail_read(Code::Malformed,
                     "row group %u declares %llu rows, beyond a vector's 32-bit length",
                     i, ull(entry.row_count));
    }
    rows += entry.row_count;
  }
  if (h.row_count != rows) {
    return fail_read(Code::Malformed, "file declares %llu rows but its row groups hold %llu",
                   ull(h.row_count), ull(rows));
  }

  // Each schema entry takes at least sizeof(SchemaEntry) bytes, so a count that cannot fit is
  // rejected before the schema vector is sized.
  if (uint64_t{h.column_count} * sizeof(SchemaEntry) > cursor.remaining()) {
    return fail_read(Code::Malformed,
                   "file claims %u columns, which cannot fit in the remaining %zu footer bytes",
                   h.column_count, cursor.remaining());
  }
  std::vector<ParsedSchema> schema(h.column_count);
  for (ParsedSchema& entry : schema) {
    VINLO_RETURN_IF_ERROR(footer::parse_schema(cursor, &entry, 0));
  }
  std::vector<SortKey> cluster_keys;
  // The cluster spec follows the schema and is checked against the column count.
  VINLO_RETURN_IF_ERROR(footer::parse_cluster_spec(cursor, h.column_count, &cluster_keys));

  // The node count covers every nested node of every column, and it bounds the summaries still to
  // come.
  uint64_t node_count = 0;
  for (const ParsedSchema& entry : schema) node_count += footer::count_schema_nodes(entry);
  if (node_count * sizeof(ColumnSummary) > cursor.remaining()) {
    return fail_read(Code::Malformed,
                   "schema describes %u column nodes, whose summaries cannot fit in the remaining "
                   "%zu footer bytes",
                   static_cast<unsigned>(node_count), cursor.remaining());
  }
  // Computed in 64 bits: at least 1, and every row group's block r / B lies
  // below it.
  const uint32_t expected = static_cast<uint32_t>((uint64_t{R} + B - 1) / B);
  // Reserving the full node count up front sizes `nodes` once for all the summaries.
  state->nodes.reserve(node_count);
  state->top_level.reserve(schema.size());
  // `top_level` holds each top-level column's node index, in schema order.
  for (const ParsedSchema& entry : schema) {
    uint32_t index = 0;
    VINLO_RETURN_IF_ERROR(parse_summary(cursor, entry, state, expected, 0, &index));
    state->top_level.push_back(index);
  }
  // The layout check uses only the summaries and block extents just read. It runs before the
  // statistics are parsed.
  VINLO_RETURN_IF_ERROR(validate_layout(*state));
  VINLO_RETURN_IF_ERROR(parse_statistics(cursor, state));
  // Leftover bytes are rejected, so the footer must end exactly after the last statistics blob.
  if (cursor.remaining() != 0) {
    return fail_read(Code::Malformed,
                   "footer has %zu bytes after its last record — it must end exactly at the tail",
                   cursor.remaining());
  }

  // Built aside and moved in, so `metadata` changes only once all is known.
  FileMetadata result;
  result.version = kWriteVersion;
  result.row_count = h.row_count;
  std::memcpy(result.file_uuid, h.file_uuid, sizeof h.file_uuid);
  result.created_at_unix_us = h.created_at_unix_us;
  result.block_row_groups = B;
  result.writer_tag.assign(reinterpret_cast<const char*>(writer_tag), h.writer_tag_bytes);
  result.columns.resize(schema.size());
  for (std::size_t i = 0; i < schema.size(); ++i) {
    footer::fill_schema(schema[i], &result.columns[i]);
  }
  result.cluster_keys = std::move(cluster_keys);
  // Sketches are listed one per node, in the same pre-order as `state->nodes`.
  result.sketches.reserve(state->nodes.size());
  for (const Node& node : state->nodes) result.sketches.push_back(node.sketch);
  result.row_groups.resize(R);
  // Each row group's column statistics are listed one per node in pre-order, taken from that
  // node's entry for the row group.
  for (uint32_t r = 0; r < R; ++r) {
    RowGroupSummary& summary = result.row_groups[r];
    summary.row_count = state->row_groups[r].row_count;
    summary.first_row = state->row_groups[r].first_row;
    summary.column_statistics.reserve(state->nodes.size());
    for (const Node& node : state->nodes) summary.column_statistics.push_back(node.statistics[r]);
  }
  *metadata = std::move(result);
  return Status::Ok();
}

}  // namespace vinlo::v3
