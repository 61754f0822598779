// What the fuzz targets share: reading every value of a batch, and
// resealing a mutated file so that mutations reach the checks behind the
// footer, directory and section checksums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tolvek/core/column.h"
#include "tolvek/core/string_layout.h"
#include "tolvek/core/types.h"
#include "vinlo/src/common/checksum.h"
#include "vinlo/src/common/layout.h"
#include "vinlo/src/common/read_records.h"
#include "vinlo/src/read/v3_footer.h"

namespace fuzz {

using namespace vinlo;

inline volatile uint64_t g_sink = 0;

inline uint64_t touch_rows(const TolvekVector& v, const VectorOwner* owner, uint32_t begin, uint32_t end);

// Reads every byte that row `row`'s value consists of.
inline uint64_t touch_row(const TolvekVector& v, const VectorOwner* owner, uint32_t row) {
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

inline uint64_t touch_rows(const TolvekVector& v, const VectorOwner* owner, uint32_t begin, uint32_t end) {
  uint64_t h = 0;
  for (uint32_t i = begin; i < end; ++i) h += touch_row(v, owner, i);
  return h;
}

inline void touch(const CxxMorsel& m) {
  uint64_t h = m.row_count;
  for (const CxxColumn& c : m.columns) h += touch_rows(c.view, c.owner.get(), 0, c.view.length);
  g_sink = g_sink + h;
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
