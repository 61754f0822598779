/*
 * Checks a column's directory block against its footer summary and the row-group table, then keeps
 * its chunk records and section entries on the column's node; the read paths build per-row-group
 * chunk nodes from those records. attach_directory must have succeeded for a column and every node
 * below it before read_row_group or read_row_group_metadata reads it, since require_attached walks
 * the whole subtree and refuses any node not yet attached. The checks run over each chunk record's
 * slice of the section list. Two helpers keep each slice's questions to logarithmic cost:
 * next_outside tables find a section that leaves its extent, and RangeExtreme trees give a slice's
 * lowest offset and highest end.
 */
#include "vinlo/src/read/v3_directories.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstring>

#include "vinlo/src/common/checksum.h"
#include "vinlo/src/read/row_group_assembly.h"

namespace vinlo::v3 {
namespace {

using ull = unsigned long long;

// [offset, offset + bytes) lies inside [start, start + length), tested
// without any sum that could wrap.
bool inside(uint64_t offset, uint64_t bytes, uint64_t start, uint64_t length) {
  // Example: offset 10, bytes 5, start 8, length 7 gives into 2, and 5 <= 7 - 2 holds, so the span
  // ends exactly at the extent's end; an offset near 2^64 never forms offset + bytes.
  if (offset < start) return false;
  uint64_t into = offset - start;
  return into <= length && bytes <= length - into;
}

// The top-level nodes are listed in pre-order, hence ascending: a search
// that stays logarithmic keeps attaching every node of a wide file linear.
// Chunk records may name overlapping slices of the section list, so checking
// every slice section by section could cost row groups times sections. These
// answer each slice's questions in logarithmic time after one linear pass.

// The minimum (or maximum) of a list over any range of it.
class RangeExtreme {
 public:
  RangeExtreme(std::vector<uint64_t> values, bool maximum)
      : n_(values.size()), maximum_(maximum), tree_(2 * values.size()) {
    // Leaves sit at [n_, 2n_), so leaf i is tree_[n_ + i].
    std::copy(values.begin(), values.end(), tree_.begin() + static_cast<std::ptrdiff_t>(n_));
    // Walking down from n_ - 1 builds each parent after both of its children. tree_[0] is never
    // used.
    for (std::size_t i = n_; i-- > 1;) tree_[i] = pick(tree_[2 * i], tree_[2 * i + 1]);
  }
  // Over [first, first + count), which lies inside the list.
  uint64_t over(uint64_t first, uint64_t count) const {
    // The identity of pick, which is also the answer for an empty range: UINT64_MAX for a minimum,
    // 0 for a maximum.
    uint64_t result = maximum_ ? 0 : UINT64_MAX;
    // This is a bottom-up walk that takes a node whenever a bound is a right or left child.
    // Example with the minimum of [5, 2, 7, 3]: the leaves are tree_[4..7], and over(1, 2) starts
    // with l = 5 and r = 7. It takes tree_[5] = 2 and tree_[6] = 7, then stops at l = r = 3, so it
    // returns 2.
    for (uint64_t l = first + n_, r = first + count + n_; l < r; l >>= 1, r >>= 1) {
      if (l & 1) result = pick(result, tree_[l++]);
      if (r & 1) result = pick(result, tree_[--r]);
    }
    return result;
  }

