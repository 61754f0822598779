// Copies of whole columns into a new result. A copy of tens of megabytes
// reads and writes more than the caches hold, so the written lines are only
// evicted again later; past a size they are streamed to memory instead of
// first being read into the cache for ownership, which saves a third of the
// memory traffic. Below it (and off x86) this is memcpy: a copy whose source
// and destination still fit the last-level cache is faster through it (on the
// 100 MB caches of the servers measured, copies of 32 MB were, of 64 MB not).
#pragma once
#include <cstdint>

namespace tolvek::ops {

inline constexpr uint64_t kStreamingCopyFromBytes = uint64_t{48} << 20;

// memcpy(dst, src, bytes) for buffers that do not overlap.
void copy_to_result(void* dst, const void* src, uint64_t bytes);

}  // namespace tolvek::ops
