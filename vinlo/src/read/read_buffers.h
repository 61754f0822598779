// The buffers a read allocates from the vector allocator: the columns'
// buffers and the scratch a codec decodes into.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tolvek/core/column.h"
#include "vinlo/src/common/status.h"
#include "vinlo/src/read/section_resolver.h"

namespace vinlo::chunk {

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

// Empties `*buffer`, giving its block straight back to the system rather
// than to the vector allocator, which may keep it for reuse: what a read
// refused in windows held goes so before the read is made again, since a
// block kept for reuse that the new read cannot use stays resident beside
// what it allocates.
void give_back_now(TolvekBuffer* buffer);

}  // namespace vinlo::chunk