 private:
  uint64_t pick(uint64_t a, uint64_t b) const { return maximum_ ? std::max(a, b) : std::min(a, b); }
  std::size_t n_;
  bool maximum_;
  std::vector<uint64_t> tree_;
};

// For each index i, the first section at or after i that `outside` refuses
// (the list's size when none does).
template <typename Outside>
std::vector<uint32_t> next_outside(const std::vector<SectionEntry>& sections, Outside outside) {
  // The extra last entry lets next[i + 1] be read for the final section, and gives an answer for a
  // slice that starts at the list's end.
  std::vector<uint32_t> next(sections.size() + 1);
  next[sections.size()] = static_cast<uint32_t>(sections.size());
  for (std::size_t i = sections.size(); i-- > 0;) {
    // Example: four sections where only index 2 is refused give next = [2, 2, 2, 4, 4]. A slice
    // [1, 3) finds 2 < 3 and fails, while a slice [0, 2) finds 2 and passes.
    next[i] = outside(sections[i]) ? static_cast<uint32_t>(i) : next[i + 1];
  }
  return next;
}

bool is_top_level(const ReaderState& state, uint32_t node) {
  // Needs state.top_level sorted; the pre-order listing makes it ascending.
  return std::binary_search(state.top_level.begin(), state.top_level.end(), node);
}

}  // namespace

Status attach_directory(ReaderState* state, uint32_t n, const uint8_t* bytes, std::size_t length) {
  if (state == nullptr || n >= state->nodes.size()) {
    return fail_read(Code::Malformed, "attach_directory: node %u is not a column node of this file",
                   n);
  }
  Node& node = state->nodes[n];
  const ColumnSummary& s = node.summary;
  const char* name = node.name.c_str();
  const uint64_t row_groups = state->row_groups.size();
  const uint32_t per_block = state->header.block_row_groups;

  // The size is checked before the checksum so that the hash covers exactly the bytes the summary
  // declared.
  if (length != s.directory_bytes) {
    return fail_read(Code::Malformed, "column '%s' directory block was handed %zu bytes but is %u",
                   name, length, s.directory_bytes);
  }
  if (bytes == nullptr) {
    return fail_read(Code::Malformed, "column '%s' directory block was handed no bytes", name);
  }
  // The hash covers the whole block and is checked before any field is parsed. A damaged block
  // therefore fails as a checksum mismatch, not as whichever field happens to look wrong first.
  uint64_t computed = checksum_xxh3_64(bytes, length);
  if (computed != s.directory_checksum) {
    return fail_read(Code::ChecksumMismatch,
                   "column '%s' directory block checksum mismatch: recorded %llu, computed %llu — "
                   "every offset in it is suspect",
                   name, static_cast<ull>(s.directory_checksum), static_cast<ull>(computed));
  }
  if (length < sizeof(DirectoryBlockHeader)) {
    return fail_read(Code::Truncated, "column '%s' directory block is too small for its header",
                   name);
  }
  DirectoryBlockHeader header;
  // The header is copied out by memcpy, so `bytes` needs no alignment.
  std::memcpy(&header, bytes, sizeof header);
  if (header.magic != kDirectoryMagic) {
    return fail_read(Code::Malformed, "column '%s' directory magic is 0x%08X, not 0x%08X", name,
                   header.magic, kDirectoryMagic);
  }
  if (header.node != n) {
    return fail_read(Code::Malformed,
                   "column '%s' directory block names node %u but its summary is node %u", name,
                   header.node, n);
  }
  if (header.chunk_count != row_groups) {
    return fail_read(Code::Malformed,
                   "column '%s' directory block holds %u chunk records for %u row groups", name,
                   header.chunk_count, static_cast<uint32_t>(row_groups));
  }
  // The copies below read chunk_count records and section_count entries straight after the header.
  // They depend on this exact match.
  uint64_t required = directory_block_bytes(header.chunk_count, header.section_count);
  if (length != required) {
    return fail_read(Code::Malformed,
                   "column '%s' directory block is %zu bytes but %u chunks and %u sections need "
                   "%llu",
                   name, length, header.chunk_count, header.section_count,
                   static_cast<ull>(required));
  }

  std::vector<ChunkRecord> chunks(header.chunk_count);
  std::vector<SectionEntry> sections(header.section_count);
  const uint8_t* at = bytes + sizeof(DirectoryBlockHeader);
  if (!chunks.empty()) std::memcpy(chunks.data(), at, chunks.size() * sizeof(ChunkRecord));
  at += chunks.size() * sizeof(ChunkRecord);
  if (!sections.empty()) std::memcpy(sections.data(), at, sections.size() * sizeof(SectionEntry));
  // The loop treats a zero length as a block that no row group has touched yet.
  std::vector<BlockExtent> rebuilt(node.blocks.size());

  // Only top-level nodes must match the row-group table's row counts. Nested nodes may hold other
  // lengths.
  const bool top = is_top_level(*state, n);
  const uint64_t section_count = header.section_count;
  const std::vector<uint32_t> outside_data = next_outside(sections, [&](const SectionEntry& e) {
    return !inside(e.offset, e.stored_bytes, s.data_offset, s.data_bytes);
  });
  const std::vector<uint32_t> outside_index = next_outside(sections, [&](const SectionEntry& e) {
    return !inside(e.offset, e.stored_bytes, s.index_offset, s.index_bytes);
  });
  // Offsets and ends of every section, and of the non-empty ones (an empty
  // one holds the value that never wins). Only slices that passed the extent
  // checks are asked, so no end that is used can have wrapped.
  std::vector<uint64_t> offsets(sections.size()), ends(sections.size());
  std::vector<uint64_t> filled_offsets(sections.size()), filled_ends(sections.size());
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const SectionEntry& e = sections[i];
    offsets[i] = e.offset;
    ends[i] = e.offset + e.stored_bytes;
    filled_offsets[i] = e.stored_bytes > 0 ? e.offset : UINT64_MAX;
    filled_ends[i] = e.stored_bytes > 0 ? ends[i] : 0;
  }
  const RangeExtreme first_of(std::move(offsets), false), last_of(std::move(ends), true);
  const RangeExtreme first_filled_of(std::move(filled_offsets), false);
  const RangeExtreme last_filled_of(std::move(filled_ends), true);

