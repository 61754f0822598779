// A separately built shared object with its own copies of the registry code,
// of the fork list and of the allocator. SIDE names its entry points.
#include <cstdint>

#include "tolvek/core/fork_safe_mutex.h"
#include "tolvek/core/logical_type.h"
#include "tolvek/core/process_state.h"
#include "tolvek/core/vector_alloc.h"

#define SIDE_ENTRY(name) SIDE_ENTRY_(name, SIDE)
#define SIDE_ENTRY_(name, side) SIDE_ENTRY__(name, side)
#define SIDE_ENTRY__(name, side) name##_##side

namespace {
tolvek::ForkSafeMutex g_low;
tolvek::ForkSafeMutex g_high{tolvek::kForkRankAllocator};

tolvek::ForkSafeMutex& of_rank(unsigned rank) { return rank == 0 ? g_low : g_high; }
}  // namespace

extern "C" __attribute__((visibility("default"))) const LogicalType* SIDE_ENTRY(registry_intern)(
    const LogicalType* d) {
  return logical_type_intern(*d);
}

// This module's mutex of rank 0 or of the allocator's rank.
extern "C" __attribute__((visibility("default"))) void SIDE_ENTRY(registry_lock)(unsigned rank) {
  of_rank(rank).lock();
}
extern "C" __attribute__((visibility("default"))) void SIDE_ENTRY(registry_unlock)(unsigned rank) {
  of_rank(rank).unlock();
}

// This module's allocator.
extern "C" __attribute__((visibility("default"))) void* SIDE_ENTRY(registry_alloc)(uint64_t n) {
  return tolvek_malloc(n);
}
extern "C" __attribute__((visibility("default"))) void SIDE_ENTRY(registry_free)(void* p) { tolvek_free(p); }

// Where this module's copy keeps its pointer to the process's state.
extern "C" __attribute__((visibility("default"))) const void* SIDE_ENTRY(registry_anchor)() {
  return &tolvek_process_anchor;
}

#ifdef REGISTRY_DECOY
// What this module's note designates in place of its anchor: an anchor's
// mark and own address, in memory the loader makes read-only once the module
// is relocated. No copy may write there.
extern "C" __attribute__((visibility("hidden"))) const tolvek::detail::ProcessAnchor registry_decoy{
    tolvek::detail::kAnchorMark, {nullptr}, &registry_decoy};

extern "C" __attribute__((visibility("default"))) const void* SIDE_ENTRY(registry_decoy_at)() {
  return &registry_decoy;
}
#endif
