/*
 * Returns the largest of `n` 32-bit codes, or 0 when `n` is 0, since every maximum starts at zero.
 */
#include "vinlo/src/read/largest_code.h"

#include <algorithm>

#include "vinlo/src/common/vector_words.h"

namespace vinlo::chunk {

using namespace vector_words;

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
  // Groups of four left after the 16-code loop go only into `a`.
  for (; i + 4 <= n; i += 4) a = max_of(a, load(codes + i));
  const Words m = max_of(max_of(a, b), max_of(c, d));
  uint32_t most = horizontal_max(m);
  // The last zero to three codes, which fill no whole vector, are compared one at a time.
  for (; i < n; ++i) most = std::max(most, codes[i]);
  return most;
}

}  // namespace vinlo::chunk
