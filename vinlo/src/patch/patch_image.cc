/*
 * Lays out and serializes a patched version-3 image. build_nodes turns each kept top-level
 * column's subtree and each donor into OutNodes. write_image first calls place, which assigns
 * offsets: for each node in turn, its directory block and then its data region. A kept region is
 * moved to a position congruent to its old one modulo the section alignment, and a donor's
 * sections are placed one by one, each aligned; the kept index regions follow all of the data.
 * write_image then emits the regions at those offsets, checks that they end exactly where the
 * footer was placed, and appends the rebuilt footer and the tail. The OutNodes hold pointers into
 * the donors' payloads and into their own bitmaps, so the donors must outlive both calls.
 */
#include "vinlo/src/patch/patch_image.h"

#include <algorithm>
#include <cstring>

#include "vinlo/src/common/checksum.h"
#include "vinlo/src/read/v3_directories.h"

namespace vinlo::patch {
namespace {

template <typename T>
void append(std::vector<uint8_t>* out, const T& record) {
  // Copies every byte of the record's object representation, so each record type's in-memory
  // layout is exactly what lands in the image.
  const auto* p = reinterpret_cast<const uint8_t*>(&record);
  out->insert(out->end(), p, p + sizeof record);
}

void append_bytes(std::vector<uint8_t>* out, const void* data, std::size_t n) {
  // An empty range returns before p + n is formed, so a null data() from an empty vector is never
  // used.
  if (n == 0) return;
  const auto* p = static_cast<const uint8_t*>(data);
  out->insert(out->end(), p, p + n);
}

// Zero bytes up to `offset`, where the layout put the next region.
void pad_to(std::vector<uint8_t>* out, uint64_t offset) {
  // Only ever grows the image; if it is already past `offset`, nothing is cut back.
  if (out->size() < offset) out->resize(offset, 0);
}

// The first position at or after `cursor` congruent to `old` modulo 64: a
// region copied there keeps every section's alignment. Unsigned wrap-around
// leaves the difference's residue intact.
uint64_t congruent_at(uint64_t cursor, uint64_t old) {
  // With kSectionAlignment as 64: cursor 100 and old 70 give (70 - 100) wrapped, masked to 34, so
  // the result is 134. Both 134 and 70 leave 6 modulo 64.
  return cursor + ((old - cursor) & (kSectionAlignment - 1));
}

void write_schema_entry(const footer::ParsedSchema& entry, const std::string& name,
                        std::vector<uint8_t>* out) {
  // The stored header is copied and only its name length is rewritten, so a renamed column keeps
  // its type and logical fields.
  SchemaEntry header = entry.header;
  header.name_bytes = static_cast<uint32_t>(name.size());
  append(out, header);
  append_bytes(out, name.data(), name.size());
  if (header.has_logical != 0) append(out, entry.logical);
  for (const footer::ParsedSchema& child : entry.children) {
    // Children keep their stored names; renames apply to top-level entries only.
    write_schema_entry(child, child.name, out);
  }
}

// Marks which sections a node's data slices (1) and index slices (2) name, so
// that each section moves with its region once, even when slices overlap.
std::vector<uint8_t> section_roles(const OutNode& node) {
  // A section named by both a data slice and an index slice keeps role 1 and moves with the data
  // region. A section named by neither stays 0, and its offset is left as stored.
  std::vector<uint8_t> role(node.sections.size(), 0);
  for (const ChunkRecord& c : node.chunks) {
    for (uint32_t e = c.data_first; e < c.data_first + c.data_count; ++e) role[e] = 1;
  }
  for (const ChunkRecord& c : node.chunks) {
    for (uint32_t e = c.index_first; e < c.index_first + c.index_count; ++e) {
      if (role[e] == 0) role[e] = 2;
    }
  }
  return role;
}

// Places every node: directory blocks and data regions in node order, then
// the kept index regions. Returns the footer offset through `footer_offset`.
Status place(const Parsed& source, std::vector<OutNode>& nodes, uint64_t* footer_offset) {
  const uint64_t row_groups = source.state.row_groups.size();
  const uint64_t per_block = source.state.header.block_row_groups;
  // A rounded-up division: 10 row groups at 4 per block give 3 blocks.
  const uint64_t block_count = (row_groups + per_block - 1) / per_block;
  // The file head is copied verbatim, so placement starts right after it.
  uint64_t cursor = kFileHeadBytes;
  std::vector<std::vector<uint8_t>> roles(nodes.size());

  for (std::size_t i = 0; i < nodes.size(); ++i) {
    OutNode& node = nodes[i];
    const uint64_t directory = directory_block_bytes(row_groups, node.sections.size());
    // The summary's directory length field is 32 bits wide.
    if (directory > UINT32_MAX) {
      return fail_patch(Code::Malformed,
                        "patch_columns: column '%s' directory block exceeds the 32-bit length",
                        node.name.c_str());
    }
    ColumnSummary& s = node.summary;
    s.directory_offset = cursor;
    s.directory_bytes = static_cast<uint32_t>(directory);
    s.reserved = 0;
    cursor += directory;

    if (node.donor != kNoSource) {
      // Blocks span the non-empty sections only, as writers and readers
      // rebuild them; a block of empty sections stays {0, 0}.
      node.blocks.assign(block_count, BlockExtent{});
      bool any = false;
      // Start value for a donor with no sections at all, whose data region is then empty at the
      // cursor.
      s.data_offset = cursor;
      for (uint64_t r = 0; r < row_groups; ++r) {
        const ChunkRecord& c = node.chunks[r];
        for (uint32_t e = c.data_first; e < c.data_first + c.data_count; ++e) {
          SectionEntry& section = node.sections[e];
          cursor = align_section(cursor);
          section.offset = cursor;
          // The region begins at the first aligned section, so the padding before it is not
          // counted in data_bytes.
          if (!any) s.data_offset = cursor;
          any = true;
          cursor += section.stored_bytes;
          // A zero-byte section gets an offset but neither opens nor extends a block.
          if (section.stored_bytes == 0) continue;
          BlockExtent& block = node.blocks[r / per_block];
          if (block.length == 0) block.offset = section.offset;
          // A block spans from its first non-empty section to the end of its last, padding
          // included: sections at 128 (10 bytes) and 192 (5 bytes) give offset 128 and length 69.
          block.length = cursor - block.offset;
        }
      }
      s.data_bytes = cursor - s.data_offset;
      // build_nodes gives donor chunks no index slices.
      s.index_offset = 0;
      s.index_bytes = 0;
    } else {
      // Kept per node because the index pass below shifts the role-2 sections after this pass has
      // moved the data.
      roles[i] = section_roles(node);
      const uint64_t old = s.data_offset;
      const uint64_t moved = congruent_at(cursor, old);
      const uint64_t shift = moved - old;  // modulo 2^64: adding it moves back too
      for (std::size_t e = 0; e < node.sections.size(); ++e) {
        if (roles[i][e] == 1) node.sections[e].offset += shift;
      }
      for (BlockExtent& block : node.blocks) {
        // Empty blocks stay {0, 0} instead of taking the shift.
        if (block.length != 0) block.offset += shift;
      }
      s.data_offset = moved;
      // The region moves as a whole, internal padding included, so write_image can copy it with a
      // single call.
      cursor = moved + s.data_bytes;
    }
    // Every node gets the block count derived from the source's block_row_groups.
    s.block_count = static_cast<uint32_t>(block_count);
    s.child_count = node.child_count;
  }

  // Index regions follow all data regions, in node order.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    OutNode& node = nodes[i];
    if (node.donor != kNoSource) continue;
    ColumnSummary& s = node.summary;
    if (s.index_bytes == 0) {
      s.index_offset = 0;
      continue;
    }
    const uint64_t old = s.index_offset;
    const uint64_t moved = congruent_at(cursor, old);
    const uint64_t shift = moved - old;
    for (std::size_t e = 0; e < node.sections.size(); ++e) {
      if (roles[i][e] == 2) node.sections[e].offset += shift;
    }
    s.index_offset = moved;
    cursor = moved + s.index_bytes;
  }
  *footer_offset = cursor;
  return Status::Ok();
}

}  // namespace

