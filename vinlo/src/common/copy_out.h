// Large copies that bypass the caches: a destination of a megabyte or more is
// not in them anyway, and a cached store would first read every line it
// fills from memory. The copy that computes a checksum on the way is
// copy_checksum_xxh3_64 (checksum.h), which streams the same way.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vinlo {

// From this size on a copy into a fresh buffer bypasses the caches.
inline constexpr std::size_t kStreamMinBytes = std::size_t{1} << 20;

// Copies `length` bytes with non-temporal stores wherever the destination is
// 16-byte aligned, plain ones at its ends. The stores are ordered for other
// threads only after fence_streamed_copies().
void streamed_copy(uint8_t* destination, const uint8_t* source, std::size_t length);
void fence_streamed_copies();

}  // namespace vinlo
