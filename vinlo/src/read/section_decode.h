// Turning a resolved section's stored bytes into plain bytes (codec first,
// then encoding), the vector-buffer allocator of column assembly, and the
// parser of a column's zone-map section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tolvek/core/column.h"
#include "vinlo/src/common/layout.h"
#include "vinlo/src/common/read_records.h"
#include "vinlo/src/common/status.h"
#include "vinlo/src/read/chunk_node.h"
#include "vinlo/src/read/section_resolver.h"

namespace vinlo::chunk {

// Decodes `ref` into `dst`, which holds at least `ref.plain_bytes` bytes.
// `expected_count` is the number of values the column's shape requires and
// `item_width` the type's item width (0 where it has none); a caller that
// reads the section as bytes (validity, arena, zone map, Bloom filter) passes
// 0 for both and then only PLAIN payloads are accepted.
Status decode_into(const SectionRef& ref, const char* column, uint32_t expected_count,
                   size_t item_width, uint8_t* dst);

// A section of u32 values (a slot lane) opened for reading a piece at a
// time. Opening runs every check and every step that can fail, in the order
// decode_into runs them (the codec included); what is left, reading values,
// cannot fail. Values are then at hand either as plain words (in the file or
// in the lane's own scratch) or as a bit-packed payload unpacked per piece.
class U32Lane {
 public:
  Status open(const SectionRef& ref, const char* column, uint32_t count);

  // Values [first, first + n) of the section; `first` is a multiple of 8.
  // `room` holds n values and receives them when they must be unpacked.
  const uint32_t* values(uint32_t first, uint32_t n, uint32_t* room) const;
  // The lane's plain words when it has them whole, else null.
  const uint8_t* plain() const { return plain_; }

 private:
  const uint8_t* plain_ = nullptr;
  const uint8_t* packed_ = nullptr;
  uint64_t packed_bytes_ = 0;
  unsigned packed_width_ = 0;  // as checked at opening; the header is not read again
  TolvekBuffer scratch_;
  TolvekBuffer decoded_;
};

// `out` resized to the section's plain bytes and, when there are any, filled.
Status materialize(const SectionRef& ref, const char* column, std::vector<uint8_t>* out);

// Undoes one encoding of `src_bytes` bytes into `plain_bytes` bytes at `dst`.
Status decode_encoded(Encoding encoding, const uint8_t* src, uint64_t src_bytes,
                      uint64_t plain_bytes, const char* column, uint32_t expected_count,
                      size_t item_width, uint8_t* dst);

// A zero-filled block of at least `size` bytes from tolvek_malloc, rounded up
// to `alignment` (a power of two) and never empty; replaces `*out`. The first
// `overwritten` bytes, which the caller decodes into at once, are left as
// they are: a size the file declares but its payload cannot back then costs
// address space rather than memory, since only the bytes a decoder really
// produces are touched.
Status allocate_buffer(size_t size, size_t alignment, TolvekBuffer* out, size_t overwritten = 0);

// Uninitialised room for a section to be decoded into, for the same reason;
// replaces `*out`.
Status allocate_scratch(uint64_t size, TolvekBuffer* out);

// Parses the zone map `ref` of `node`; an absent section clears `out`.
Status parse_zone_map(const SectionRef& ref, const ChunkNode& node, ZoneMap* out);

}  // namespace vinlo::chunk