void build_nodes(const Parsed& source, const std::vector<bool>& keep,
                 const std::vector<Donor>& donors, std::vector<OutNode>* nodes) {
  const v3::ReaderState& state = source.state;
  nodes->clear();
  // keep[i] refers to the i-th top-level column. Nodes are appended in collect_subtree's order,
  // and a node's position in `nodes` becomes its number in the output.
  for (std::size_t i = 0; i < state.top_level.size(); ++i) {
    if (!keep[i]) continue;
    std::vector<uint32_t> subtree;
    v3::collect_subtree(state, state.top_level[i], &subtree);
    for (uint32_t n : subtree) {
      const v3::Node& from = state.nodes[n];
      OutNode node;
      // Lets write_image find the stored summary whose bytes it copies.
      node.source = n;
      node.name = from.name;
      node.child_count = static_cast<uint32_t>(from.children.size());
      node.chunks = from.chunks;
      node.sections = from.sections;
      node.blocks = from.blocks;
      node.summary = from.summary;
      node.sketch = from.sketch;
      node.statistics = from.statistics;
      nodes->push_back(std::move(node));
    }
  }

  for (uint32_t d = 0; d < donors.size(); ++d) {
    const Donor& donor = donors[d];
    OutNode node;
    node.donor = d;
    node.name = donor.schema.name;
    // Value-initialized entries are absent, so write_image emits a zero-length statistics blob for
    // every row group.
    node.statistics.assign(state.row_groups.size(), RowGroupColumnStatistics{});
    // Every row group's bitmap is a prefix of one zero buffer.
    uint64_t most_rows = 0;
    for (const RowGroupEntry& g : state.row_groups) most_rows = std::max(most_rows, g.row_count);
    // A single zero buffer sized for the largest row group: at most 1000 rows gives 125 bytes, and
    // each row group's validity section uses a prefix of it.
    if (donor.null) node.bitmaps.emplace_back((most_rows + 7) / 8, 0);
    // The hash is recomputed only when the byte count changes from one row group to the next. Row
    // groups of 1000, 1000 and 500 rows hash 125 bytes once, then 63 bytes. The start value can
    // never equal a real count.
    uint64_t hashed_bytes = UINT64_MAX, zero_hash = 0;

    for (const RowGroupEntry& g : state.row_groups) {
      ChunkRecord c = donor.chunk;
      c.length = static_cast<uint32_t>(g.row_count);  // below 2^32: the footer checked it
      // A constant column stores one value.
      c.data_length = 1;
      c.selection_kind = CONSTANT;
      c.value_order = UNORDERED;
      c.vector_flags &= static_cast<uint8_t>(~0x0Bu);  // identity, permutation, all referenced
      c.index_first = 0;
      c.index_count = 0;
      // Every row group gets its own copy of the donor's section entries, so each copy can be
      // given its own offset, while the payload pointers all share the same bytes.
      c.data_first = static_cast<uint32_t>(node.sections.size());
      for (std::size_t k = 0; k < donor.sections.size(); ++k) {
        node.sections.push_back(donor.sections[k]);
        node.payloads.push_back(&donor.payloads[k]);
      }
      // A row group of no rows needs no bitmap: it has no row to mark.
      if (donor.null && g.row_count > 0) {
        const uint64_t bytes = (g.row_count + 7) / 8;
        if (bytes != hashed_bytes) {
          zero_hash = checksum_xxh3_64(node.bitmaps[0].data(), bytes);
          hashed_bytes = bytes;
        }
        SectionEntry validity;
        validity.kind = kValidity;
        validity.encoding = PLAIN;
        validity.codec = CODEC_NONE;
        validity.stored_bytes = validity.encoded_bytes = validity.plain_bytes = bytes;
        validity.checksum = zero_hash;
        node.sections.push_back(validity);
        // The pointer targets the inner vector held by node.bitmaps. Moving the node into `nodes`
        // moves the outer vector's storage without relocating it, so the pointer stays valid.
        node.payloads.push_back(&node.bitmaps[0]);
      }
      // Counts the donor's sections plus the validity section, when there is one.
      c.data_count = static_cast<uint32_t>(node.sections.size() - c.data_first);
      node.chunks.push_back(c);
    }
    nodes->push_back(std::move(node));
  }
}

