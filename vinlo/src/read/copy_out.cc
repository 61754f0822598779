#include "vinlo/src/read/copy_out.h"

#define XXH_STATIC_LINKING_ONLY  // XXH3_state_t on the stack
#include <xxhash.h>
#if defined(__x86_64__)
#include <emmintrin.h>
#include <xxh_x86dispatch.h>
#endif

#include <cstring>

#include "vinlo/src/common/checksum.h"

namespace vinlo::chunk {

namespace {

// One page: each piece is hashed from the first-level cache right after the
// copy brought it there. Measured on sections of megabytes, larger pieces
// fall back towards the cost of a copy and a separate hash.
constexpr std::size_t kPieceBytes = 4096;

void hash_update(XXH3_state_t* state, const uint8_t* data, std::size_t length) {
#if defined(__x86_64__)
  XXH3_64bits_update_dispatch(state, data, length);
#else
  XXH3_64bits_update(state, data, length);
#endif
}

#if defined(__x86_64__)
// `length` bytes, a multiple of 64, to a 16-byte aligned destination with
// non-temporal stores; the caller fences.
void stream_lines(uint8_t* destination, const uint8_t* source, std::size_t length) {
  for (std::size_t at = 0; at < length; at += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + at + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + at + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + at + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(destination + at), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(destination + at + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(destination + at + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(destination + at + 48), d);
  }
}
#endif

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
  std::size_t at = 0;
#if defined(__x86_64__)
  if (length >= kStreamMinBytes) {
    // Cached copies up to the first 16-byte boundary of the destination,
    // then whole pieces streamed, each hashed from the source's lines the
    // copy has just loaded.
    at = (16 - reinterpret_cast<uintptr_t>(destination) % 16) % 16;
    std::memcpy(destination, source, at);
    hash_update(&state, source, at);
    for (; length - at >= kPieceBytes; at += kPieceBytes) {
      stream_lines(destination + at, source + at, kPieceBytes);
      hash_update(&state, source + at, kPieceBytes);
    }
    _mm_sfence();
  }
#endif
  for (; at < length; at += kPieceBytes) {
    const std::size_t piece = length - at < kPieceBytes ? length - at : kPieceBytes;
    std::memcpy(destination + at, source + at, piece);
    hash_update(&state, destination + at, piece);
  }
  return XXH3_64bits_digest(&state);
}

void streamed_copy(uint8_t* destination, const uint8_t* source, std::size_t length) {
#if defined(__x86_64__)
  std::size_t head = (16 - reinterpret_cast<uintptr_t>(destination) % 16) % 16;
  if (head > length) head = length;
  std::memcpy(destination, source, head);
  const std::size_t lines = (length - head) / 64 * 64;
  stream_lines(destination + head, source + head, lines);
  std::memcpy(destination + head + lines, source + head + lines, length - head - lines);
#else
  std::memcpy(destination, source, length);
#endif
}

void fence_streamed_copies() {
#if defined(__x86_64__)
  _mm_sfence();
#endif
}

}  // namespace vinlo::chunk
