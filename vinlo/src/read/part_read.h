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

// A whole decode chosen for a part read for its speed, where reading the
// part alone would hold less, costs at most this many times what the read
// keeps.
inline constexpr uint64_t kWholeReadCostFactor = 3;

// Where a whole decode goes: into the column's buffer, which then holds
// every plain byte beside the codec's scratch of an encoded section; or
// into the codec's scratch alone, for a reader that streams the values out
// of it (a SectionStream: string slot lanes) and keeps its part elsewhere.
enum class WholeInto { kColumn, kStream };

// What the read holds and keeps beside the section being decided on, for a
// reader that reads several sections at once: a string column's slots, and
// the slot lanes it has already opened. A column reading one section at a
// time has nothing beside it.
struct ReadBeside {
  uint64_t held = 0;  // held while the section is decoded
  uint64_t kept = 0;  // of that, what the read keeps
};

// How a reader that keeps the first `keep_bytes` of a section reads it.
struct PartPlan {
  // The section decoded whole: into the column (WholeInto::kColumn), or into
  // the scratch a stream takes from (kStream).
  bool whole = false;
  // Else the part is decoded a window at a time (a zstd payload), or taken
  // from the codec's whole output in scratch that the read frees.
  bool windows = false;
  // kColumn: the bytes the column's buffer holds for the section, its plain
  // bytes where it is decoded whole, else `keep_bytes`.
  uint64_t room = 0;
};

// The part-read policy, the one cost model of every reader that keeps part
// of a section. It weighs what each way holds at its peak, beside
// `beside.held`: decoding whole (the plain bytes in the column and, for an
// encoded section, the codec's output in scratch beside them; that scratch
// alone for a stream), decoding the part in windows (the part kept and the
// zstd decoder: its context, a block and the frame's window, as the frames'
// headers size them), or taking the part from the codec's whole output in
// scratch (LZ4, a single block, has no other way; a zstd payload too, but a
// plain section's for the column, whose codec writes into the column).
// - It keeps all of the section: whole. None: the part; the section is only
//   checked. No codec: the part, read where the stored bytes lie.
// - Whole where no way of reading the part alone holds less: a zstd frame
//   whose window is as large as the section, or larger, or above
//   kZstdStreamWindowMax, which windows cannot hold. A part read of a zstd
//   section then never holds more than its whole read.
// - Whole where it is cheap enough for its speed: it holds at most
//   kWholeReadCostFactor times the part kept (for a plain section, when a
//   third or more is kept), and so does everything the read then holds
//   against everything it keeps, `beside` included.
// - Otherwise the part, by the way that holds less.
// - `windows` false: the read is made again because decoding in windows was
//   refused (CodecFeed). The section is then read as a whole read reads it,
//   so that refusing it never holds more than a whole read does.
PartPlan plan_part_read(const SectionRef& ref, uint64_t keep_bytes, WholeInto into,
                        ReadBeside beside = {}, bool windows = true);

// The first `keep_bytes` of a section's plain bytes (a whole number of its
// values) into `dst`, which holds plan.room bytes, as `plan` says:
// decode_into where it decodes the section whole, else decode_prefix. `dst`
// may be null when it keeps nothing. Where the part decoded in windows is
// refused by them, `*refused_in_windows` is set and the failure returned is
// not the section's: the caller gives back what it kept, to the system
// (give_back_now), and reads the section again by the plan made without
// windows.
Status decode_part(const SectionRef& ref, const PartPlan& plan, const char* column,
                   uint32_t expected_count, size_t item_width, uint64_t keep_bytes, uint8_t* dst,
                   bool* refused_in_windows);

// The part alone, whatever the policy: the first `keep_bytes` into `dst`,
// decoding no more than it must: a packed or delta-coded payload decodes
// its first values alone, a zstd payload is decoded once, a window at a time
// (with `windows`, else whole into scratch), keeping the part while the same
// pass checks the rest, and a PLAIN payload without a codec is hashed whole
// while its part is copied. At or past the plain size, this is decode_into.
// Where decoding in windows is refused, the part is taken from the whole
// payload decoded into scratch after all, so that the failure is the one
// decode_into reports; a caller that reads the section again in another way
// instead passes `refused_in_windows`, which is then set.
Status decode_prefix(const SectionRef& ref, const char* column, uint32_t expected_count,
                     size_t item_width, uint64_t keep_bytes, uint8_t* dst, bool windows = true,
                     bool* refused_in_windows = nullptr);

// The part as the policy plans it, into a new buffer of at least `size`
// bytes (at least `keep_bytes`), zero-filled past the bytes decoded, which
// replaces `*out`; where decoding in windows is refused, given back to the
// system and read again without them. A failed allocation is reported after
// the section's pending checksum.
Status decode_kept(const SectionRef& ref, const char* column, uint32_t expected_count,
                   size_t item_width, uint64_t keep_bytes, uint64_t size, TolvekBuffer* out);

}  // namespace vinlo::chunk
