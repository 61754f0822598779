/*
 * Puts the keep's memory system calls, its clock reads and pthread mutex locking behind __wrap_
 * functions that do their test bookkeeping and then forward to the matching __real_ function, the
 * pairing that link-time wrapping sets up. Each of mmap, munmap, mremap and madvise first passes
 * through refuse(), which counts the call by kind and may fail it on a countdown shared by all
 * four. Further switches cap mmap sizes and make mremap reject ranges that cross mappings. Clock
 * reads are counted, with a per-thread tally of held mutexes deciding which are unlocked. All
 * state is relaxed atomics plus one thread_local, read and reset through the header's functions.
 */
#include "system_calls.h"

#include "tolvek/core/block_keep.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>

extern "C" {
// Link-time wrapping binds each __real_ name to the system's own function, so these reach the real
// calls.
void* __real_mmap(void* at, size_t bytes, int prot, int flags, int fd, off_t offset);
int __real_munmap(void* at, size_t bytes);
void* __real_mremap(void* at, size_t bytes, size_t fresh, int flags, ...);
int __real_madvise(void* at, size_t bytes, int advice);
int __real_clock_gettime(clockid_t clock, timespec* t);
int __real_pthread_mutex_lock(pthread_mutex_t* m);
int __real_pthread_mutex_unlock(pthread_mutex_t* m);
}

namespace keep_test {
namespace {

// One counter per Call, indexed by the enum's value; its four members fill the four slots.
std::atomic<long> g_calls[4];
std::atomic<long> g_block_unmaps{0};
std::atomic<bool> g_refuse_spanning{false};
std::atomic<long> g_spanning_refused{0};
std::atomic<long> g_until_refused{0};  // 0: none; n: the nth call from now
std::atomic<bool> g_refused{false};
std::atomic<unsigned long> g_maps_over{0};
std::atomic<long> g_clock_reads{0};
std::atomic<long> g_clock_reads_unlocked{0};
// Raised by each successful lock and lowered by each unlock on this thread only.
thread_local long t_mutexes_held = 0;

// Counts the call, then steps the shared countdown down by one; only the caller that moves it from
// 1 to 0 is refused. Example: after refuse_nth_call(3), the next two calls see 3 and 2 and pass,
// the third sees 1 and fails; with the countdown at 0 the loop never runs.
bool refuse(Call call) {
  g_calls[static_cast<int>(call)].fetch_add(1, std::memory_order_relaxed);
  long left = g_until_refused.load(std::memory_order_relaxed);
  while (left > 0) {
    // On failure compare_exchange_weak reloads left, so racing callers each take exactly one step
    // and a spurious failure simply retries.
    if (g_until_refused.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      if (left != 1) return false;
      g_refused.store(true, std::memory_order_relaxed);
      // Set before returning so the wrapper reports failure with the errno the kernel gives when
      // it refuses.
      errno = ENOMEM;
      return true;
    }
  }
  return false;
}

}  // namespace

long calls(Call call) { return g_calls[static_cast<int>(call)].load(std::memory_order_relaxed); }
long block_unmaps() { return g_block_unmaps.load(std::memory_order_relaxed); }

// Leaves the countdown, refused(), the spanning count and the clock counts untouched.
void reset_calls() {
  for (auto& c : g_calls) c.store(0, std::memory_order_relaxed);
  g_block_unmaps.store(0, std::memory_order_relaxed);
}

void refuse_nth_call(long nth) {
  // Cleared only when a new target is armed, so refuse_nth_call(0) keeps the answer to whether the
  // earlier target fired.
  if (nth > 0) g_refused.store(false, std::memory_order_relaxed);
  g_until_refused.store(nth, std::memory_order_relaxed);
}

bool refused() { return g_refused.load(std::memory_order_relaxed); }

void refuse_maps_over(unsigned long bytes) { g_maps_over.store(bytes, std::memory_order_relaxed); }

long clock_reads() { return g_clock_reads.load(std::memory_order_relaxed); }
long clock_reads_unlocked() { return g_clock_reads_unlocked.load(std::memory_order_relaxed); }

void reset_clock_reads() {
  g_clock_reads.store(0, std::memory_order_relaxed);
  g_clock_reads_unlocked.store(0, std::memory_order_relaxed);
}

void refuse_spanning_moves(bool on) { g_refuse_spanning.store(on, std::memory_order_relaxed); }
long spanning_moves_refused() { return g_spanning_refused.load(std::memory_order_relaxed); }

// Whether [at, at + bytes) lies within one line of /proc/self/maps. Read with
// stdio, which allocates nothing of the keep's.
bool within_one_mapping(uintptr_t at, size_t bytes) {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  // Without the maps file the range counts as within, so mremap is not refused.
  if (maps == nullptr) return true;
  bool within = false;
  uintptr_t begin = 0;
  uintptr_t end = 0;
  char line[512];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR, &begin, &end) != 2) continue;
    // The first mapping holding the start decides: with 0x1000-0x3000, at 0x2000 fits 0x1000 bytes
    // but not 0x1001; a start in no mapping gives false.
    if (begin <= at && at < end) {
      within = bytes <= end - at;
      break;
    }
  }
  std::fclose(maps);
  return within;
}

}  // namespace keep_test

