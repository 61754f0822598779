#include "vinlo/src/common/checksum.h"

#define XXH_STATIC_LINKING_ONLY  // XXH3_state_t on the stack
#include <xxhash.h>
#if defined(__x86_64__)
#include <xxh_x86dispatch.h>
#endif

#include <cstring>

#include "vinlo/src/common/copy_out.h"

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

// One page: each piece is hashed from the first-level cache right after the
// copy brought it there. Measured on sections of megabytes, larger pieces
// fall back towards the cost of a copy and a separate hash.
constexpr std::size_t kCopyPieceBytes = 4096;

}  // namespace

uint64_t checksum_xxh3_64(const void* data, std::size_t length) { return hash_bytes(data, length); }

uint64_t copy_checksum_xxh3_64(void* destination, const void* source, std::size_t length) {
  auto* to = static_cast<uint8_t*>(destination);
  const auto* from = static_cast<const uint8_t*>(source);
  if (length <= kCopyPieceBytes) {
    if (length > 0) std::memcpy(to, from, length);
    return hash_bytes(to, length);
  }
  // The streaming form yields the one-shot hash of the concatenated pieces.
  XXH3_state_t state;
  XXH3_INITSTATE(&state);
  XXH3_64bits_reset(&state);
  std::size_t at = 0;
  if (length >= kStreamMinBytes) {
    // Cached copies up to the first 16-byte boundary of the destination,
    // then whole pieces streamed past the caches, each hashed from the
    // source's lines the copy has just loaded.
    at = (16 - reinterpret_cast<uintptr_t>(to) % 16) % 16;
    std::memcpy(to, from, at);
    hash_update(&state, from, at);
    for (; length - at >= kCopyPieceBytes; at += kCopyPieceBytes) {
      streamed_copy(to + at, from + at, kCopyPieceBytes);
      hash_update(&state, from + at, kCopyPieceBytes);
    }
    fence_streamed_copies();
  }
  for (; at < length; at += kCopyPieceBytes) {
    const std::size_t piece = length - at < kCopyPieceBytes ? length - at : kCopyPieceBytes;
    std::memcpy(to + at, from + at, piece);
    hash_update(&state, to + at, piece);
  }
  return XXH3_64bits_digest(&state);
}

}  // namespace vinlo