Status write_image(const Parsed& source, const std::vector<bool>& keep,
                   const std::vector<std::string>& names, const std::vector<Donor>& donors,
                   std::vector<OutNode>& nodes, std::vector<uint8_t>* out) {
  const v3::ReaderState& state = source.state;
  uint64_t footer_offset = 0;
  // Offsets are fixed before anything is written, so a placement failure leaves `out` untouched.
  VINLO_RETURN_IF_ERROR(place(source, nodes, &footer_offset));

  out->clear();
  out->reserve(source.size);
  append_bytes(out, source.data, kFileHeadBytes);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    OutNode& node = nodes[i];
    ColumnSummary& s = node.summary;
    pad_to(out, s.directory_offset);
    DirectoryBlockHeader header;
    header.magic = kDirectoryMagic;
    // The directory names its node by its position in the output.
    header.node = static_cast<uint32_t>(i);
    header.chunk_count = static_cast<uint32_t>(node.chunks.size());
    header.section_count = static_cast<uint32_t>(node.sections.size());
    const std::size_t at = out->size();
    append(out, header);
    append_bytes(out, node.chunks.data(), node.chunks.size() * sizeof(ChunkRecord));
    append_bytes(out, node.sections.data(), node.sections.size() * sizeof(SectionEntry));
    // Computed after place has rewritten the offsets, over the header, the chunk records and the
    // section entries just appended.
    s.directory_checksum = checksum_xxh3_64(out->data() + at, out->size() - at);

    if (node.donor == kNoSource) {
      const ColumnSummary& from = state.nodes[node.source].summary;
      pad_to(out, s.data_offset);
      // One copy of the whole stored region. Its sections' new offsets are the old ones plus the
      // same shift, so everything inside stays consistent.
      append_bytes(out, source.data + from.data_offset, from.data_bytes);
    } else {
      for (std::size_t e = 0; e < node.sections.size(); ++e) {
        // Each donor section is padded to its aligned offset, so the same payload bytes are
        // written once per row group.
        pad_to(out, node.sections[e].offset);
        append_bytes(out, node.payloads[e]->data(), node.sections[e].stored_bytes);
      }
    }
  }
  for (const OutNode& node : nodes) {
    if (node.donor != kNoSource || node.summary.index_bytes == 0) continue;
    const ColumnSummary& from = state.nodes[node.source].summary;
    pad_to(out, node.summary.index_offset);
    append_bytes(out, source.data + from.index_offset, from.index_bytes);
  }
  if (out->size() != footer_offset) {
    return Status(Code::Malformed,
                  "patch_columns: internal — the regions do not end where the layout put the "
                  "footer");
  }

  uint32_t columns = static_cast<uint32_t>(donors.size());
  // The count covers top-level columns only: kept ones plus donors.
  for (bool k : keep) columns += k ? 1 : 0;
  FooterHeader h = state.header;
  h.column_count = columns;
  // Excludes the file head, which is counted from the start of the image.
  h.data_region_bytes = footer_offset - kFileHeadBytes;
  // The footer starts out as its header: an insert into a vector known to be
  // empty is a path gcc's -O3 overflow check misjudges.
  const auto* header_bytes = reinterpret_cast<const uint8_t*>(&h);
  std::vector<uint8_t> footer(header_bytes, header_bytes + sizeof h);
  append_bytes(&footer, source.metadata.writer_tag.data(), source.metadata.writer_tag.size());
  append_bytes(&footer, state.row_groups.data(), state.row_groups.size() * sizeof(RowGroupEntry));
  // Schema entries follow node order: kept columns first, then donors.
  for (std::size_t i = 0; i < source.schema.size(); ++i) {
    if (keep[i]) write_schema_entry(source.schema[i], names[i], &footer);
  }
  for (const Donor& donor : donors) write_schema_entry(donor.schema, donor.schema.name, &footer);

  // Cluster keys renumbered among the kept columns, up to the first one that
  // was dropped: the order a later key refines is gone with it.
  std::vector<uint32_t> position(keep.size(), 0);
  // With keep {true, false, true} the positions are {0, 1, 1}, so a key on column 2 becomes column
  // 1.
  for (uint32_t i = 0, kept = 0; i < keep.size(); ++i) {
    position[i] = kept;
    kept += keep[i] ? 1 : 0;
  }
  std::vector<SortKey> keys;
  for (SortKey key : source.metadata.cluster_keys) {
    if (!keep[key.column]) break;
    key.column = position[key.column];
    keys.push_back(key);
  }
  ClusterSpecHeader spec;
  spec.key_count = static_cast<uint16_t>(keys.size());
  append(&footer, spec);
  append_bytes(&footer, keys.data(), keys.size() * sizeof(SortKey));

  for (const OutNode& node : nodes) {
    append(&footer, node.summary);
    append_bytes(&footer, node.blocks.data(), node.blocks.size() * sizeof(BlockExtent));
    SketchHeader sketch;
    // A node without a sketch gets a default-constructed header and no hashes.
    if (node.sketch.hash_family != NO_SKETCH) {
      sketch.hash_family = node.sketch.hash_family;
      sketch.k = static_cast<uint16_t>(node.sketch.k);
      sketch.hash_count = static_cast<uint32_t>(node.sketch.hashes.size());
    }
    append(&footer, sketch);
    if (node.sketch.hash_family != NO_SKETCH) {
      append_bytes(&footer, node.sketch.hashes.data(), node.sketch.hashes.size() * sizeof(uint64_t));
    }
  }
  for (const OutNode& node : nodes) {
    for (const RowGroupColumnStatistics& entry : node.statistics) {
      StatisticsBlob blob;
      // A present entry writes its fixed-size record, taken from the statistics member; an absent
      // one writes only a blob with length 0.
      blob.statistics_bytes = entry.present ? kStatisticsRecordBytes : 0;
      append(&footer, blob);
      if (entry.present) {
        append_bytes(&footer,
                     reinterpret_cast<const uint8_t*>(&entry) +
                         offsetof(RowGroupColumnStatistics, statistics),
                     kStatisticsRecordBytes);
      }
    }
  }
  if (footer.size() > UINT32_MAX) {
    return Status(Code::Malformed, "patch_columns: footer exceeds 32-bit length");
  }

  append_bytes(out, footer.data(), footer.size());
  // The other tail fields carry over from the source; only the version, the footer length and the
  // checksum are rewritten.
  FileTail tail = source.tail;
  tail.version = kWriteVersion;
  tail.footer_bytes = static_cast<uint32_t>(footer.size());
  tail.set_footer_checksum(checksum_xxh3_64(footer.data(), footer.size()));
  append(out, tail);
  return Status::Ok();
}

}  // namespace vinlo::patch
