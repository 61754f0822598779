// The copy of a stored section out of the file with its checksum computed
// on the way: the bytes are read from memory once, not once for the hash
// and again for the copy.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vinlo::chunk {

// Copies `length` bytes from `source` to `destination` (not overlapping) and
// returns their XXH3-64 checksum, the same as hashing the bytes in one call.
uint64_t hashed_copy(uint8_t* destination, const uint8_t* source, std::size_t length);

}  // namespace vinlo::chunk
