// The format's checksum: XXH3 with 64-bit output, seed 0, default secret.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vinlo {

uint64_t checksum_xxh3_64(const void* data, std::size_t length);

// Copies `length` bytes from `source` to `destination` (which must not
// overlap) and returns their checksum, reading each source byte only once:
// the checksum is that of the bytes written to `destination`, even when
// another thread writes the source meanwhile. Each piece is hashed while it
// is still in cache from the copy. Copies of kStreamMinBytes or more bypass
// the caches on their way out (copy_out.h).
uint64_t copy_checksum_xxh3_64(void* destination, const void* source, std::size_t length);

// The checksum of `length` bytes at `source` of which only the first
// `copied` (at most `length`) are copied to `destination`, as above; the
// others are hashed where they lie, so each byte is still read once.
uint64_t copy_checksum_xxh3_64(void* destination, const void* source, std::size_t copied,
                               std::size_t length);

}  // namespace vinlo