  // This is the highest section end of the last row group that had data sections. Row groups
  // without data sections leave it unchanged.
  uint64_t previous_end = 0;
  for (uint32_t r = 0; r < row_groups; ++r) {
    const ChunkRecord& c = chunks[r];
    if (c.reserved != 0 || c.reserved2 != 0) {
      return fail_read(Code::Malformed, "column '%s' row group %u chunk record reserved bytes are not 0",
                     name, r);
    }
    if (top && c.length != state->row_groups[r].row_count) {
      return fail_read(Code::Malformed,
                     "column '%s' row group %u declares %u rows but the row group table says %llu",
                     name, r, c.length, static_cast<ull>(state->row_groups[r].row_count));
    }
    const uint64_t data_end = uint64_t{c.data_first} + c.data_count;
    const uint64_t index_end = uint64_t{c.index_first} + c.index_count;
    // These ends are computed in 64 bits, so first + count cannot wrap. Both the range trees and
    // the next_outside lookups below require the slice to lie inside the list.
    if (data_end > section_count || index_end > section_count) {
      return fail_read(Code::Malformed,
                     "column '%s' row group %u names sections past the %u in its directory block",
                     name, r, header.section_count);
    }
    // The slice is refused if the first section at or after data_first that leaves the data extent
    // lies before the slice's end.
    if (c.data_count > 0 && outside_data[c.data_first] < data_end) {
      const SectionEntry& e = sections[outside_data[c.data_first]];
      return fail_read(Code::Malformed,
                     "column '%s' row group %u: required section kind %u at [%llu, +%llu) is "
                     "outside the column's data extent",
                     name, r, e.kind, static_cast<ull>(e.offset), static_cast<ull>(e.stored_bytes));
    }
    if (c.index_count > 0 && outside_index[c.index_first] < index_end) {
      const SectionEntry& e = sections[outside_index[c.index_first]];
      return fail_read(Code::Malformed,
                     "column '%s' row group %u: optional section kind %u at [%llu, +%llu) is "
                     "outside the column's index extent",
                     name, r, e.kind, static_cast<ull>(e.offset), static_cast<ull>(e.stored_bytes));
    }
    if (c.data_count == 0) continue;

    const uint64_t first = first_of.over(c.data_first, c.data_count);
    // Each row group's data sections must begin at or after every end of the previous ones. Data
    // regions therefore ascend across row groups, which the block extents rely on.
    if (first < previous_end) {
      return fail_read(Code::Malformed,
                     "column '%s' row group %u's sections begin at %llu, before the previous row "
                     "group's end at %llu",
                     name, r, static_cast<ull>(first), static_cast<ull>(previous_end));
    }
    previous_end = last_of.over(c.data_first, c.data_count);
    const uint64_t first_filled = first_filled_of.over(c.data_first, c.data_count);
    // A row group whose data sections are all empty adds nothing to its block's extent.
    if (first_filled == UINT64_MAX) continue;
    const uint64_t last_filled = last_filled_of.over(c.data_first, c.data_count);
    // Each block holds per_block consecutive row groups. Example: with 4 per block, row group 9
    // falls in block 2.
    std::size_t b = r / per_block;
    if (b >= rebuilt.size()) {
      return fail_read(Code::Malformed,
                     "column '%s' row group %u falls in block %zu but the footer records %zu blocks",
                     name, r, b, rebuilt.size());
    }
    BlockExtent& block = rebuilt[b];
    // The first row group with data in a block sets the block's offset, and each later one moves
    // the end to its own last filled end. Example: [100, 130) and then [130, 160) give offset 100,
    // with length 30 and then 60. Ascending regions keep that end from moving back.
    if (block.length == 0) block.offset = first_filled;
    block.length = last_filled - block.offset;
  }

