// Files of a few hundred bytes to a few dozen kilobytes whose STORED column
// declares up to 2^32 - 1 rows, the most a 32-bit count holds. A loop that
// stepped a 32-bit counter a piece at a time up to such a count wrapped past
// it and never ended. Each shape comes as a version-2 file assembled field by
// field and as its version-3 twin.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "read/crafted_files.h"
#include "tolvek/core/types.h"
#include "v2/claim_files.h"
#include "v2/v2_file_builder.h"
#include "vinlo/src/common/bitpack.h"

namespace full_count {

using v2_build::Bytes;

inline constexpr uint32_t kMost = UINT32_MAX;

// The value every row reads: code 0 of the dictionary, or an empty string.
inline constexpr int64_t kValue = 42;

enum class Values { kInt64, kVarchar };

// How the declared rows are stored. Every code is 0 either way, and so is
// every word of a string's slot.
enum class Stored {
  // Codes, and a string column's four slot lanes, bit-packed at width 0:
  // eight bytes for any count, and a width that shows every value in range,
  // so a reader need not look at those it does not keep.
  kWidthZero,
  // The codes of an INT64 column bit-packed at width 1, which allows a code
  // past its one value, or the lengths of a string column's slots at width 4,
  // which allows a string past the inline ones: every value must be read.
  // Compressed with zstd into blocks of repeated bytes, four stored bytes
  // for each 128 KiB of packed zeros.
  kEveryValueRead,
};

// A section as version 3 describes it; version 2 takes the same fields.
using Part = crafted::Section;

inline Part plain_part(uint16_t kind, const Bytes& bytes) {
  return Part{kind, bytes, vinlo::PLAIN, vinlo::CODEC_NONE, bytes.size(), bytes.size()};
}

// A zstd frame of `head` in a raw block, then `zeros` zero bytes in blocks
// of one repeated byte of at most 128 KiB each, the frame's window.
inline Bytes zstd_head_and_zeros(const Bytes& head, uint64_t zeros) {
  constexpr uint32_t kBlock = 128 * 1024;
  Bytes frame = {0x28, 0xB5, 0x2F, 0xFD, 0x00, (17 - 10) << 3};
  auto block = [&frame](uint32_t size, uint32_t type, bool last) {
    const uint32_t header = size << 3 | type << 1 | (last ? 1u : 0u);
    for (int b = 0; b < 3; ++b) frame.push_back(static_cast<uint8_t>(header >> (8 * b)));
  };
  block(static_cast<uint32_t>(head.size()), 0, zeros == 0);
  frame.insert(frame.end(), head.begin(), head.end());
  for (uint64_t left = zeros; left > 0;) {
    const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(left, kBlock));
    left -= size;
    block(size, 1, left == 0);
    frame.push_back(0);
  }
  return frame;
}

// `count` zero values of 4 bytes, bit-packed at `width`: bare when the width
// is 0, zstd-compressed otherwise.
inline Part packed_zeros(uint16_t kind, uint32_t count, uint8_t width) {
  vinlo::BitPackHeader h;
  h.count = count;
  h.width = width;
  Bytes head(sizeof h);
  std::memcpy(head.data(), &h, sizeof h);
  const uint64_t body = (uint64_t{count} * width + 7) / 8;
  Part p;
  p.kind = kind;
  p.encoding = vinlo::BITPACK;
  p.encoded_bytes = sizeof h + body;
  p.plain_bytes = 4 * uint64_t{count};
  if (width == 0) {
    p.stored = head;
  } else {
    p.codec = vinlo::CODEC_ZSTD;
    p.stored = zstd_head_and_zeros(head, body);
  }
  return p;
}

