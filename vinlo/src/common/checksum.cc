#include "vinlo/src/common/checksum.h"

#define XXH_STATIC_LINKING_ONLY  // XXH3_state_t on the stack
#include <xxhash.h>
#if defined(__x86_64__)
#include <xxh_x86dispatch.h>
#endif

#include <cstdint>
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

constexpr std::size_t kLineBytes = 64;
// A streamed copy keeps each piece in a buffer of the first-level cache and
// hashes it there, while the source two pieces on is already on its way to
// the second-level cache: the memory keeps delivering while the hash runs.
// Measured on sections of 1 to 32 MiB at many source and destination
// offsets, this pair beat pieces of 1 KiB and 4 KiB and other distances.
constexpr std::size_t kStreamPieceBytes = 2048;
constexpr std::size_t kAheadBytes = 2 * kStreamPieceBytes;

}  // namespace

uint64_t checksum_xxh3_64(const void* data, std::size_t length) { return hash_bytes(data, length); }

namespace {

// Copies `length` bytes and adds them to `state`, hashed from the copy.
void copy_and_hash(XXH3_state_t* state, uint8_t* to, const uint8_t* from, std::size_t length) {
  std::size_t at = 0;
  if (length >= kStreamMinBytes) {
    // A cached copy up to the destination's first line boundary, then whole
    // lines streamed past the caches in one pass: no line of the destination
    // is shared by a cached and a streamed store.
    at = (kLineBytes - reinterpret_cast<uintptr_t>(to) % kLineBytes) % kLineBytes;
    std::memcpy(to, from, at);
    hash_update(state, to, at);
    alignas(kLineBytes) uint8_t kept[kStreamPieceBytes];
    while (length - at >= kLineBytes) {
      const std::size_t lines = (length - at) / kLineBytes * kLineBytes;
      const std::size_t piece = lines < kStreamPieceBytes ? lines : kStreamPieceBytes;
      tolvek::stream_lines<true>(to + at, kept, from + at, piece);
      if (length - at >= kAheadBytes + piece) {
        for (std::size_t line = 0; line < piece; line += kLineBytes) {
          __builtin_prefetch(from + at + kAheadBytes + line, 0, 2);
        }
      }
      hash_update(state, kept, piece);
      at += piece;
    }
    fence_streamed_copies();
  }
  for (; at < length; at += kCopyPieceBytes) {
    const std::size_t piece = length - at < kCopyPieceBytes ? length - at : kCopyPieceBytes;
    std::memcpy(to + at, from + at, piece);
    hash_update(state, to + at, piece);
  }
}

}  // namespace

uint64_t copy_checksum_xxh3_64(void* destination, const void* source, std::size_t length) {
  auto* to = static_cast<uint8_t*>(destination);
  const auto* from = static_cast<const uint8_t*>(source);
  // The source is read once and the hash is taken of what was copied (the
  // destination, or the kept copy of a streamed piece), never of the source
  // again: another thread may write the caller's buffer meanwhile.
  if (length <= kCopyPieceBytes) {
    if (length > 0) std::memcpy(to, from, length);
    return hash_bytes(to, length);
  }
  // The streaming form yields the one-shot hash of the concatenated pieces.
  XXH3_state_t state;
  XXH3_INITSTATE(&state);
  XXH3_64bits_reset(&state);
  copy_and_hash(&state, to, from, length);
  return XXH3_64bits_digest(&state);
}

uint64_t copy_checksum_xxh3_64(void* destination, const void* source, std::size_t copied,
                               std::size_t length) {
  if (copied >= length) return copy_checksum_xxh3_64(destination, source, length);
  const auto* from = static_cast<const uint8_t*>(source);
  XXH3_state_t state;
  XXH3_INITSTATE(&state);
  XXH3_64bits_reset(&state);
  copy_and_hash(&state, static_cast<uint8_t*>(destination), from, copied);
  hash_update(&state, from + copied, length - copied);
  return XXH3_64bits_digest(&state);
}

}  // namespace vinlo