  // Every recorded block must equal its rebuilt extent, including a block in which no row group
  // carried data.
  for (std::size_t b = 0; b < rebuilt.size(); ++b) {
    const BlockExtent& recorded = node.blocks[b];
    if (recorded.offset != rebuilt[b].offset || recorded.length != rebuilt[b].length) {
      return fail_read(Code::Malformed,
                     "column '%s' block %zu: the footer records [%llu, +%llu) but the directory "
                     "block's chunks span [%llu, +%llu)",
                     name, b, static_cast<ull>(recorded.offset), static_cast<ull>(recorded.length),
                     static_cast<ull>(rebuilt[b].offset), static_cast<ull>(rebuilt[b].length));
    }
  }

  // The node changes only here, after every check has passed, so a refused block leaves the node
  // as it was.
  node.chunks = std::move(chunks);
  node.sections = std::move(sections);
  node.attached = true;
  return Status::Ok();
}

Status resolve_columns(const ReaderState& state, const std::vector<std::string>& names,
                       std::vector<uint32_t>* top, std::vector<uint32_t>* all) {
  top->clear();
  all->clear();
  // No names means every top-level column, in file order.
  if (names.empty()) {
    *top = state.top_level;
  } else {
    // Each name is found by a linear search by name. A repeated name repeats its entry in `top`.
    for (const std::string& name : names) {
      auto match = std::find_if(state.top_level.begin(), state.top_level.end(),
                                [&](uint32_t n) { return state.nodes[n].name == name; });
      if (match == state.top_level.end()) {
        return fail_read(Code::Malformed, "requested column '%s' is not in this file", name.c_str());
      }
      top->push_back(*match);
    }
  }
  // `all` is sorted and stripped of duplicates, so a repeated name does not repeat its subtree
  // there.
  for (uint32_t n : *top) collect_subtree(state, n, all);
  std::sort(all->begin(), all->end());
  all->erase(std::unique(all->begin(), all->end()), all->end());
  return Status::Ok();
}

void collect_subtree(const ReaderState& state, uint32_t node, std::vector<uint32_t>* out) {
  // The node comes first and then its children, in order (pre-order).
  out->push_back(node);
  for (uint32_t child : state.nodes[node].children) collect_subtree(state, child, out);
}

Status require_attached(const ReaderState& state, uint32_t node) {
  const Node& n = state.nodes[node];
  if (!n.attached) {
    return fail_read(Code::Malformed,
                   "column '%s''s directory block is not attached; a ranged reader must "
                   "attach_directories() for every column it reads",
                   n.name.c_str());
  }
  // The whole subtree is checked, and the first unattached node found is the one reported.
  for (uint32_t child : n.children) VINLO_RETURN_IF_ERROR(require_attached(state, child));
  return Status::Ok();
}

