#include "tolvek/kernels/bulk_copy.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvek::ops {

void copy_to_result(void* dst, const void* src, uint64_t bytes) {
#if defined(__SSE2__)
  if (bytes >= kStreamingCopyFromBytes) {
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    // Up to the destination's first 64-byte line, then whole lines streamed.
    const uint64_t head = (64 - (reinterpret_cast<uintptr_t>(d) & 63)) & 63;
    std::memcpy(d, s, head);
    uint64_t at = head;
    for (; at + 64 <= bytes; at += 64) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at + 32));
      const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at + 48));
      _mm_stream_si128(reinterpret_cast<__m128i*>(d + at), a);
      _mm_stream_si128(reinterpret_cast<__m128i*>(d + at + 16), b);
      _mm_stream_si128(reinterpret_cast<__m128i*>(d + at + 32), c);
      _mm_stream_si128(reinterpret_cast<__m128i*>(d + at + 48), e);
    }
    // Streamed stores are ordered only by a fence; the result may be read on
    // another thread once it is handed out.
    _mm_sfence();
    std::memcpy(d + at, s + at, bytes - at);
    return;
  }
#endif
  std::memcpy(dst, src, bytes);
}

}  // namespace tolvek::ops