// The sections of a STORED column of `rows` rows, every code 0: an INT64 one
// holds one value, a VARCHAR one declares `rows` empty strings.
inline std::vector<Part> stored_parts(Values values, Stored stored, uint32_t rows) {
  const bool every = stored == Stored::kEveryValueRead;
  std::vector<Part> parts;
  if (values == Values::kInt64) {
    parts.push_back(plain_part(vinlo::kData, claim_files::le64({kValue})));
    parts.push_back(packed_zeros(vinlo::kSelection, rows, every ? 1 : 0));
  } else {
    for (uint16_t k = 0; k < 4; ++k) {
      parts.push_back(packed_zeros(static_cast<uint16_t>(vinlo::kSlotLane0 + k), rows,
                                   every && k == 0 ? 4 : 0));
    }
    parts.push_back(packed_zeros(vinlo::kSelection, rows, 0));
  }
  return parts;
}

inline uint32_t data_length_of(Values values, uint32_t rows) {
  return values == Values::kInt64 ? 1 : rows;
}

// ------------------------------------------------------------------ version 2

inline v2_build::Column v2_stored(Values values, Stored stored, const std::string& name,
                                  uint32_t rows) {
  v2_build::Column c;
  c.field_id = 7;
  c.name = name;
  c.type = values == Values::kInt64 ? v2_build::kTypeInt64 : v2_build::kTypeVarchar;
  c.length = rows;
  c.data_length = data_length_of(values, rows);
  c.selection_kind = vinlo::STORED;
  if (values == Values::kVarchar) c.slot_count = rows;
  for (const Part& p : stored_parts(values, stored, rows)) {
    c.data.push_back({.kind = p.kind, .encoding = p.encoding, .codec = p.codec, .stored = p.stored,
                      .encoded_bytes = p.encoded_bytes, .plain_bytes = p.plain_bytes});
  }
  return c;
}

inline Bytes v2_file(v2_build::Column column) {
  return v2_build::build(v2_build::file_of(std::move(column))).bytes;
}

// An ARRAY "a" of one row, offsets 0 and 1, over a STORED element column of
// `element_rows` rows: the one list reads one element.
inline Bytes v2_one_list(Values values, Stored stored, uint32_t element_rows) {
  v2_build::Column a;
  a.field_id = 7;
  a.name = "a";
  a.type = v2_build::kTypeArray;
  a.length = a.data_length = 1;
  a.data.push_back(v2_build::plain_section(v2_build::kKindData, claim_files::le32({0, 1})));
  a.children = {v2_stored(values, stored, "a.element", element_rows)};
  return v2_file(a);
}

// A top-level STORED column "k" of `rows` rows.
inline Bytes v2_rows(Values values, Stored stored, uint32_t rows) {
  return v2_file(v2_stored(values, stored, "k", rows));
}

// ------------------------------------------------------------------ version 3

inline crafted::NodeChunk v3_stored(Values values, Stored stored, uint32_t rows) {
  crafted::NodeChunk chunk;
  vinlo::ChunkRecord& r = chunk.record;
  r.length = rows;
  r.data_length = data_length_of(values, rows);
  r.selection_kind = vinlo::STORED;
  if (values == Values::kVarchar) r.slot_count = rows;
  chunk.sections = stored_parts(values, stored, rows);
  return chunk;
}

inline uint32_t type_of(Values values) { return values == Values::kInt64 ? INT64 : VARCHAR; }

inline Bytes v3_one_list(Values values, Stored stored, uint32_t element_rows) {
  crafted::NodeChunk list;
  list.record.length = list.record.data_length = 1;
  list.record.selection_kind = vinlo::IDENTITY;
  list.sections.push_back(plain_part(vinlo::kData, claim_files::le32({0, 1})));
  return crafted::tree_file({footer_fixture::array_column("a", type_of(values))}, 1,
                            {list, v3_stored(values, stored, element_rows)});
}

inline Bytes v3_rows(Values values, Stored stored, uint32_t rows) {
  return crafted::tree_file({footer_fixture::Column("k", type_of(values))}, rows,
                            {v3_stored(values, stored, rows)});
}

}  // namespace full_count
