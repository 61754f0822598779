/*
 * Turns the writer's staged state into a finished file: one pass of layout, then one pass of
 * output. write_layout_and_footer first gives every node a directory block and aligned data
 * sections, then places all nodes' index sections after all data. It then writes each directory
 * block and copies each staged section into the sink in that same order, padding with zeros up to
 * each planned offset and releasing staged memory behind it. In stream mode the lead node's data
 * is already in the stream, so only the head, its directory block and padding go to the prefix.
 * The footer, tail and commit follow.
 */
#include "vinlo/src/write/footer_writer.h"

#include <cstring>

#include "tolvek/core/page_advice.h"
#include "vinlo/src/common/checksum.h"

namespace vinlo {
namespace {

// 2^32, the first value that the 32-bit directory_bytes and footer_bytes fields cannot hold.
constexpr uint64_t kU32Limit = uint64_t{1} << 32;

Status internal_misplaced_directory(size_t node) {
  return fail<kWriteMessageBytes>(Code::Malformed,
                                  "internal: column node %zu's directory block does not land "
                                  "where the layout put it",
                                  node);
}

// Every chunk's two slices must lie inside the node's section list before the
// layout walks them.
Status check_chunks(const NodeAccum& a, size_t node, uint32_t row_groups) {
  // Each row group needs exactly one chunk record and one statistics slot per node: data_extents
  // indexes blocks by record position, and the footer writes one statistics blob per slot.
  if (a.chunk_records.size() != row_groups || a.stats.size() != row_groups) {
    return fail<kWriteMessageBytes>(Code::Malformed,
                                    "internal: column node %zu has %zu chunk records for %u row "
                                    "groups",
                                    node, a.chunk_records.size(), row_groups);
  }
  const uint64_t n = a.sections.size();
  for (uint32_t r = 0; r < row_groups; ++r) {
    const ChunkRecord& c = a.chunk_records[r];
    // The sums are taken in 64 bits so a slice near the top of the 32-bit range cannot wrap:
    // data_first 0xFFFFFFFF with count 2 gives 0x100000001, not 1, and is refused.
    if (uint64_t{c.data_first} + c.data_count > n || uint64_t{c.index_first} + c.index_count > n) {
      return fail<kWriteMessageBytes>(Code::Malformed,
                                      "internal: column node %zu's chunk %u names sections past "
                                      "its %zu entries",
                                      node, r, a.sections.size());
    }
  }
  return Status::Ok();
}

// Data extent and block extents of a node whose data sections are placed.
void data_extents(const NodeAccum& a, uint32_t block_row_groups, NodeLayout& L) {
  // any marks whether a data section has been seen; end follows the end of the latest one, empty
  // or not, so the data extent runs from the first data section to the end of the last.
  bool any = false;
  uint64_t end = 0;
  for (size_t r = 0; r < a.chunk_records.size(); ++r) {
    const ChunkRecord& c = a.chunk_records[r];
    // Row group r belongs to block r / block_row_groups: with 2 row groups per block, row groups 0
    // and 1 share block 0 and row group 2 opens block 1.
    BlockExtent& block = L.blocks[r / block_row_groups];
    for (uint32_t s = c.data_first; s < c.data_first + c.data_count; ++s) {
      const uint64_t off = L.section_offsets[s];
      const uint64_t stored = a.sections[s].stored_bytes;
      if (!any) L.data_offset = off;
      any = true;
      end = off + stored;
      // Empty sections never touch a block.
      if (stored == 0) continue;
      // A block length of 0 means no nonempty section yet: the first one sets the offset, and each
      // later one stretches the block to its own end, taking in the alignment padding between
      // them.
      if (block.length == 0) {
        block.offset = off;
        block.length = stored;
      } else {
        block.length = end - block.offset;
      }
    }
  }
  if (any) {
    L.data_bytes = end - L.data_offset;
  } else {
    // With no data sections the data extent is empty and starts where the directory block ends.
    L.data_offset = L.directory_offset + L.directory_bytes;
    L.data_bytes = 0;
  }
}

// Builds a header, every chunk record, then every section entry with its staged offset replaced by
// the file offset the layout gave it; the caller checks its size against L.directory_bytes.
std::vector<uint8_t> directory_block(const NodeAccum& a, uint32_t node, const NodeLayout& L) {
  std::vector<uint8_t> block;
  block.reserve(static_cast<size_t>(L.directory_bytes));
  ByteWriter w(&block);
  DirectoryBlockHeader h;
  h.magic = kDirectoryMagic;
  h.node = node;
  h.chunk_count = static_cast<uint32_t>(a.chunk_records.size());
  h.section_count = static_cast<uint32_t>(a.sections.size());
  w.record(h);
  for (const ChunkRecord& c : a.chunk_records) w.record(c);
  for (size_t s = 0; s < a.sections.size(); ++s) {
    SectionEntry e = a.sections[s];
    e.offset = L.section_offsets[s];
    w.record(e);
  }
  return block;
}

// Must match write_schema_entry byte for byte: the entry, the name, the logical type when present,
// then every child depth first.
uint64_t schema_entry_bytes(const SchemaNode& n) {
  uint64_t bytes = sizeof(SchemaEntry) + n.name.size() + (n.has_logical ? sizeof(LogicalType) : 0);
  for (const SchemaNode& c : n.children) bytes += schema_entry_bytes(c);
  return bytes;
}

// The footer's exact length, known before it is built, so that buffer output
// can take the whole file in one allocation instead of growing as it goes.
uint64_t footer_bytes_of(const FileWriter::State& s, uint64_t block_count) {
  // The terms follow the order in which write_layout_and_footer builds the footer: header and
  // writer tag, row group table, schema, cluster spec, then per node its summary, block extents,
  // sketch header and hashes, and one statistics blob per slot, plus its record when present.
  uint64_t bytes = sizeof(FooterHeader) + s.options.writer_tag.size() +
                   sizeof(RowGroupEntry) * s.row_group_table.size() + sizeof(ClusterSpecHeader) +
                   sizeof(SortKey) * s.options.cluster_keys.size();
  for (const SchemaNode& n : s.schema) bytes += schema_entry_bytes(n);
  for (const NodeAccum& a : s.nodes) {
    bytes += sizeof(ColumnSummary) + sizeof(BlockExtent) * block_count + sizeof(SketchHeader);
    // An empty hash list adds nothing here; the writer also skips the hashes when the list is
    // empty, so both agree.
    if (s.options.read_acceleration && !a.sketch_disabled) bytes += sizeof(uint64_t) * a.sketch.hashes.size();
    for (const StatSlot& slot : a.stats) {
      bytes += sizeof(StatisticsBlob) + (slot.present ? sizeof(ColumnStatistics) : 0);
    }
  }
  return bytes;
}

}  // namespace

// The tail repeats this version, endianness, checksum algorithm and magic at the file's end.
FileHead version3_head() {
  FileHead h;
  h.magic = kFileMagic;
  h.version = kWriteVersion;
  h.endianness = LITTLE;
  h.checksum_algorithm = XXH3_64;
  return h;
}

// Writes in pre-order, the same order that collect_child_counts and schema_entry_bytes walk.
void write_schema_entry(ByteWriter& writer, const SchemaNode& node) {
  SchemaEntry e;
  e.field_id = node.field_id;
  e.name_bytes = static_cast<uint32_t>(node.name.size());
  e.type = node.type;
  e.has_logical = node.has_logical ? 1 : 0;
  e.child_count = static_cast<uint32_t>(node.children.size());
  writer.record(e);
  writer.bytes(node.name.data(), node.name.size());
  if (node.has_logical) {
    // The reserved bytes are zeroed in a copy, so the written record never carries whatever the
    // node's LogicalType held there.
    LogicalType d = node.logical;
    d.reserved[0] = 0;
    d.reserved[1] = 0;
    writer.record(d);
  }
  for (const SchemaNode& child : node.children) write_schema_entry(writer, child);
}

void collect_child_counts(const SchemaNode& node, std::vector<uint32_t>& counts) {
  counts.push_back(static_cast<uint32_t>(node.children.size()));
  for (const SchemaNode& child : node.children) collect_child_counts(child, counts);
}

// Both layout passes fix every offset before any byte is written, so each write in the output
// phase can be checked against the plan.
Status write_layout_and_footer(FileWriter::State& s) {
  const uint32_t R = static_cast<uint32_t>(s.row_group_table.size());
  const uint32_t B = s.options.block_row_groups;
  // Ceiling division: 5 row groups with 2 per block give (5 + 1) / 2 = 3 blocks.
  const uint64_t block_count = (uint64_t{R} + B - 1) / B;
  // Stream mode is recognised by the prefix vector, which is set only for stream output.
  const bool stream = s.prefix_out != nullptr;
  const size_t node_count = s.nodes.size();
  std::vector<NodeLayout> layout(node_count);

  // Data layout. In stream mode positions count streamed bytes until the
  // prefix is known; from then on they are file offsets.
  uint64_t w = s.sink.position;
  uint64_t prefix_bytes = 0;
  // With no nodes, nothing sits before the footer but the head, so the sink's position moves past
  // the head without writing; from then on it is a file offset.
  if (stream && node_count == 0) {
    // Without a lead column the prefix is the head alone, so prefix and
    // stream still join into the buffer-mode file.
    prefix_bytes = kFileHeadBytes;
    s.sink.position += prefix_bytes;
    w = s.sink.position;
  }
  for (size_t i = 0; i < node_count; ++i) {
    const NodeAccum& a = s.nodes[i];
    NodeLayout& L = layout[i];
    VINLO_RETURN_IF_ERROR(check_chunks(a, i, R));
    const uint64_t n = a.sections.size();
    L.directory_bytes = directory_block_bytes(R, n);
    // The length must fit the 32-bit directory_bytes of the column summary it is later narrowed
    // into.
    if (L.directory_bytes >= kU32Limit) {
      return fail<kWriteMessageBytes>(Code::Malformed,
                                      "column node %zu's directory block is %llu bytes, which "
                                      "exceeds the 32-bit directory_bytes field",
                                      i, static_cast<unsigned long long>(L.directory_bytes));
    }
    L.section_offsets.assign(static_cast<size_t>(n), 0);
    L.blocks.assign(static_cast<size_t>(block_count), BlockExtent{});
    // The lead node's data sections are already in the stream at stage offsets counted from its
    // start; here they are only shifted by the prefix length, and the directory block goes right
    // after the head, inside the prefix.
    if (stream && i == 0) {
      L.directory_offset = kFileHeadBytes;
      // The prefix is the head plus the directory block, rounded up by align_section so that the
      // streamed data after it starts aligned.
      prefix_bytes = align_section(kFileHeadBytes + L.directory_bytes);
      uint64_t prev_end = prefix_bytes;
      for (const ChunkRecord& c : a.chunk_records) {
        for (uint32_t k = c.data_first; k < c.data_first + c.data_count; ++k) {
          // Example: with a 16-byte head and a 100-byte directory block, prefix_bytes is
          // align_section(116), and a section streamed at offset 0 lands at exactly that file
          // offset.
          const uint64_t off = a.sections[k].offset + prefix_bytes;
          // The streamed bytes can no longer move, so each shifted offset must still be aligned
          // and must not overlap the previous section or the prefix.
          if (off % kSectionAlignment != 0 || off < prev_end) {
            return fail<kWriteMessageBytes>(Code::Malformed,
                                            "internal: streamed section %u of the lead node is "
                                            "misplaced",
                                            k);
          }
          L.section_offsets[k] = off;
          prev_end = off + a.sections[k].stored_bytes;
        }
      }
      // The sink advances by the prefix without writing it, so positions become file offsets;
      // later nodes then follow the streamed lead data.
      s.sink.position += prefix_bytes;
      w = s.sink.position;
    } else {
      // Every other node gets its directory block at the running end, followed by its data
      // sections in chunk order, each rounded up by align_section.
      L.directory_offset = w;
      w += L.directory_bytes;
      for (const ChunkRecord& c : a.chunk_records) {
        for (uint32_t k = c.data_first; k < c.data_first + c.data_count; ++k) {
          const uint64_t off = align_section(w);
          L.section_offsets[k] = off;
          w = off + a.sections[k].stored_bytes;
        }
      }
    }
    // Block and data extents are derived only once all of this node's data offsets are set.
    data_extents(a, B, L);
  }

  // Index layout: every node's index sections after all data.
  for (size_t i = 0; i < node_count; ++i) {
    const NodeAccum& a = s.nodes[i];
    NodeLayout& L = layout[i];
    bool any = false;
    // w continues from the end of the last node's data, so the index extents of successive nodes
    // follow one another.
    for (const ChunkRecord& c : a.chunk_records) {
      for (uint32_t k = c.index_first; k < c.index_first + c.index_count; ++k) {
        const uint64_t off = align_section(w);
        L.section_offsets[k] = off;
        w = off + a.sections[k].stored_bytes;
        if (!any) L.index_offset = off;
        any = true;
      }
    }
    // Without index sections the index extent keeps its zero offset and length.
    if (any) L.index_bytes = w - L.index_offset;
  }

  // Only memory output reserves. w plus the footer and tail is the file's full size, so when
  // footer_bytes_of matches the footer, the copy-out and footer fill the buffer without regrowing
  // it.
  if (s.sink.mem != nullptr) {
    s.sink.mem->reserve(static_cast<size_t>(w + footer_bytes_of(s, block_count) + kFileTailBytes));
    // The whole file is copied in next: fresh pages, filled front to back.
    tolvek::advise_huge_pages(s.sink.mem->data(), s.sink.mem->capacity());
  }

  // Encoding is over: its working buffers go before the copy-out fills the
  // output.
  s.stage.scratch.clear();

  // Data region, node by node.
  const FileHead head = version3_head();
  if (stream && node_count == 0) {
    Sink prefix;
    prefix.open_memory(s.prefix_out);
    VINLO_RETURN_IF_ERROR(prefix.write(&head, sizeof head));
  }
  for (size_t i = 0; i < node_count; ++i) {
    const NodeAccum& a = s.nodes[i];
    NodeLayout& L = layout[i];
    const uint32_t node = static_cast<uint32_t>(i);
    const std::vector<uint8_t> block = directory_block(a, node, L);
    // The built block must be exactly as long as the layout assumed, or every offset placed after
    // it would be wrong.
    if (block.size() != L.directory_bytes) return internal_misplaced_directory(i);
    // The checksum covers the block as written, with file offsets in its entries, and goes into
    // the node's column summary.
    L.directory_checksum = checksum_xxh3_64(block.data(), block.size());
    if (stream && i == 0) {
      // The lead column's data is already in the stream; the prefix takes
      // the head, its directory block and the padding before that data.
      Sink prefix;
      prefix.open_memory(s.prefix_out);
      VINLO_RETURN_IF_ERROR(prefix.write(&head, sizeof head));
      VINLO_RETURN_IF_ERROR(prefix.write(block.data(), block.size()));
      // Zero-fills from the end of the directory block to prefix_bytes, where the streamed data
      // begins.
      VINLO_RETURN_IF_ERROR(prefix.zeros(prefix_bytes - kFileHeadBytes - block.size()));
      continue;
    }
    // The sink must stand exactly where the layout put this block, or the recorded offsets would
    // not match the bytes.
    if (s.sink.position != L.directory_offset) return internal_misplaced_directory(i);
    VINLO_RETURN_IF_ERROR(s.sink.write(block.data(), block.size()));
    for (const ChunkRecord& c : a.chunk_records) {
      for (uint32_t k = c.data_first; k < c.data_first + c.data_count; ++k) {
        // Zero padding up to the planned offset; it runs for empty sections too, which keeps the
        // sink on the plan.
        VINLO_RETURN_IF_ERROR(s.sink.zeros(L.section_offsets[k] - s.sink.position));
        const SectionEntry& e = a.sections[k];
        // An empty section has nothing staged to copy.
        if (e.stored_bytes == 0) continue;
        VINLO_RETURN_IF_ERROR(s.stage.copy_to(node, false, e.offset, e.stored_bytes, s.sink));
        // Staging order is file order: what lies before this section's end
        // is never read again, and giving it back now keeps the peak of a
        // buffer write near one file rather than two.
        s.stage.release_before(node, false, e.offset + e.stored_bytes);
      }
    }
    // Frees whatever remains of the node's staged data once all its sections are out.
    s.stage.release(node, false);
  }

  // Index region.
  for (size_t i = 0; i < node_count; ++i) {
    const NodeAccum& a = s.nodes[i];
    const NodeLayout& L = layout[i];
    const uint32_t node = static_cast<uint32_t>(i);
    for (const ChunkRecord& c : a.chunk_records) {
      for (uint32_t k = c.index_first; k < c.index_first + c.index_count; ++k) {
        VINLO_RETURN_IF_ERROR(s.sink.zeros(L.section_offsets[k] - s.sink.position));
        const SectionEntry& e = a.sections[k];
        if (e.stored_bytes == 0) continue;
        VINLO_RETURN_IF_ERROR(s.stage.copy_to(node, true, e.offset, e.stored_bytes, s.sink));
        s.stage.release_before(node, true, e.offset + e.stored_bytes);
      }
    }
    s.stage.release(node, true);
  }
  // After both regions the sink must sit where the layout put the footer; that same w gives
  // data_region_bytes.
  if (s.sink.position != w) {
    return fail<kWriteMessageBytes>(Code::Malformed,
                                    "internal: the data and index regions end at %llu but the "
                                    "layout put the footer at %llu",
                                    static_cast<unsigned long long>(s.sink.position),
                                    static_cast<unsigned long long>(w));
  }

  // Footer.
  std::vector<uint8_t> footer;
  ByteWriter f(&footer);
  FooterHeader fh;
  fh.magic = kFooterMagic;
  fh.layout_version = kWriteVersion;
  fh.row_count = s.total_rows;
  fh.row_group_count = R;
  fh.column_count = static_cast<uint32_t>(s.schema.size());
  std::memcpy(fh.file_uuid, s.options.file_uuid.data(), sizeof fh.file_uuid);
  fh.created_at_unix_us = s.options.created_at_unix_us;
  fh.writer_tag_bytes = static_cast<uint32_t>(s.options.writer_tag.size());
  fh.block_row_groups = B;
  // Measures the data and index regions from the end of the head.
  fh.data_region_bytes = w - kFileHeadBytes;
  f.record(fh);
  f.bytes(s.options.writer_tag.data(), s.options.writer_tag.size());
  for (const RowGroupEntry& e : s.row_group_table) f.record(e);
  for (const SchemaNode& n : s.schema) write_schema_entry(f, n);

  const std::vector<SortKey>& keys = s.options.cluster_keys;
  // key_count is 16-bit, so more than 65535 keys are refused rather than truncated.
  if (keys.size() > 65535) {
    return fail<kWriteMessageBytes>(Code::Malformed, "%zu cluster keys exceed the 16-bit key count",
                                    keys.size());
  }
  // A key's column is an ordinal among the top-level schema columns, not a node index.
  for (const SortKey& k : keys) {
    if (k.column >= s.schema.size()) {
      return fail<kWriteMessageBytes>(Code::Malformed,
                                      "cluster key names column ordinal %u but the schema has %zu "
                                      "top-level columns",
                                      k.column, s.schema.size());
    }
  }
  ClusterSpecHeader ch;
  ch.key_count = static_cast<uint16_t>(keys.size());
  f.record(ch);
  for (const SortKey& k : keys) f.record(k);

  std::vector<uint32_t> child_counts;
  for (const SchemaNode& n : s.schema) collect_child_counts(n, child_counts);
  // The pre-order counts give one entry per column node, so their number must equal the node
  // count; summary i takes child_counts[i], which pairs node i with the i-th node in schema
  // pre-order.
  if (child_counts.size() != node_count) {
    return fail<kWriteMessageBytes>(Code::Malformed,
                                    "internal: the schema describes %zu column nodes but %zu were "
                                    "written",
                                    child_counts.size(), node_count);
  }
  for (size_t i = 0; i < node_count; ++i) {
    const NodeAccum& a = s.nodes[i];
    const NodeLayout& L = layout[i];
    ColumnSummary cs;
    cs.directory_offset = L.directory_offset;
    // The narrowing cannot lose bits, because the layout refused directory blocks of 2^32 bytes or
    // more.
    cs.directory_bytes = static_cast<uint32_t>(L.directory_bytes);
    cs.directory_checksum = L.directory_checksum;
    cs.data_offset = L.data_offset;
    cs.data_bytes = L.data_bytes;
    cs.index_offset = L.index_offset;
    cs.index_bytes = L.index_bytes;
    cs.block_count = static_cast<uint32_t>(block_count);
    cs.child_count = child_counts[i];
    f.record(cs);
    for (const BlockExtent& b : L.blocks) f.record(b);
    SketchHeader sh;
    // A sketch is written only when read acceleration is on, the node's sketch is not disabled and
    // it has at least one hash; otherwise the header goes out with its default fields and no
    // hashes follow.
    const bool sketched = s.options.read_acceleration && !a.sketch_disabled && !a.sketch.hashes.empty();
    if (sketched) {
      sh.hash_family = VECTOR_HASH;
      sh.k = static_cast<uint16_t>(kSketchK);
      sh.hash_count = static_cast<uint32_t>(a.sketch.hashes.size());
    }
    f.record(sh);
    if (sketched) f.bytes(a.sketch.hashes.data(), a.sketch.hashes.size() * sizeof(uint64_t));
  }
  for (size_t i = 0; i < node_count; ++i) {
    for (const StatSlot& slot : s.nodes[i].stats) {
      StatisticsBlob blob;
      // The blobs come after all summaries, node by node and in row-group order within a node; a
      // present slot adds its record after the blob, and an absent one writes the blob alone.
      if (slot.present) {
        blob.statistics_bytes = kStatisticsRecordBytes;
        f.record(blob);
        f.record(slot.statistics);
      } else {
        f.record(blob);
      }
    }
  }
  // The tail's footer_bytes is 32-bit, so a footer of 2^32 bytes or more is refused before any of
  // it is written.
  if (footer.size() >= kU32Limit) {
    return fail<kWriteMessageBytes>(Code::Malformed,
                                    "footer is %zu bytes, which exceeds the 32-bit footer_bytes "
                                    "field",
                                    footer.size());
  }
  VINLO_RETURN_IF_ERROR(s.sink.write(footer.data(), footer.size()));
  FileTail tail;
  // The tail, last in the file, records the footer's length and its checksum.
  tail.footer_bytes = static_cast<uint32_t>(footer.size());
  tail.set_footer_checksum(checksum_xxh3_64(footer.data(), footer.size()));
  tail.version = kWriteVersion;
  tail.endianness = LITTLE;
  tail.checksum_algorithm = XXH3_64;
  tail.magic = kFileMagic;
  VINLO_RETURN_IF_ERROR(s.sink.write(&tail, sizeof tail));
  // The output is committed only after the tail is written, and the stage is closed only after a
  // successful commit.
  VINLO_RETURN_IF_ERROR(s.sink.commit());
  s.stage.close();
  return Status::Ok();
}

}  // namespace vinlo
