// Whole-file reads of arbitrary bytes: metadata, every row group's metadata,
// and every row group as a batch, whole and column by column (string columns
// also length-only), with every value of every batch read back. Each input
// runs twice: as given, and with its checksums recomputed, so that mutations
// reach the checks behind the footer, directory and section checksums.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tolvek/core/column.h"
#include "tolvek/core/string_layout.h"
#include "tolvek/core/types.h"
#include "vinlo/src/common/checksum.h"
#include "vinlo/src/common/layout.h"
#include "vinlo/src/common/read_records.h"
#include "vinlo/src/read/read_ops.h"
#include "vinlo/src/read/v3_footer.h"

namespace {

using namespace vinlo;

constexpr uint32_t kMaxRowGroups = 8;
constexpr size_t kMaxColumns = 48;

volatile uint64_t g_sink = 0;

uint64_t touch_rows(const TolvekVector& v, const VectorOwner* owner, uint32_t begin, uint32_t end);

// Reads every byte that row `row`'s value consists of.
uint64_t touch_row(const TolvekVector& v, const VectorOwner* owner, uint32_t row) {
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
    if (s.length > kStringInlineMax && !block->payloads_elided) {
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
  for (uint64_t k = 0; k < width; ++k) h += data[j * width + k];
  return h;
}

uint64_t touch_rows(const TolvekVector& v, const VectorOwner* owner, uint32_t begin, uint32_t end) {
  uint64_t h = 0;
  for (uint32_t i = begin; i < end; ++i) h += touch_row(v, owner, i);
  return h;
}

void touch(const CxxMorsel& m) {
  uint64_t h = m.row_count;
  for (const CxxColumn& c : m.columns) h += touch_rows(c.view, c.owner.get(), 0, c.view.length);
  g_sink = g_sink + h;
}

void read_everything(const uint8_t* data, size_t size) {
  FileMetadata metadata;
  (void)read_metadata(data, size, &metadata);

  FileReader reader;
  if (!open_reader(data, size, &reader).ok()) return;
  const uint32_t row_groups =
      static_cast<uint32_t>(std::min<size_t>(reader.metadata.row_groups.size(), kMaxRowGroups));
  for (uint32_t g = 0; g <= row_groups; ++g) {  // one past the last, too
    RowGroupMetadata rg;
    (void)read_row_group_metadata(data, size, g, &rg);
    CxxMorsel all;
    if (read_morsel(reader, g, ReadOptions{}, &all).ok()) touch(all);
    for (size_t c = 0; c < reader.metadata.columns.size() && c < kMaxColumns; ++c) {
      const ColumnSchema& column = reader.metadata.columns[c];
      CxxMorsel one;
      if (read_morsel(reader, g, ReadOptions{{column.name}, {}}, &one).ok()) touch(one);
      if (tolvek_is_string_type(column.type)) {
        CxxMorsel lengths;
        if (read_morsel(reader, g, ReadOptions{{column.name, column.name}, {1, 0}}, &lengths).ok()) {
          touch(lengths);
        }
      }
    }
  }
}

void put_checksum(std::vector<uint8_t>& f, size_t at, uint64_t value) {
  std::memcpy(f.data() + at, &value, sizeof value);
}

// Recomputes the checksums of a file whose footer still parses: every
// section's, every directory block's, then the footer's.
void reseal(std::vector<uint8_t>& f) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reads get a buffer of exactly the input's size, so that a read past
  // its end shows.
  std::vector<uint8_t> file(data, data + size);
  read_everything(file.data(), file.size());
  reseal(file);
  read_everything(file.data(), file.size());
  return 0;
}
