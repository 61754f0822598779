#include "vinlo/src/common/checksum.h"

#define XXH_STATIC_LINKING_ONLY  // XXH3_state_t on the stack
#include <xxhash.h>

#include <cstring>

namespace vinlo {

namespace {

// Small enough to stay in the first-level caches between copy and hash.
constexpr std::size_t kCopyPieceBytes = 16384;

}  // namespace

uint64_t checksum_xxh3_64(const void* data, std::size_t length) {
  return XXH3_64bits(data, length);
}

uint64_t copy_checksum_xxh3_64(void* destination, const void* source, std::size_t length) {
  if (length <= kCopyPieceBytes) {
    if (length > 0) std::memcpy(destination, source, length);
    return XXH3_64bits(destination, length);
  }
  // The streaming form yields the one-shot hash of the concatenated pieces.
  XXH3_state_t state;
  XXH3_INITSTATE(&state);
  XXH3_64bits_reset(&state);
  auto* to = static_cast<uint8_t*>(destination);
  const auto* from = static_cast<const uint8_t*>(source);
  for (std::size_t at = 0; at < length; at += kCopyPieceBytes) {
    const std::size_t piece = length - at < kCopyPieceBytes ? length - at : kCopyPieceBytes;
    std::memcpy(to + at, from + at, piece);
    XXH3_64bits_update(&state, to + at, piece);
  }
  return XXH3_64bits_digest(&state);
}

}  // namespace vinlo
