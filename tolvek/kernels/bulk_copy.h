// Copies of whole columns into a new result. A copy of tens of megabytes
// reads and writes more than the caches hold, so the written lines are only
// evicted again later; past a size they are streamed to memory instead of
// first being read into the cache for ownership, which saves a third of the
// memory traffic. Below it (and off x86) this is memcpy: a copy whose source
// and destination still fit the last-level cache is faster through it (on the
// 100 MB caches of the servers measured, copies of 32 MB were, of 64 MB not).
#pragma once
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tolvek/core/streamed_copy.h"
#include "tolvek/core/string_layout.h"

namespace tolvek::ops {

inline constexpr uint64_t kStreamingCopyFromBytes = uint64_t{48} << 20;

// memcpy(dst, src, bytes) for buffers that do not overlap.
void copy_to_result(void* dst, const void* src, uint64_t bytes);

// Stores one string slot, given as its two words (8-byte aligned, as slots
// after a block's header are), past the caches; fence_streamed_copies()
// (tolvek/core/streamed_copy.h) orders the stores so made before the result
// is handed out. Off x86 a plain store.
inline void stream_words(TolvekStringSlot* dst, const uint64_t (&w)[2]) {
#if defined(__SSE2__)
  _mm_stream_si64(reinterpret_cast<long long*>(dst), static_cast<long long>(w[0]));
  _mm_stream_si64(reinterpret_cast<long long*>(dst) + 1, static_cast<long long>(w[1]));
#else
  std::memcpy(dst, w, 16);
#endif
}

}  // namespace tolvek::ops
