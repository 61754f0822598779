/*
 * Opens one version-2 row group from its footer. The footer checksum is verified against the
 * directory entry first. The cursor then reads header, writer tag, column directory trees, section
 * list and per-column statistics blobs, in that order. The footer's row count and each top-level
 * column's length must match the directory before any node is built. The data region becomes the
 * single range of a ByteSource. A SectionResolver over that range is held in OpenedRowGroup, and
 * to_chunk_node gives it to every ChunkNode built from the parsed trees.
 */
#include "vinlo/src/v2/row_group.h"

#include <cstring>
#include <string>

#include "tolvek/core/types.h"
#include "vinlo/src/common/checksum.h"
#include "vinlo/src/read/footer_parse.h"
#include "vinlo/src/v2/file_footer.h"

namespace vinlo::v2 {
namespace {

using ull = unsigned long long;
using footer::Cursor;

// The same unchecked copy-and-advance as the file footer's. Callers test cursor.remaining() first.
template <typename T>
void take(Cursor& cursor, T* out) {
  std::memcpy(out, cursor.pos, sizeof(T));
  cursor.pos += sizeof(T);
}

// depth is 0 for a top-level column. The cap bounds recursion, since each level adds a stack
// frame.
Status parse_column(Cursor& cursor, ParsedColumn* column, int depth) {
  if (depth > static_cast<int>(kMaxNestingDepth)) {
    return fail_read(Code::Malformed, "column nesting exceeds %u levels; refusing to recurse further",
                     kMaxNestingDepth);
  }
  if (cursor.remaining() < sizeof(ColumnDirectoryEntry)) {
    return Status(Code::Truncated, "footer ends inside a column directory entry");
  }
  take(cursor, &column->entry);
  const ColumnDirectoryEntry& e = column->entry;
  // The name length is bounded by the remaining footer bytes before the copy.
  if (e.name_bytes > cursor.remaining()) {
    return fail_read(Code::Truncated, "column name claims %u bytes but only %zu remain in the footer",
                     e.name_bytes, cursor.remaining());
  }
  column->name.assign(reinterpret_cast<const char*>(cursor.pos), e.name_bytes);
  cursor.pos += e.name_bytes;
  const char* name = column->name.c_str();
  column->logical = LogicalType{};
  if (e.has_logical != 0) {
    if (cursor.remaining() < sizeof(LogicalType)) {
      return fail_read(Code::Truncated,
                       "column '%s' declares a logical type descriptor but the footer ends before it",
                       name);
    }
    take(cursor, &column->logical);
  }
  // ARRAY needs exactly one child and every other type none. So each level adds at most one child,
  // and the depth cap bounds the whole tree.
  if (e.type == ARRAY) {
    if (e.child_count != 1) {
      return fail_read(Code::Malformed,
                       "column '%s' is ARRAY with child_count %u; exactly one child is required",
                       name, e.child_count);
    }
  } else if (e.child_count != 0) {
    return fail_read(Code::Malformed, "column '%s' has child_count %u but type %u is not ARRAY",
                     name, e.child_count, e.type);
  }
  // At most one child, so the list is bounded by the checks above.
  column->children.resize(e.child_count);
  for (ParsedColumn& child : column->children) {
    VINLO_RETURN_IF_ERROR(parse_column(cursor, &child, depth + 1));
  }
  return Status::Ok();
}

// The blobs follow the section list in pre-order, one per entry that
// declares one. A row-group blob's sketch is checked but not kept: the file
// footer carries the sketches that are merged.
Status parse_statistics(Cursor& cursor, ParsedColumn* column) {
  // A zero length reads nothing for this node, but its children are still visited.
  const uint32_t bytes = column->entry.statistics_bytes;
  if (bytes != 0) {
    if (bytes > cursor.remaining()) {
      return fail_read(Code::Truncated,
                       "column '%s' declares %u statistics bytes but only %zu remain in the footer",
                       column->name.c_str(), bytes, cursor.remaining());
    }
    // Zeroed because the blob copies only a prefix of the record.
    column->statistics = ColumnStatistics{};
    uint8_t has_sketch = 0;
    uint32_t k = 0;
    std::vector<uint64_t> hashes;
    VINLO_RETURN_IF_ERROR(parse_statistics_blob(cursor.pos, bytes, column->name.c_str(),
                                                &column->statistics, &has_sketch, &k, &hashes));
    // Advanced by the declared length, so the next blob in pre-order starts right after it.
    cursor.pos += bytes;
    column->has_statistics = 1;
  }
  // Recursing after the node's own blob keeps the pre-order in which the blobs are laid out.
  for (ParsedColumn& child : column->children) {
    VINLO_RETURN_IF_ERROR(parse_statistics(cursor, &child));
  }
  return Status::Ok();
}

// Copies the directory fields into a ChunkNode tree of the same shape. Every node in the tree gets
// the same resolver pointer.
void to_chunk_node(const ParsedColumn& column, const chunk::SectionResolver* resolver,
                   chunk::ChunkNode* node) {
  const ColumnDirectoryEntry& e = column.entry;
  chunk::ChunkHead& head = node->head;
  head.field_id = e.field_id;
  head.type = e.type;
  head.has_logical = e.has_logical;
  head.vector_flags = e.vector_flags;
  head.selection_kind = e.selection_kind;
  head.value_order = e.value_order;
  head.payloads_elided = e.payloads_elided;
  head.length = e.length;
  head.data_length = e.data_length;
  head.data_first = e.data_first;
  head.data_count = e.data_count;
  head.index_first = e.index_first;
  head.index_count = e.index_count;
  node->slot_count = e.slot_count;
  node->arena_used = e.arena_used;
  node->arena_capacity = e.arena_capacity;
  node->name = column.name;
  node->logical = column.logical;
  node->has_statistics = column.has_statistics;
  node->statistics = column.statistics;
  node->resolver = resolver;
  // Cleared before resizing, so children from an earlier use of `node` do not remain.
  node->children.clear();
  node->children.resize(column.children.size());
  for (std::size_t i = 0; i < column.children.size(); ++i) {
    to_chunk_node(column.children[i], resolver, &node->children[i]);
  }
}

}  // namespace

Status open_row_group_nodes(const uint8_t* file, const RowGroupEntry& entry, uint32_t r,
                            OpenedRowGroup* out) {
  // footer_offset and footer_bytes come from a directory entry that check_row_group_entry placed
  // inside the file before its footer.
  const uint8_t* bytes = file + entry.footer_offset;
  const uint32_t length = entry.footer_bytes;
  // The whole footer is hashed before any of its fields is read, so a corrupt footer is refused
  // before its offsets are used.
  const uint64_t computed = checksum_xxh3_64(bytes, length);
  if (computed != entry.footer_checksum) {
    return fail_read(Code::ChecksumMismatch,
                     "row group %u footer checksum mismatch: recorded %llu, computed %llu — its "
                     "directory is corrupt and every offset in it is suspect",
                     r, ull(entry.footer_checksum), ull(computed));
  }
  // A zero-byte footer cannot reach this point, since the directory check refuses it. This catches
  // lengths shorter than the header.
  if (length < sizeof(RowGroupFooterHeader)) {
    return fail_read(Code::Truncated, "row group %u footer is too small to hold its header", r);
  }
  Cursor cursor{bytes, bytes + length};
  take(cursor, &out->header);
  const RowGroupFooterHeader& h = out->header;
  if (h.writer_tag_bytes > cursor.remaining()) {
    return fail_read(Code::Truncated,
                     "row group %u: writer tag claims %u bytes but only %zu remain in the footer", r,
                     h.writer_tag_bytes, cursor.remaining());
  }
  out->writer_tag.assign(reinterpret_cast<const char*>(cursor.pos), h.writer_tag_bytes);
  cursor.pos += h.writer_tag_bytes;

  // Counted in 64 bits and bounded by the remaining bytes before assign allocates the column list.
  if (uint64_t{h.column_count} * sizeof(ColumnDirectoryEntry) > cursor.remaining()) {
    return fail_read(Code::Malformed,
                     "row group %u claims %u columns, which cannot fit in its remaining %zu footer "
                     "bytes",
                     r, h.column_count, cursor.remaining());
  }
  out->columns.assign(h.column_count, ParsedColumn{});
  for (ParsedColumn& column : out->columns) {
    VINLO_RETURN_IF_ERROR(parse_column(cursor, &column, 0));
  }
  // The section count is bounded the same way before the entries are copied verbatim.
  if (uint64_t{h.section_count} * sizeof(SectionEntry) > cursor.remaining()) {
    return fail_read(Code::Malformed,
                     "row group %u claims %u sections, which cannot fit in its remaining %zu footer "
                     "bytes",
                     r, h.section_count, cursor.remaining());
  }
  out->sections.resize(h.section_count);
  if (h.section_count > 0) {
    std::memcpy(out->sections.data(), cursor.pos, sizeof(SectionEntry) * h.section_count);
    cursor.pos += sizeof(SectionEntry) * h.section_count;
  }
  // The blobs follow the section list, so the sections must be consumed first.
  for (ParsedColumn& column : out->columns) {
    VINLO_RETURN_IF_ERROR(parse_statistics(cursor, &column));
  }
  if (h.row_count != entry.row_count) {
    return fail_read(Code::Malformed,
                     "row group %u's footer declares %llu rows but the file's row group directory "
                     "says %llu",
                     r, ull(h.row_count), ull(entry.row_count));
  }
  // Before any column is built: a length the footer made up would otherwise
  // size a selection first. An element column's length is its own.
  for (const ParsedColumn& column : out->columns) {
    // Only top-level columns are compared. A nested element column's length is not tied to the row
    // count.
    if (column.entry.length != entry.row_count) {
      return fail_read(Code::Malformed,
                       "column '%s' row group %u declares %u rows but the file's row group "
                       "directory says %llu",
                       column.name.c_str(), r, column.entry.length, ull(entry.row_count));
    }
  }

  FetchedRange region;
  region.offset = entry.data_offset;
  region.length = entry.data_bytes;
  // Points directly into the in-memory file, which must outlive the opened row group.
  region.data = file + entry.data_offset;
  out->source = chunk::ByteSource(std::vector<FetchedRange>{region});
  out->label = "row group " + std::to_string(r) + "'s region";
  const chunk::Extent extent{entry.data_offset, entry.data_bytes};
  // A unique_ptr keeps the resolver at a fixed address, so the nodes' pointers to it stay valid
  // while OpenedRowGroup lives.
  out->resolver = std::make_unique<chunk::SectionResolver>(out->source, out->sections, extent,
                                                           extent, out->label.c_str(), kLayoutVersion);
  // Cleared before resizing, so a reused `out` keeps no nodes from an earlier row group.
  out->nodes.clear();
  out->nodes.resize(out->columns.size());
  for (std::size_t i = 0; i < out->columns.size(); ++i) {
    to_chunk_node(out->columns[i], out->resolver.get(), &out->nodes[i]);
  }
  return Status::Ok();
}

}  // namespace vinlo::v2
