// Four 32-bit words in one 16-byte register, for the passes over codes and
// string slots that the writer and the reader make: the compiler lowers the
// operators to SSE2 or NEON, and comparisons of this unsigned type are
// unsigned. A pass marked VINLO_WIDEST_VECTORS is also built for AVX2.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

// The processor's own unsigned maximum (SSE4.1 and up) is several times
// faster than SSE2's emulation of it; the choice is made once, at load. Not
// under ThreadSanitizer: gcc instruments the resolver that makes the choice,
// which the loader runs before the sanitizer's runtime is set up, and the
// process dies before main.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define VINLO_WIDEST_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define VINLO_WIDEST_VECTORS
#endif

namespace vinlo::vector_words {

typedef uint32_t Words __attribute__((vector_size(16)));

inline Words load(const void* p) {
  Words w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline void store(void* p, Words w) { std::memcpy(p, &w, sizeof w); }

inline Words max_of(Words a, Words b) { return a > b ? a : b; }

inline uint32_t horizontal_max(Words w) { return std::max(std::max(w[0], w[1]), std::max(w[2], w[3])); }

}  // namespace vinlo::vector_words
