// The format's checksum: XXH3 with 64-bit output, seed 0, default secret.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vinlo {

uint64_t checksum_xxh3_64(const void* data, std::size_t length);

}  // namespace vinlo
