// The one pass that tells whether an ARRAY's offsets are what a reader
// accepts: none negative, each at least the one before it, none past the
// element column. The writer makes it over the offsets a column holds before
// anything of the column is staged, the reader over those a chunk stores;
// each looks for the first offset at fault only when the pass finds one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vinlo/src/common/status.h"

namespace vinlo {

// Whether `n` offsets that follow `previous` (0 before the first, which must
// not be negative) are in order and within `element_count`. In order from a
// first that is not negative, none is, and none is past the last. Eight
// offsets at a time where the processor has AVX2 and the kernels' portable
// paths are not forced (tolvek/kernels/simd_dispatch.h), four otherwise;
// the answer is the same.
bool offsets_in_order(const int32_t* offsets, uint64_t n, int32_t previous,
                      uint32_t element_count);

// Why offset `i` of column `column`, `value`, which follows `previous`, is
// refused (Malformed, the message cut at `message_bytes`, the unit's
// buffer), or Ok: the writer and the reader refuse in the same words.
Status offset_refused(const char* column, uint32_t i, int32_t value, int32_t previous,
                      uint32_t element_count, std::size_t message_bytes);

}  // namespace vinlo
