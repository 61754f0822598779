#include "vinlo/src/common/checksum.h"

#include <xxhash.h>

namespace vinlo {

uint64_t checksum_xxh3_64(const void* data, std::size_t length) {
  return XXH3_64bits(data, length);
}

}  // namespace vinlo
