// Large copies that bypass the caches: a destination of a megabyte or more is
// not in them anyway, and a cached store first reads every line it fills from
// memory, a third more traffic. Callers choose from what size on to stream;
// below it a copy through the cache is faster.
#pragma once

#include <cstddef>

namespace tolvek {

// Copies `length` bytes of buffers that do not overlap, with non-temporal
// stores for the whole 64-byte lines of the destination and plain ones at its
// ends (off x86: memcpy). The stores are ordered for other threads only after
// fence_streamed_copies().
void streamed_copy(void* destination, const void* source, std::size_t length);
void fence_streamed_copies();

}  // namespace tolvek
