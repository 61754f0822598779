// Turning a resolved section's stored bytes into plain bytes (codec first,
// then encoding), the vector-buffer allocator of column assembly, and the
// parser of a column's zone-map section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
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
// check decode_into makes of the whole section is made, and a failure is the
// one decode_into reports, but nothing is allocated for the rest: a packed or
// delta-coded payload decodes its first values alone, a zstd payload is
// decoded once, a window at a time, keeping the part while the same pass
// checks the rest, and a PLAIN payload without a codec is hashed whole while
// its part is copied. (An LZ4 payload, a single block, is decompressed whole:
// at most 255 times its stored bytes.) At or past the plain size, this is
// decode_into.
Status decode_prefix(const SectionRef& ref, const char* column, uint32_t expected_count,
                     size_t item_width, uint64_t keep_bytes, uint8_t* dst);

// Whether a reader that keeps the first `keep_bytes` of a section decodes it
// whole instead: it keeps all of it, or a codec must decode the whole anyway
// and the rest is at most twice the part kept. Memory then goes to at most
// three times what is kept, and the codec writes straight into it: decoding
// in windows costs a copy of every byte, and more where the codec's output
// must wait in its own buffer.
bool decodes_whole(const SectionRef& ref, uint64_t keep_bytes);

// The first `keep_bytes` of a section, as decode_prefix, into a new buffer of
// at least `size` bytes (at least `keep_bytes`), zero-filled past the bytes
// decoded, which replaces `*out`. A section that decodes_whole is decoded
// whole straight into the buffer, made large enough to hold it. A failed
// allocation is reported after the section's pending checksum.
Status decode_kept(const SectionRef& ref, const char* column, uint32_t expected_count,
                   size_t item_width, uint64_t keep_bytes, uint64_t size, TolvekBuffer* out);

// A section's bytes after its codec, handed out from the first on.
class CodecFeed {
 public:
  // The most bytes one take() hands out when the feed decodes in windows.
  static constexpr uint64_t kMaxTake = 16 * 1024;

  // `windowed`: a zstd payload is decoded a window at a time as it is
  // taken, instead of into room of its full size, and what the takes leave
  // is decoded by finish(). A frame whose window is above what decoding in
  // windows keeps (ZstdStream) makes the payload be decoded whole after
  // all, as decode_into decodes it, so that whether a section reads never
  // depends on how much of it is kept. An LZ4 payload, a single block, is
  // always decoded whole, at opening.
  Status open(const SectionRef& ref, const char* column, bool windowed);
  // The payload's size after the codec.
  uint64_t size() const { return size_; }
  // The next `n` bytes, at most kMaxTake when windowed; valid until the next
  // take. The checks that pass at opening keep takes inside the payload; in
  // windows, bytes the codec fails to produce read as zero, and finish()
  // reports the failure. `*readable`, when asked for, is how many bytes may
  // be read from there (at least n): an unpacker loads whole words while
  // they stay inside.
  const uint8_t* take(uint64_t n, uint64_t* readable = nullptr);
  // The next `n` bytes, any number, copied to `dst`: in windows, the codec
  // writes them there itself.
  void copy_to(uint8_t* dst, uint64_t n);
  // Decodes what the takes left, so that every check the codec makes of the
  // payload has been made: its first failure, or Ok.
  Status finish();
  // `found`, a failure found in the bytes taken, unless the codec fails on
  // the payload: decode_into reports the codec's failure first.
  Status settle(Status found);

 private:
  void refill(uint64_t n);
  bool decode_whole_after_all();

  const uint8_t* whole_ = nullptr;  // the payload in memory, when not windowed
  uint64_t size_ = 0;
  uint64_t at_ = 0;  // bytes taken
  TolvekBuffer scratch_;
  ZstdStream zstd_;
  const uint8_t* stored_ = nullptr;  // the payload before the codec
  uint64_t stored_bytes_ = 0;
  const char* column_ = "";
  std::unique_ptr<uint8_t[]> window_;
  uint64_t begin_ = 0;
  uint64_t end_ = 0;
  Status failed_;  // the codec's first failure in windows
};

// A section of values read from the first to the last a piece at a time.
// Opening runs the checks decode_into runs before it hands out values, in
// its order, the codec's included (but for those of a zstd payload decoded
// in windows, made as it is read and by finish()); what is left, reading
// values, cannot fail. The values are never held whole: plain ones are read
// where the codec left them, packed ones unpacked a piece at a time,
// delta-coded ones summed a piece at a time.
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

  // As the feed's: a reader learns here what the codec finds in the rest of
  // the payload, and reports what it found in the values after that.
  Status finish() { return feed_.finish(); }
  Status settle(Status found) { return feed_.settle(std::move(found)); }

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

// allocate_buffer(size, 8, out, overwritten) for the bytes of `ref`, whose
// failure is reported after the section's pending checksum, so that a
// damaged section is reported first; a sound one is hashed only once, as it
// is copied out.
Status allocate_section_buffer(const SectionRef& ref, const char* column, size_t size,
                               TolvekBuffer* out, size_t overwritten);

// Uninitialised room for a section to be decoded into, for the same reason;
// replaces `*out`.
Status allocate_scratch(uint64_t size, TolvekBuffer* out);

// Parses the zone map `ref` of `node`; an absent section clears `out`.
Status parse_zone_map(const SectionRef& ref, const ChunkNode& node, ZoneMap* out);

}  // namespace vinlo::chunk
