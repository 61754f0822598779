// What the fuzz targets share: the work an input may make them do, reading
// every value of a batch, and resealing a mutated file so that mutations
// reach the checks behind the footer, directory and section checksums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tolvek/core/column.h"
#include "tolvek/core/string_layout.h"
#include "tolvek/core/types.h"
#include "vinlo/src/common/checksum.h"
#include "vinlo/src/common/layout.h"
#include "vinlo/src/common/read_records.h"
#include "vinlo/src/read/chunk_node.h"
#include "vinlo/src/read/section_resolver.h"
#include "vinlo/src/read/v3_directories.h"
#include "vinlo/src/read/v3_footer.h"
#include "vinlo/src/v2/reader.h"
#include "vinlo/src/v2/row_group.h"

namespace fuzz {

using namespace vinlo;

inline volatile uint64_t g_sink = 0;

// A file of a few kilobytes may declare work that a read must do, and this
// build does it a hundred times slower than a release build: the 66 KB of
// tests/data/untrusted/list_of_2p32_strings.vinlo, whose 2^32 - 1 string
// lengths are each read (3 to 4 s in release; README, "Files you do not
// trust"), took 556 s as one input of fuzz_read, and 485 bytes that declare
// 2^27 rows of one value took 48 s. The format allows both, so neither is a
// hang, but run.sh fails an input that runs past 30 s. So each input gets an
// allowance of work, in units of a row or a value:
//   - before a read, from what its chunks declare: each row of a top-level
//     chunk, and two for each byte that the codec of one of its sections
//     yields (`encoded_bytes`: a section is decoded whole, and a byte holds
//     up to eight bit-packed values);
//   - after it, what the batch holds beyond that: every column's values
//     and its element columns' rows, which its codes and offsets reach and
//     which are known only then (an element chunk may declare 2^32 - 1 rows
//     of which a read keeps the one a list reaches, as seeds do);
//   - touching it, each row visited (an element as often as lists reach
//     it) and each 16 bytes of a longer value.
// A read that the allowance does not cover is not made, and touching stops
// where it runs out; an input goes past it by at most the read that found
// what its codes and offsets reach, whose largest, a selection of 1 GiB,
// took 3 s. Per unit, inputs that declare 2^24 codes bit-packed at width 1,
// 2^24 string lengths at width 4, 2^24 rows, or lists that reach 2^24
// elements took at most 31, 21, 68 and 62 ns in the slowest target, on a
// busy machine. So 2^27 units take about 9 s at most, under a third of the
// limit, which leaves the rest for that one read and a slower machine. Of the
// seeds crafted_strings.vinlo takes the most, 50 million units in 2 s, and no
// input that the fuzzers reached from the seeds in two minutes took more.
inline constexpr uint64_t kInputWork = uint64_t{1} << 27;

// Declared counts are 64-bit and may sum past 2^64.
inline uint64_t add_work(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// What the sections of a column chunk and its descendants yield from their
// codecs, of those that pass the reader's checks: a section that lies outside
// the file, fails its checksum or declares more than its stored bytes can
// yield is refused before it is decoded, and mutations make such sections all
// the time.
inline uint64_t declared_bytes(const chunk::ChunkNode& node) {
  const chunk::SectionResolver& resolver = *node.resolver;
  uint64_t sum = 0;
  auto add_slice = [&](uint32_t first, uint32_t count, bool index) {
    for (uint64_t i = first; i < uint64_t{first} + count && i < resolver.entries->size(); ++i) {
      chunk::SectionRef ref;
      if (resolver.resolve((*resolver.entries)[i], node.name.c_str(), index, &ref).ok()) {
        sum = add_work(sum, ref.encoded_bytes);
      }
    }
  };
  add_slice(node.head.data_first, node.head.data_count, false);
  add_slice(node.head.index_first, node.head.index_count, true);
  for (const chunk::ChunkNode& child : node.children) sum = add_work(sum, declared_bytes(child));
  return sum;
}

// What a read of one top-level column of a row group declares.
struct ColumnWork {
  std::string name;
  uint64_t units = 0;
};

// Each top-level column's declared work in row group `group` of `file`, the
// reader.size bytes that `reader` was opened on, in file order. A column
// whose chunks the reader cannot reach (a directory not attached, a
// row-group footer refused) declares none: its read fails before decoding.
inline std::vector<ColumnWork> declared_work(const FileReader& reader, uint32_t group, const uint8_t* file) {
  std::vector<ColumnWork> out;
  auto add = [&out](const chunk::ChunkNode& node) {
    const uint64_t bytes = declared_bytes(node);
    out.push_back({node.name, add_work(node.head.length, add_work(bytes, bytes))});
  };
  if (reader.v3_state && group < reader.v3_state->row_groups.size()) {
    const v3::ReaderState& state = *reader.v3_state;
    const chunk::ByteSource source({FetchedRange{0, reader.size, file}});
    for (uint32_t n : state.top_level) {
      if (!v3::require_attached(state, n).ok()) {
        out.push_back({state.nodes[n].name, 0});
        continue;
      }
      std::vector<std::unique_ptr<chunk::SectionResolver>> resolvers;
      chunk::ChunkNode node;
      v3::build_chunk_node(state, n, group, source, &resolvers, &node);
      add(node);
    }
  } else if (reader.v2_state && group < reader.v2_state->row_groups.size()) {
    v2::OpenedRowGroup opened;
    if (v2::open_row_group_nodes(file, reader.v2_state->row_groups[group], group, &opened).ok()) {
      for (const chunk::ChunkNode& node : opened.nodes) add(node);
    }
  }
  return out;
}

// The units of a read of `columns` (every column when empty; a name given
// twice is read twice) of a row group whose columns declare `group`.
inline uint64_t units_of(const std::vector<ColumnWork>& group, const std::vector<std::string>& columns = {}) {
  uint64_t units = 0;
  if (columns.empty()) {
    for (const ColumnWork& c : group) units = add_work(units, c.units);
  }
  for (const std::string& name : columns) {
    for (const ColumnWork& c : group) {
      if (c.name == name) {
        units = add_work(units, c.units);
        break;
      }
    }
  }
  return units;
}

// What a batch column holds beyond the rows its chunk declared: its values,
// and its element columns' rows and values.
inline uint64_t held(const TolvekVector& v, const VectorOwner* owner) {
  uint64_t n = v.data_length;
  if (v.type == ARRAY && owner != nullptr && owner->child) {
    const TolvekVector& elements = owner->child->view;
    n = add_work(n, add_work(elements.length, held(elements, owner->child.get())));
  }
  return n;
}

inline uint64_t held(const CxxMorsel& m) {
  uint64_t n = 0;
  for (const CxxColumn& c : m.columns) n = add_work(n, held(c.view, c.owner.get()));
  return n;
}

// The work that one input may still make a target do.
class Allowance {
 public:
  // Takes `units` of work about to be done, when they are left.
  bool take(uint64_t units) {
    if (units > left_) return false;
    left_ -= units;
    return true;
  }

  // Counts work already done, which may be more than was left.
  void spend(uint64_t units) { left_ = units < left_ ? left_ - units : 0; }

  bool admits(const std::vector<ColumnWork>& group, const std::vector<std::string>& columns = {}) {
    return take(units_of(group, columns));
  }

  // Reads every value of `m`, after counting what it holds, as far as the
  // allowance goes.
  void touch(const CxxMorsel& m) {
    spend(held(m));
    uint64_t h = m.row_count;
    for (const CxxColumn& c : m.columns) h += touch_rows(c.view, c.owner.get(), 0, c.view.length);
    g_sink = g_sink + h;
  }

 private:
  uint64_t touch_rows(const TolvekVector& v, const VectorOwner* owner, uint32_t begin, uint32_t end);
  uint64_t touch_row(const TolvekVector& v, const VectorOwner* owner, uint32_t row);

  // Each 16 bytes of a value cost a unit on top of its row's.
  static constexpr uint64_t kBytesPerUnit = 16;

  uint64_t left_ = kInputWork;
};

// Reads every byte that row `row`'s value consists of.
inline uint64_t Allowance::touch_row(const TolvekVector& v, const VectorOwner* owner, uint32_t row) {
  uint64_t h = row;
  if (v.validity != nullptr) h += (v.validity[row / 8] >> (row % 8)) & 1;
  if (v.type == NULL_TYPE || v.data == nullptr) return h;
  const uint32_t j = v.selection[row];
  const auto* data = static_cast<const uint8_t*>(v.data);
  if (v.type == BOOL) return h + data[j / 8];
  if (tolvek_is_string_type(v.type)) {
    const auto* block = static_cast<const TolvekStringBuffer*>(v.data);
    const TolvekStringSlot& s = block->slots[j];
    h += s.length + s.prefix + s.lane2 + s.offset;
    if (s.length > kStringInlineMax && !block->payloads_elided && take(s.length / kBytesPerUnit)) {
      for (uint32_t k = 0; k < s.length; ++k) h += block->arena[s.offset + k];
    }
    return h;
  }
  if (v.type == ARRAY) {
    const auto* offsets = reinterpret_cast<const int32_t*>(data);
    if (owner != nullptr && owner->child) {
      h += touch_rows(owner->child->view, owner->child.get(), static_cast<uint32_t>(offsets[j]),
                      static_cast<uint32_t>(offsets[j + 1]));
    }
    return h;
  }
  const uint64_t width = tolvek_type_itemsize(v.type, owner ? owner->logical : nullptr);
  if (!take(width / kBytesPerUnit)) return h;
  for (uint64_t k = 0; k < width; ++k) h += data[j * width + k];
  return h;
}

inline uint64_t Allowance::touch_rows(const TolvekVector& v, const VectorOwner* owner, uint32_t begin,
                                      uint32_t end) {
  uint64_t h = 0;
  for (uint32_t i = begin; i < end && take(1); ++i) h += touch_row(v, owner, i);
  return h;
}

inline void put_checksum(std::vector<uint8_t>& f, size_t at, uint64_t value) {
  std::memcpy(f.data() + at, &value, sizeof value);
}

// Every section's checksum, every directory block's, then the footer's.
inline void reseal(std::vector<uint8_t>& f) {
  if (f.size() < kMinFileBytes) return;
  const size_t tail_at = f.size() - kFileTailBytes;
  FileTail tail;
  std::memcpy(&tail, f.data() + tail_at, sizeof tail);
  if (tail.footer_bytes > f.size() - kFileHeadBytes - kFileTailBytes) return;
  const uint64_t footer_offset = tail_at - tail.footer_bytes;
  auto seal_footer = [&] {
    put_checksum(f, tail_at + 4, checksum_xxh3_64(f.data() + footer_offset, tail.footer_bytes));
  };
  seal_footer();

  FileMetadata metadata;
  v3::ReaderState state;
  if (!v3::parse_footer(f.data() + footer_offset, tail.footer_bytes, footer_offset, &metadata, &state).ok()) {
    return;
  }
  for (const v3::Node& node : state.nodes) {
    const ColumnSummary& s = node.summary;
    uint8_t* block = f.data() + s.directory_offset;  // inside the data region: the footer checked it
    if (s.directory_bytes >= sizeof(DirectoryBlockHeader)) {
      DirectoryBlockHeader header;
      std::memcpy(&header, block, sizeof header);
      const uint64_t first = sizeof header + uint64_t{sizeof(ChunkRecord)} * header.chunk_count;
      for (uint64_t i = 0; i < header.section_count; ++i) {
        const uint64_t at = first + sizeof(SectionEntry) * i;
        if (at + sizeof(SectionEntry) > s.directory_bytes) break;
        SectionEntry e;
        std::memcpy(&e, block + at, sizeof e);
        if (e.offset > f.size() || e.stored_bytes > f.size() - e.offset) continue;
        e.checksum = checksum_xxh3_64(f.data() + e.offset, e.stored_bytes);
        std::memcpy(block + at, &e, sizeof e);
      }
    }
    // The summary as the footer holds it: find it and seal the block.
    const uint8_t* footer = f.data() + footer_offset;
    for (size_t at = 0; at + sizeof(ColumnSummary) <= tail.footer_bytes; ++at) {
      if (std::memcmp(footer + at, &s, sizeof s) == 0) {
        put_checksum(f, footer_offset + at + offsetof(ColumnSummary, directory_checksum),
                     checksum_xxh3_64(block, s.directory_bytes));
        break;
      }
    }
  }
  seal_footer();
}

}  // namespace fuzz
