/*
 * Copies bytes so that, on x86-64, the 16-byte aligned middle goes out in 64-byte runs of
 * non-temporal stores, with plain memcpy for the unaligned head and the leftover tail; elsewhere
 * it is one memcpy. After streaming, fence_streamed_copies orders those stores before later ones.
 */
#include "vinlo/src/common/copy_out.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include <cstring>

namespace vinlo {

namespace {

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

void streamed_copy(uint8_t* destination, const uint8_t* source, std::size_t length) {
#if defined(__x86_64__)
  // Bytes up to the next 16-byte boundary: a destination ending in 0x8 gives (16 - 8) % 16 = 8, an
  // aligned one gives 0.
  std::size_t head = (16 - reinterpret_cast<uintptr_t>(destination) % 16) % 16;
  // Capped so that a short copy, say 5 bytes with head 8, leaves length - head at 0 rather than
  // wrapping.
  if (head > length) head = length;
  std::memcpy(destination, source, head);
  // Whole 64-byte lines only: length 300 with head 8 streams 256 bytes and copies the last 36
  // plainly.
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

}  // namespace vinlo
