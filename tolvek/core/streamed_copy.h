// Large copies that bypass the caches: a destination of a megabyte or more is
// not in them anyway, and a cached store first reads every line it fills from
// memory, a third more traffic. Callers choose from what size on to stream;
// below it a copy through the cache is faster.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace tolvek {

// Copies `length` bytes, whole 64-byte lines, from `source` to `destination`,
// a line boundary, with non-temporal stores (off x86: memcpy), so that no line
// of the destination is read from memory first. With kKeep the same loads
// also go to `kept` (16-byte aligned) through the cache: each source byte is
// loaded once, so what `kept` holds is what was written out even if another
// thread writes the source meanwhile. The caller fences.
template <bool kKeep>
inline void stream_lines(uint8_t* destination, [[maybe_unused]] uint8_t* kept,
                         const uint8_t* source, std::size_t length) {
#if defined(__x86_64__)
  for (std::size_t at = 0; at < length; at += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + at + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + at + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + at + 48));
    if constexpr (kKeep) {
      _mm_store_si128(reinterpret_cast<__m128i*>(kept + at), a);
      _mm_store_si128(reinterpret_cast<__m128i*>(kept + at + 16), b);
      _mm_store_si128(reinterpret_cast<__m128i*>(kept + at + 32), c);
      _mm_store_si128(reinterpret_cast<__m128i*>(kept + at + 48), d);
    }
    _mm_stream_si128(reinterpret_cast<__m128i*>(destination + at), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(destination + at + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(destination + at + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(destination + at + 48), d);
  }
#else
  if constexpr (kKeep) {
    std::memcpy(kept, source, length);
    source = kept;
  }
  std::memcpy(destination, source, length);
#endif
}

// Copies `length` bytes of buffers that do not overlap, with non-temporal
// stores for the whole 64-byte lines of the destination and plain ones at its
// ends (off x86: memcpy). The stores are ordered for other threads only after
// fence_streamed_copies().
void streamed_copy(void* destination, const void* source, std::size_t length);
void fence_streamed_copies();

}  // namespace tolvek
