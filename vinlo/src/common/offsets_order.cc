#include "vinlo/src/common/offsets_order.h"

#include <cstring>

#include "tolvek/kernels/simd_dispatch.h"

namespace vinlo {

namespace {

// Or-s into *mask the lanes of the register of offsets at `p` that are
// below the offset before them, read again one word back rather than
// shuffled in from the previous register. Through pointers: a register wider
// than the baseline's is never passed by value, which would change the
// calling convention between builds. V is a register of int32 words, whose
// comparison is signed.
template <class V>
__attribute__((always_inline)) inline void or_descents(const int32_t* p, V* mask) {
  V here;
  V before;
  std::memcpy(&here, p, sizeof here);
  std::memcpy(&before, p - 1, sizeof before);
  *mask |= here < before;
}

// Four masks, so that no or waits on the one before it, and no branch.
template <class V>
__attribute__((always_inline)) inline bool in_order(const int32_t* offsets, uint64_t n,
                                                     int32_t previous, uint32_t element_count) {
  constexpr uint64_t kWords = sizeof(V) / sizeof(int32_t);
  if (n == 0) return true;
  int32_t out_of_order = offsets[0] < previous;
  V a = {};
  V b = {};
  V c = {};
  V d = {};
  uint64_t i = 1;
  for (; i + 4 * kWords <= n; i += 4 * kWords) {
    or_descents(offsets + i, &a);
    or_descents(offsets + i + kWords, &b);
    or_descents(offsets + i + 2 * kWords, &c);
    or_descents(offsets + i + 3 * kWords, &d);
  }
  for (; i + kWords <= n; i += kWords) or_descents(offsets + i, &a);
  const V any = a | b | c | d;
  for (uint64_t k = 0; k < kWords; ++k) out_of_order |= any[k];
  for (; i < n; ++i) out_of_order |= offsets[i] < offsets[i - 1];
  return out_of_order == 0 && int64_t{offsets[n - 1]} <= int64_t{element_count};
}

// Four words: SSE2's and NEON's own signed comparison, on every processor.
typedef int32_t FourWords __attribute__((vector_size(16)));

#if defined(__x86_64__)
// Eight words where the processor has AVX2: half the instructions per
// offset, which is what is left once the offsets are in cache.
typedef int32_t EightWords __attribute__((vector_size(32)));

__attribute__((target("avx2"))) bool in_order_avx2(const int32_t* offsets, uint64_t n,
                                                   int32_t previous, uint32_t element_count) {
  return in_order<EightWords>(offsets, n, previous, element_count);
}
#endif

}  // namespace

bool offsets_in_order(const int32_t* offsets, uint64_t n, int32_t previous,
                      uint32_t element_count) {
#if defined(__x86_64__)
  if (tolvek::ops::kernels_use_avx2()) return in_order_avx2(offsets, n, previous, element_count);
#endif
  return in_order<FourWords>(offsets, n, previous, element_count);
}

Status offset_refused(const char* column, uint32_t i, int32_t value, int32_t previous,
                      uint32_t element_count, std::size_t message_bytes) {
  if (value < 0) {
    return Status(Code::Malformed,
                  format_cut(message_bytes, "column '%s': array offset[%u] is negative (%d)",
                             column, i, value));
  }
  if (i > 0 && value < previous) {
    return Status(Code::Malformed,
                  format_cut(message_bytes,
                             "column '%s': array offsets are not monotonic (offset[%u] == %d "
                             "follows %d)",
                             column, i, value, previous));
  }
  if (static_cast<uint32_t>(value) > element_count) {
    return Status(Code::Malformed,
                  format_cut(message_bytes,
                             "column '%s': array offset[%u] == %d addresses past the %u child "
                             "elements",
                             column, i, value, element_count));
  }
  return Status::Ok();
}

}  // namespace vinlo