void build_chunk_node(const ReaderState& state, uint32_t node, uint32_t row_group,
                      const chunk::ByteSource& source,
                      std::vector<std::unique_ptr<chunk::SectionResolver>>* resolvers,
                      chunk::ChunkNode* out) {
  const Node& n = state.nodes[node];
  const ColumnSummary& s = n.summary;
  // Each node gets its own resolver, owned by the caller's vector. Growing the vector moves the
  // unique_ptrs but not the resolvers, so out->resolver stays valid for as long as the vector
  // holds them.
  resolvers->push_back(std::make_unique<chunk::SectionResolver>(
      source, n.sections, chunk::Extent{s.data_offset, s.data_bytes},
      chunk::Extent{s.index_offset, s.index_bytes}, n.label.c_str(), uint16_t{3}));

  // The caller has checked row_group against the row-group table, and attach_directory refused any
  // block whose chunk count differed from it. The index is therefore within `chunks`.
  const ChunkRecord& c = n.chunks[row_group];
  chunk::ChunkHead& head = out->head;
  head.field_id = n.field_id;
  head.type = n.type;
  head.has_logical = n.has_logical;
  head.vector_flags = c.vector_flags;
  head.selection_kind = c.selection_kind;
  head.value_order = c.value_order;
  head.payloads_elided = c.payloads_elided;
  head.length = c.length;
  head.data_length = c.data_length;
  head.data_first = c.data_first;
  head.data_count = c.data_count;
  head.index_first = c.index_first;
  head.index_count = c.index_count;
  out->slot_count = c.slot_count;
  out->arena_used = c.arena_used;
  out->arena_capacity = c.arena_capacity;
  out->name = n.name;
  out->logical = n.logical;
  // The entry is packed: its record is copied as bytes, never bound by reference.
  const RowGroupColumnStatistics& stats = n.statistics[row_group];
  out->has_statistics = stats.present;
  // Only the statistics member is taken, copied from its offset inside the record's bytes.
  std::memcpy(&out->statistics,
              reinterpret_cast<const uint8_t*>(&stats) + offsetof(RowGroupColumnStatistics, statistics),
              sizeof(ColumnStatistics));
  out->resolver = resolvers->back().get();

  out->children.clear();
  // The children are sized before the recursion fills them in place. The recursion appends
  // resolvers in pre-order.
  out->children.resize(n.children.size());
  for (std::size_t i = 0; i < n.children.size(); ++i) {
    build_chunk_node(state, n.children[i], row_group, source, resolvers, &out->children[i]);
  }
}

Status read_row_group(const ReaderState& state, const chunk::ByteSource& source,
                      uint32_t row_group, const ReadOptions& options, CxxMorsel* out) {
  if (row_group >= state.row_groups.size()) {
    return fail_read(Code::Malformed, "row group %u was requested but this file has %zu", row_group,
                   state.row_groups.size());
  }
  std::vector<uint32_t> top, all;
  VINLO_RETURN_IF_ERROR(resolve_columns(state, options.columns, &top, &all));
  // Only the requested top-level columns are named here; require_attached covers the nodes below
  // them.
  for (uint32_t n : top) VINLO_RETURN_IF_ERROR(require_attached(state, n));

  // The resolvers outlive the chunk nodes that point at them.
  std::vector<std::unique_ptr<chunk::SectionResolver>> resolvers;
  // Sized first so that each node is built in place.
  std::vector<chunk::ChunkNode> nodes(top.size());
  for (std::size_t i = 0; i < top.size(); ++i) {
    build_chunk_node(state, top[i], row_group, source, &resolvers, &nodes[i]);
  }
  // The row count comes from the row-group table, the same value attach_directory matched each
  // top-level chunk's length against.
  return chunk::build_row_group(nodes, state.row_groups[row_group].row_count, options, out);
}

Status read_row_group_metadata(const ReaderState& state, const chunk::ByteSource& source,
                               uint32_t row_group, RowGroupMetadata* out) {
  if (row_group >= state.row_groups.size()) {
    return fail_read(Code::Malformed, "row group %u was requested but this file has %zu", row_group,
                   state.row_groups.size());
  }
  out->row_count = state.row_groups[row_group].row_count;
  // Built in place: moving a ColumnMetadata would bind its packed statistics.
  out->columns = std::vector<ColumnMetadata>(state.top_level.size());
  // Every top-level column is filled, whatever columns any read options name.
  for (std::size_t i = 0; i < state.top_level.size(); ++i) {
    uint32_t n = state.top_level[i];
    VINLO_RETURN_IF_ERROR(require_attached(state, n));
    // These resolvers and this node last for one column only. fill_metadata finishes with them
    // before the next iteration frees them.
    std::vector<std::unique_ptr<chunk::SectionResolver>> resolvers;
    chunk::ChunkNode node;
    build_chunk_node(state, n, row_group, source, &resolvers, &node);
    VINLO_RETURN_IF_ERROR(chunk::fill_metadata(node, &out->columns[i]));
  }
  return Status::Ok();
}

}  // namespace vinlo::v3
