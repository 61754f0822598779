// Copies of decoded bytes into a batch's buffers: a stored section copied
// out of the file with its checksum computed on the way (read from memory
// once, not once for the hash and again for the copy), and large copies that
// bypass the caches.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vinlo::chunk {

// From this size on a copy into a batch's buffer bypasses the caches: a
// destination this large is not in them anyway, and a cached store would
// first read every line it fills from memory.
inline constexpr std::size_t kStreamMinBytes = std::size_t{1} << 20;

// Copies `length` bytes from `source` to `destination` (not overlapping) and
// returns their XXH3-64 checksum, the same as hashing the bytes in one call.
uint64_t hashed_copy(uint8_t* destination, const uint8_t* source, std::size_t length);

// Copies `length` bytes with non-temporal stores wherever the destination is
// 16-byte aligned, plain ones at its ends. The stores are ordered for other
// threads only after fence_streamed_copies().
void streamed_copy(uint8_t* destination, const uint8_t* source, std::size_t length);
void fence_streamed_copies();

}  // namespace vinlo::chunk
