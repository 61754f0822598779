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

// A whole decode chosen for a part read costs at most this many times what
// the read keeps.
inline constexpr uint64_t kWholeReadCostFactor = 3;

// Where a whole decode goes: into the column's buffer, which then holds
// every plain byte beside the codec's scratch of an encoded section; or
// into the codec's scratch alone, for a reader that streams the values out
// of it (a SectionStream opened whole: string slot lanes) and keeps its part
// elsewhere.
enum class WholeInto { kColumn, kStream };

// What the read holds and keeps beside the section being decided on, for a
// reader that reads several sections at once: a string column's slots, and
// the slot lanes it has already opened. A column reading one section at a
// time has nothing beside it.
struct ReadBeside {
  uint64_t held = 0;  // held while the section is decoded
  uint64_t kept = 0;  // of that, what the read keeps
};

// The part-read policy, the one cost model of every reader that keeps part
// of a section: whether a reader that keeps the first `keep_bytes` of a
// section's plain bytes decodes the whole section instead of its part.
// - It keeps all of them: whole.
// - It keeps none: the part; the section is only checked.
// - No codec: the part, read where the stored bytes lie; the rest is only
//   checked.
// - A zstd frame whose window is above kZstdStreamWindowMax: the section
//   cannot be decoded in windows, so a part read decodes it whole into
//   scratch anyway (CodecFeed); whole then costs no more. But for an encoded
//   section going into the column: its part, unpacked from that scratch,
//   costs less than the whole.
// - Otherwise the rule of a third: whole when what the read then holds, the
//   section decoded whole (its plain bytes in the column, and the codec's
//   scratch of an encoded one; the scratch alone for a stream) beside
//   `beside.held`, is at most kWholeReadCostFactor times what it keeps: the
//   part kept in the column (none for a stream) and `beside.kept`. For a
//   PLAIN section read alone under a codec, that is when a third or more of
//   it is kept. Below the rule, the part is decoded alone: a zstd payload in
//   windows, which holds the frame's window beside it; an LZ4 one (a single
//   block) whole into scratch that the read frees when it ends.
bool part_read_decodes_whole(const SectionRef& ref, uint64_t keep_bytes, WholeInto into,
                             ReadBeside beside = {});

// The bytes a reader that keeps the first `keep_bytes` of a section into a
// buffer of its own makes room for: the section's plain bytes where the
// part-read policy decodes it whole into the column, else `keep_bytes`.
uint64_t part_read_room(const SectionRef& ref, uint64_t keep_bytes, ReadBeside beside = {});

// The first `keep_bytes` of a section's plain bytes (a whole number of its
// values) into `dst`, which holds part_read_room(ref, keep_bytes, beside)
// bytes: decode_into straight into `dst` where the part-read policy decodes
// the section whole, else decode_prefix. `dst` may be null when it keeps
// nothing. The readers take the policy from here, or from decode_kept.
Status decode_part(const SectionRef& ref, const char* column, uint32_t expected_count,
                   size_t item_width, uint64_t keep_bytes, uint8_t* dst, ReadBeside beside = {});

// The part alone, whatever the policy: the first `keep_bytes` into `dst`,
// decoding no more than it must: a packed or delta-coded payload decodes
// its first values alone, a zstd payload is decoded once, a window at a
// time, keeping the part while the same pass checks the rest, and a PLAIN
// payload without a codec is hashed whole while its part is copied. At or
// past the plain size, this is decode_into.
Status decode_prefix(const SectionRef& ref, const char* column, uint32_t expected_count,
                     size_t item_width, uint64_t keep_bytes, uint8_t* dst);

// decode_part into a new buffer of at least `size` bytes (at least
// `keep_bytes`), zero-filled past the bytes decoded, which replaces `*out`.
// A failed allocation is reported after the section's pending checksum.
Status decode_kept(const SectionRef& ref, const char* column, uint32_t expected_count,
                   size_t item_width, uint64_t keep_bytes, uint64_t size, TolvekBuffer* out);

}  // namespace vinlo::chunk
