#include "vinlo/src/read/hashed_copy.h"

#define XXH_STATIC_LINKING_ONLY  // XXH3_state_t on the stack
#include <xxhash.h>
#if defined(__x86_64__)
#include <xxh_x86dispatch.h>
#endif

#include <cstring>

#include "vinlo/src/common/checksum.h"

namespace vinlo::chunk {

namespace {

// One page: each piece is hashed from the first-level cache right after it
// is copied there, and the copy's loads stream page after page. Measured on
// sections of megabytes, larger pieces fall back towards the cost of a copy
// and a separate hash.
constexpr std::size_t kPieceBytes = 4096;

}  // namespace

uint64_t hashed_copy(uint8_t* destination, const uint8_t* source, std::size_t length) {
  if (length <= kPieceBytes) {
    if (length > 0) std::memcpy(destination, source, length);
    return checksum_xxh3_64(destination, length);
  }
  // The streaming form yields the one-shot hash of the concatenated pieces.
  XXH3_state_t state;
  XXH3_INITSTATE(&state);
  XXH3_64bits_reset(&state);
  for (std::size_t at = 0; at < length; at += kPieceBytes) {
    const std::size_t piece = length - at < kPieceBytes ? length - at : kPieceBytes;
    std::memcpy(destination + at, source + at, piece);
#if defined(__x86_64__)
    XXH3_64bits_update_dispatch(&state, destination + at, piece);
#else
    XXH3_64bits_update(&state, destination + at, piece);
#endif
  }
  return XXH3_64bits_digest(&state);
}

}  // namespace vinlo::chunk
