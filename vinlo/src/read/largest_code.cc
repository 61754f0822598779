#include "vinlo/src/read/largest_code.h"

#include <algorithm>
#include <cstring>

namespace vinlo::chunk {

namespace {

// Four codes in one register; the compiler lowers the operators to SSE2 or
// NEON, and comparisons of this unsigned type are unsigned.
typedef uint32_t Words __attribute__((vector_size(16)));

Words load(const uint32_t* p) {
  Words w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

Words max_of(Words a, Words b) { return a > b ? a : b; }

// The processor's own unsigned maximum (SSE4.1 and up) is several times
// faster than SSE2's emulation of it; the choice is made once, at load.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VINLO_WIDEST_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define VINLO_WIDEST_VECTORS
#endif

}  // namespace

// Four running maxima, so that no maximum waits on the one before it.
VINLO_WIDEST_VECTORS uint32_t largest_code(const uint32_t* codes, std::size_t n) {
  Words a = {0, 0, 0, 0};
  Words b = a;
  Words c = a;
  Words d = a;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    a = max_of(a, load(codes + i));
    b = max_of(b, load(codes + i + 4));
    c = max_of(c, load(codes + i + 8));
    d = max_of(d, load(codes + i + 12));
  }
  for (; i + 4 <= n; i += 4) a = max_of(a, load(codes + i));
  const Words m = max_of(max_of(a, b), max_of(c, d));
  uint32_t most = std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
  for (; i < n; ++i) most = std::max(most, codes[i]);
  return most;
}

}  // namespace vinlo::chunk
