// The allocator of every vector buffer: memory accounting of large blocks
// through host hooks and an optional allocation trace on standard error.
#pragma once
#include <cstdint>

extern "C" {
// A new block of at least n bytes, or null when the system allocator fails.
// Never throws; callers check for null.
void* tolvek_malloc(uint64_t n);
// Releases a block from tolvek_malloc; null does nothing.
void tolvek_free(void* p);
// As tolvek_free, but the block goes back to the system at once, never kept
// for reuse: for memory held only while something else is built, which kept
// would stay resident beside what is allocated after it.
void tolvek_free_now(void* p);
// Gives every released block the allocator keeps for reuse back to the
// system now, rather than when it has stayed idle long enough, and has glibc
// give back what it holds free.
void tolvek_release_unused();
// The bytes of the released blocks the allocator keeps for reuse, in the whole
// process: resident memory that no buffer holds, until it goes back.
uint64_t tolvek_kept_bytes();
// The real size of a block from tolvek_malloc: what its trace records print
// and what the accounting hooks are charged. malloc_usable_size holds only for
// the blocks malloc served: those of 128 KiB or more the allocator maps itself.
uint64_t tolvek_real_size(const void* p);
// Defined only in the tolvek_testing build: with n >= 0 the next n tolvek_malloc
// calls succeed and every later one returns null; -1 turns failure off.
void tolvek_testing_set_alloc_failure(int64_t succeed_first);
// Defined only in the tolvek_testing build: the same budget, shared by the
// threads of the process, and the allocation-failure tests' operator new
// (every form, tolvek/core/testing_operator_new.cc) draws from it too, so that with n >= 0
// the next n allocations of either kind succeed and every later one fails;
// -1 turns failure off for both. Returns what was left of the budget before:
// 0 once an allocation has failed (or exactly the budget was used), -1 when
// failure was off. tolvek_testing_set_alloc_failure leaves operator new out
// again.
int64_t tolvek_testing_fail_every_allocation(int64_t succeed_first);
// Defined only in the tolvek_testing build: whether the allocation operator
// new is making fails, drawing one from the budget while it is armed.
bool tolvek_testing_new_fails();
// Defined only in the tolvek_testing build: the released blocks kept for
// reuse go back to the system, so that the next allocations are charged
// what they ask for rather than the size of a block they reuse.
void tolvek_testing_give_back_kept_blocks();
// Defined only in the tolvek_testing build: how long a kept block may stay
// idle before it goes back, in milliseconds; 0 restores the default.
void tolvek_testing_set_keep_idle_ms(uint64_t ms);
// Defined only in the tolvek_testing build: the keep's bound fixed at `bytes`,
// in place of its rule; 0 restores the rule.
void tolvek_testing_set_keep_bound(uint64_t bytes);
}

// Blocks of this real size or more are charged to the host's accounting.
inline constexpr uint64_t kTolvekAccountingThreshold = 65536;

// Trace settings, read from SYLVARN_FREE_TRACE, SYLVARN_FREE_TRACE_MIN and
// SYLVARN_FREE_TRACE_MAX once, on first use.
struct TolvekTraceConfig {
  bool enabled = false;
  uint64_t min = 0;
  uint64_t max = UINT64_MAX;
};
TolvekTraceConfig tolvek_trace_config();

namespace tolvek {
// A call's own temporary of n bytes (a writer's encoding scratch), from the
// same blocks and keep as tolvek_malloc's but neither charged to the host nor
// traced; null when the system refuses. Released with temporary_free.
void* temporary_alloc(uint64_t n);
void temporary_free(void* p);
}  // namespace tolvek

// Deleter of the owning buffers of columns, readers and writers.
struct TolvekFree {
  void operator()(void* p) const noexcept { tolvek_free(p); }
};
// Deleter of the kernels' own buffers.
struct TolvekFreeLocal {
  void operator()(void* p) const noexcept { tolvek_free(p); }
};