extern "C" void* __wrap_mmap(void* at, size_t bytes, int prot, int flags, int fd, off_t offset) {
  if (keep_test::refuse(keep_test::Call::kMmap)) return MAP_FAILED;
  // Checked after refuse(), so a capped request still counts as a call and still steps the
  // countdown.
  const unsigned long over = keep_test::g_maps_over.load(std::memory_order_relaxed);
  if (over != 0 && bytes > over) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return __real_mmap(at, bytes, prot, flags, fd, offset);
}

extern "C" int __wrap_munmap(void* at, size_t bytes) {
  if (keep_test::refuse(keep_test::Call::kMunmap)) return -1;
  // Unmaps of exactly one BlockLeaf's size are left out of the block count.
  if (bytes != sizeof(tolvek_keep::BlockLeaf)) {
    keep_test::g_block_unmaps.fetch_add(1, std::memory_order_relaxed);
  }
  return __real_munmap(at, bytes);
}

extern "C" void* __wrap_mremap(void* at, size_t bytes, size_t fresh, int flags, ...) {
  if (keep_test::refuse(keep_test::Call::kMremap)) return MAP_FAILED;
  if (keep_test::g_refuse_spanning.load(std::memory_order_relaxed) &&
      !keep_test::within_one_mapping(reinterpret_cast<uintptr_t>(at), bytes)) {
    keep_test::g_spanning_refused.fetch_add(1, std::memory_order_relaxed);
    errno = EFAULT;
    return MAP_FAILED;
  }
  // The keep never asks for a fixed destination: no fifth argument.
  return __real_mremap(at, bytes, fresh, flags);
}

extern "C" int __wrap_madvise(void* at, size_t bytes, int advice) {
  if (keep_test::refuse(keep_test::Call::kMadvise)) return -1;
  return __real_madvise(at, bytes, advice);
}

extern "C" int __wrap_clock_gettime(clockid_t clock, timespec* t) {
  keep_test::g_clock_reads.fetch_add(1, std::memory_order_relaxed);
  // A read counts as unlocked when this thread's tally is zero or below.
  if (keep_test::t_mutexes_held <= 0) keep_test::g_clock_reads_unlocked.fetch_add(1, std::memory_order_relaxed);
  return __real_clock_gettime(clock, t);
}

extern "C" int __wrap_pthread_mutex_lock(pthread_mutex_t* m) {
  // The tally rises only when the real lock succeeded.
  const int got = __real_pthread_mutex_lock(m);
  if (got == 0) ++keep_test::t_mutexes_held;
  return got;
}

extern "C" int __wrap_pthread_mutex_unlock(pthread_mutex_t* m) {
  // Lowered before the real unlock runs, whatever that returns.
  --keep_test::t_mutexes_held;
  return __real_pthread_mutex_unlock(m);
}
