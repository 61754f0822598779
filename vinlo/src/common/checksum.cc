#include "vinlo/src/common/checksum.h"

#define XXH_STATIC_LINKING_ONLY  // XXH3_state_t on the stack
#include <xxhash.h>
#if defined(__x86_64__)
#include <xxh_x86dispatch.h>
#endif

#include <cstring>

namespace vinlo {

namespace {

// The library's x86 entry points pick the widest vector unit the processor
// has (AVX2, AVX-512) at run time; the hash is the same whichever runs.
#if defined(__x86_64__)
uint64_t hash_bytes(const void* data, std::size_t length) { return XXH3_64bits_dispatch(data, length); }
void hash_update(XXH3_state_t* state, const void* data, std::size_t length) {
  XXH3_64bits_update_dispatch(state, data, length);
}
#else
uint64_t hash_bytes(const void* data, std::size_t length) { return XXH3_64bits(data, length); }
void hash_update(XXH3_state_t* state, const void* data, std::size_t length) {
  XXH3_64bits_update(state, data, length);
}
#endif

// Small enough to stay in the first-level caches between copy and hash.
constexpr std::size_t kCopyPieceBytes = 16384;

}  // namespace

uint64_t checksum_xxh3_64(const void* data, std::size_t length) { return hash_bytes(data, length); }

uint64_t copy_checksum_xxh3_64(void* destination, const void* source, std::size_t length) {
  if (length <= kCopyPieceBytes) {
    if (length > 0) std::memcpy(destination, source, length);
    return hash_bytes(destination, length);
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
    hash_update(&state, to + at, piece);
  }
  return XXH3_64bits_digest(&state);
}

}  // namespace vinlo
