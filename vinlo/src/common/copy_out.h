// Copies out of a file image into a batch: from kStreamMinBytes on they
// bypass the caches (tolvek/core/streamed_copy.h), since a fresh destination
// of that size is not in them anyway. The copy that computes a checksum on
// the way is copy_checksum_xxh3_64 (checksum.h), which streams the same way.
#pragma once

#include <cstddef>

#include "tolvek/core/streamed_copy.h"

namespace vinlo {

// From this size on a copy into a fresh buffer bypasses the caches.
inline constexpr std::size_t kStreamMinBytes = std::size_t{1} << 20;

using tolvek::fence_streamed_copies;
using tolvek::streamed_copy;

}  // namespace vinlo
