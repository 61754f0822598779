// Reading part of a section: the first of its plain bytes, for a reader that
// keeps only the values its rows read (a dictionary up to its largest code,
// an element column up to where its parent's offsets reach, validity up to
// the rows kept). Every check a whole read makes of the section is still
// made, and a failure is the one decode_into reports.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tolvek/core/column.h"
#include "vinlo/src/common/status.h"
#include "vinlo/src/read/section_resolver.h"

namespace vinlo::chunk {

// A whole decode chosen for a part read costs at most this many times the
// part kept.
inline constexpr uint64_t kWholeReadCostFactor = 3;

// Where a whole decode goes: into the column's buffer, which then holds
// every plain byte beside the codec's scratch of an encoded section; or
// into the codec's scratch alone, for a reader that streams the values out
// of it (a SectionStream opened whole: string slot lanes).
enum class WholeInto { kColumn, kStream };

// The part-read policy: whether a reader that keeps the first `keep_bytes`
// of a section's plain bytes decodes the whole section instead of its part.
// - It keeps all of them: whole.
// - No codec: the part, read where the stored bytes lie; the rest is only
//   checked.
// - A zstd frame whose window is above kZstdStreamWindowMax: the section
//   cannot be decoded in windows, so a part read decodes it whole into
//   scratch anyway (CodecFeed); whole then costs no more. But for an encoded
//   section going into the column: its part, unpacked from that scratch,
//   costs less than the whole.
// - Otherwise the rule of a third: whole when that costs at most
//   kWholeReadCostFactor times the part kept, counting the codec's scratch.
//   A PLAIN section under a codec is decoded whole into the column when a
//   third or more of it is kept; an encoded one when more is, by as much as
//   its scratch adds. Below the rule, the part is decoded alone: a zstd
//   payload in windows, an LZ4 one (a single block) whole into scratch that
//   the read frees when it ends.
bool part_read_decodes_whole(const SectionRef& ref, uint64_t keep_bytes, WholeInto into);

// The first `keep_bytes` of a section's plain bytes (a whole number of its
// values) into `dst`, decoding no more than it must: a packed or
// delta-coded payload decodes its first values alone, a zstd payload is
// decoded once, a window at a time, keeping the part while the same pass
// checks the rest, and a PLAIN payload without a codec is hashed whole while
// its part is copied. At or past the plain size, this is decode_into.
Status decode_prefix(const SectionRef& ref, const char* column, uint32_t expected_count,
                     size_t item_width, uint64_t keep_bytes, uint8_t* dst);

// The first `keep_bytes` of a section into a new buffer of at least `size`
// bytes (at least `keep_bytes`), zero-filled past the bytes decoded, which
// replaces `*out`: decode_prefix, or, where the part-read policy decodes the
// section whole, decode_into straight into the buffer, made large enough to
// hold it. A failed allocation is reported after the section's pending
// checksum.
Status decode_kept(const SectionRef& ref, const char* column, uint32_t expected_count,
                   size_t item_width, uint64_t keep_bytes, uint64_t size, TolvekBuffer* out);

}  // namespace vinlo::chunk
