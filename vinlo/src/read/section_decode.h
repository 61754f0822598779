// Turning a resolved section's stored bytes into plain bytes (codec first,
// then encoding), the vector-buffer allocator of column assembly, and the
// parser of a column's zone-map section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tolvek/core/column.h"
#include "vinlo/src/common/codecs.h"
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

// The first `keep_bytes` of a section's plain bytes (a whole number of its
// values) into `dst`, for a reader that keeps only some of the values: every
// check decode_into makes of the whole section is made, in its order, but
// nothing is allocated for the rest: a packed or delta-coded payload decodes
// its first values alone, and a zstd payload is decoded a window at a time.
// (An LZ4 payload, a single block, is decompressed whole: at most 255 times
// its stored bytes.) At or past the plain size, this is decode_into.
Status decode_prefix(const SectionRef& ref, const char* column, uint32_t expected_count,
                     size_t item_width, uint64_t keep_bytes, uint8_t* dst);

// A section's bytes after its codec, handed out from the first on.
class CodecFeed {
 public:
  // The most bytes one take() hands out when the feed decodes in windows.
  static constexpr uint64_t kMaxTake = 16 * 1024;

  // `windowed`: a zstd payload is decoded a window at a time, once whole to
  // check it and then again as it is taken, instead of into room of its
  // full size. An LZ4 payload, a single block, is always decoded whole.
  Status open(const SectionRef& ref, const char* column, bool windowed);
  // The payload's size after the codec.
  uint64_t size() const { return size_; }
  // The next `n` bytes, at most kMaxTake when windowed; valid until the next
  // take. The checks that pass at opening keep takes inside the payload; in
  // windows, bytes that a payload written meanwhile no longer holds read as
  // zero. `*readable`, when asked for, is how many bytes may be read from
  // there (at least n): an unpacker loads whole words while they stay inside.
  const uint8_t* take(uint64_t n, uint64_t* readable = nullptr);

 private:
  const uint8_t* whole_ = nullptr;  // the payload in memory, when not windowed
  uint64_t size_ = 0;
  uint64_t at_ = 0;
  TolvekBuffer scratch_;
  ZstdStream zstd_;
  std::unique_ptr<uint8_t[]> window_;
  uint64_t begin_ = 0;
  uint64_t end_ = 0;
};

// A section of values read from the first to the last a piece at a time.
// Opening runs every check and every step that can fail, in the order
// decode_into runs them (the codec included); what is left, reading values,
// cannot fail. The values are never held whole: plain ones are read where
// the codec left them, packed ones unpacked a piece at a time, delta-coded
// ones summed a piece at a time.
class SectionStream {
 public:
  static constexpr uint32_t kPiece = 1024;

  // `count` values of `width` bytes (4 or 8 where the section is encoded);
  // `windowed` as for CodecFeed.
  Status open(const SectionRef& ref, const char* column, uint32_t count, size_t width,
              bool windowed);

  // The next `n` values (at most kPiece, and a multiple of 8 unless no more
  // are asked for), at an address aligned for them: in the section's bytes,
  // in the stream's own room, or in `room`, which holds n values. Valid until
  // the next call.
  const uint8_t* next(uint32_t n, uint8_t* room);

  // No value the stream hands out exceeds this, as its encoding alone tells
  // (known at opening): 2^width - 1 for packed values, the first value where
  // every delta is 0; UINT64_MAX where the encoding bounds nothing.
  uint64_t most() const { return most_; }

 private:
  CodecFeed feed_;
  Encoding encoding_ = PLAIN;
  size_t width_ = 0;
  unsigned bits_ = 0;        // as checked at opening; the header is not read again
  uint32_t done_ = 0;        // values handed out
  uint32_t count_ = 0;
  uint64_t previous_ = 0;    // delta-coded: the value after those handed out
  uint64_t most_ = UINT64_MAX;
  std::unique_ptr<uint8_t[]> sums_;  // delta-coded: a piece and the value after it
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
