#include "tolvek/core/streamed_copy.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace tolvek {

void streamed_copy(void* destination, const void* source, std::size_t length) {
#if defined(__x86_64__)
  auto* to = static_cast<uint8_t*>(destination);
  const auto* from = static_cast<const uint8_t*>(source);
  std::size_t head = (64 - reinterpret_cast<uintptr_t>(to) % 64) % 64;
  if (head > length) head = length;
  std::memcpy(to, from, head);
  std::size_t at = head;
  for (; at + 64 <= length; at += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + at), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + at + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + at + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + at + 48), d);
  }
  std::memcpy(to + at, from + at, length - at);
#else
  std::memcpy(destination, source, length);
#endif
}

void fence_streamed_copies() {
#if defined(__x86_64__)
  _mm_sfence();
#endif
}

}  // namespace tolvek
