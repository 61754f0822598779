/*
 * Copies bytes on x86-64 as a plain-copied head up to 64-byte destination alignment, whole lines
 * written by stream_lines, then a plain-copied tail; elsewhere one memcpy. fence_streamed_copies
 * orders those streamed stores.
 */
#include "tolvek/core/streamed_copy.h"

#include <cstdint>
#include <cstring>

namespace tolvek {

void streamed_copy(void* destination, const void* source, std::size_t length) {
#if defined(__x86_64__)
  auto* to = static_cast<uint8_t*>(destination);
  const auto* from = static_cast<const uint8_t*>(source);
  // Bytes to the next 64-byte boundary: a destination address ending in 10 mod 64 gives 54; an
  // aligned one gives 0 through the outer modulo.
  std::size_t head = (64 - reinterpret_cast<uintptr_t>(to) % 64) % 64;
  if (head > length) head = length;
  std::memcpy(to, from, head);
  const std::size_t lines = (length - head) / 64 * 64;
  stream_lines<false>(to + head, nullptr, from + head, lines);
  const std::size_t at = head + lines;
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
