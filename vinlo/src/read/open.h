// The first look at a file: which version its head announces, where the
// footer of a remote object lies, and whether a whole buffer has a head, tail
// and footer that can be trusted enough to parse.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vinlo/src/common/layout.h"
#include "vinlo/src/common/status.h"

namespace vinlo {

// Reads the version of the head in the first `size` bytes (at least 8). Any
// version value is returned: the caller decides whether it can read it.
Status probe_version(const void* head, std::size_t size, uint16_t* out_version);

// For a caller that holds only the last `size` bytes of an object of
// `object_size` bytes: checks the tail and returns where the footer lies. The
// footer checksum is not verified, since the footer has not been fetched.
Status footer_extent(const void* tail, std::size_t size, uint64_t object_size,
                     uint64_t* footer_offset, uint64_t* footer_bytes);

// Writes into `buffer` (at most size - 1 characters and a terminator) what a
// caller holding a file of `version` has to do to read it with this build.
void migration_advice(uint16_t version, char* buffer, std::size_t size);

// "vinlo format: writes v3, reads v2..v3"; lives until the process ends.
const char* supported_versions_string();

// Checks a tail read from the end of an object of `object_size` bytes (at
// least kMinFileBytes, which the caller guarantees) and yields the footer
// offset. Shared by whole-buffer, ranged and version-2 opening.
Status validate_tail(const FileTail& tail, uint64_t object_size, uint64_t* footer_offset);

// The entry check of every whole-buffer read: head, tail, their agreement and
// the footer checksum. Outputs are written only on success.
Status open_file(const void* file, std::size_t size, uint16_t* version, uint64_t* footer_offset,
                 uint32_t* footer_bytes);

}  // namespace vinlo
