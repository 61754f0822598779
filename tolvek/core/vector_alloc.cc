// Compiled twice: into the release library and, with TOLVEK_FAULT_INJECTION=1,
// into the test twin whose allocations can be made to fail on request. The
// switch never reaches the release build's hot path.
#include "tolvek/core/vector_alloc.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

namespace {

using HookFn = void (*)(uint64_t);

// The hooks belong to the host process. Each is looked up by name in the
// running process on its first use; a process that defines neither gets no
// accounting rather than a call through a null pointer.
HookFn resolve_hook(const char* name) {
  return reinterpret_cast<HookFn>(dlsym(RTLD_DEFAULT, name));
}

void charge(uint64_t bytes) {
  static const HookFn hook = resolve_hook("tolvek_mem_charge");
  if (hook != nullptr) hook(bytes);
}

void uncharge(uint64_t bytes) {
  static const HookFn hook = resolve_hook("tolvek_mem_uncharge");
  if (hook != nullptr) hook(bytes);
}

bool in_window(const TolvekTraceConfig& cfg, uint64_t size) {
  return cfg.enabled && cfg.min <= size && size <= cfg.max;
}

void write_backtrace() {
  void* frames[32];
  int count = backtrace(frames, 32);
  std::fflush(stderr);  // keep the header line ahead of the raw frames on fd 2
  backtrace_symbols_fd(frames, count, 2);
}

// Large blocks are kept for reuse when released. glibc maps every block
// above 32 MiB (the most its mapping threshold rises to) afresh and unmaps it
// when it goes, and a heap it has grown by tens of megabytes it trims as soon
// as their blocks are free, so a reader that decodes row group after row
// group would otherwise pay a page fault and a cleared page for every 4 KiB
// of its large buffers on every read, several times the cost of writing the
// bytes. A released block is handed to the next request it fits without
// wasting more than half of it; the oldest go back to the system beyond a
// fixed total.
//
// A kept block serves only a request of about its own size, and stays
// resident beside whatever is allocated afresh while it waits; glibc would
// have carved that request from it. So when a request finds no kept block to
// take, the kept blocks glibc can reuse (those below 32 MiB) that its thread
// released go back to it before it is asked (glibc returns a block to the
// arena of the thread that allocated it, which another thread's request
// cannot be carved from): a read that repeats the requests of the one before
// finds every block again, and one that asks for other sizes meets no idle
// block beside its fresh memory. Blocks above 32 MiB stay kept, since glibc
// could only unmap them. Under AddressSanitizer blocks go back at once, so a
// use after release is still caught.
#if defined(__SANITIZE_ADDRESS__)
#define TOLVEK_REUSE_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVEK_REUSE_BLOCKS 0
#endif
#endif
#ifndef TOLVEK_REUSE_BLOCKS
#define TOLVEK_REUSE_BLOCKS 1
#endif

#if TOLVEK_REUSE_BLOCKS
constexpr uint64_t kReuseMinBytes = uint64_t{1} << 20;
// Blocks glibc maps afresh whatever it has seen freed.
constexpr uint64_t kAlwaysMappedBytes = uint64_t{32} << 20;
constexpr uint64_t kReuseMaxTotal = uint64_t{256} << 20;
constexpr int kReuseSlots = 32;

struct KeptBlock {
  void* p = nullptr;
  uint64_t real = 0;
  uint64_t released = 0;  // release order: the oldest goes first
  uintptr_t thread = 0;   // the thread that released it (this_thread_tag)
};

// Tells the calling thread from the others for as long as it runs. Not the
// address of a thread_local: in a library loaded at run time (the Python
// module) a thread's first use of one may allocate its block, and glibc ends
// the process when that fails.
uintptr_t this_thread_tag() { return static_cast<uintptr_t>(pthread_self()); }

class BlockReuse {
 public:
  // A kept block of at least n bytes and at most half again as many, or
  // null, once the kept blocks below kAlwaysMappedBytes that this thread
  // released have gone back to glibc for it to serve the request from.
  void* take(uint64_t n) {
    if (n < kReuseMinBytes / 3 * 2) return nullptr;  // no kept block is so small
    void* given[kReuseSlots];
    int count = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      int best = -1;
      for (int i = 0; i < kReuseSlots; ++i) {
        const KeptBlock& b = kept_[i];
        if (b.p == nullptr || b.real < n || b.real - n > n / 2) continue;
        if (best < 0 || b.real < kept_[best].real) best = i;
      }
      if (best >= 0) {
        void* p = kept_[best].p;
        total_ -= kept_[best].real;
        kept_[best] = KeptBlock();
        return p;
      }
      const uintptr_t thread = this_thread_tag();
      for (KeptBlock& b : kept_) {
        if (b.p == nullptr || b.real >= kAlwaysMappedBytes || b.thread != thread) continue;
        given[count++] = b.p;
        total_ -= b.real;
        b = KeptBlock();
      }
    }
    for (int i = 0; i < count; ++i) std::free(given[i]);
    return nullptr;
  }

  // True when the block is kept; otherwise the caller frees it. Blocks that
  // make room for it are freed here, outside no lock the caller holds.
  bool keep(void* p, uint64_t real) {
    if (real < kReuseMinBytes || real > kReuseMaxTotal) return false;
    void* evicted[kReuseSlots];
    int evictions = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      while (total_ + real > kReuseMaxTotal || free_slot() < 0) {
        const int oldest = oldest_slot();
        evicted[evictions++] = kept_[oldest].p;
        total_ -= kept_[oldest].real;
        kept_[oldest] = KeptBlock();
      }
      kept_[free_slot()] = KeptBlock{p, real, ++clock_, this_thread_tag()};
      total_ += real;
    }
    for (int i = 0; i < evictions; ++i) std::free(evicted[i]);
    return true;
  }

 private:
  int free_slot() const {
    for (int i = 0; i < kReuseSlots; ++i) {
      if (kept_[i].p == nullptr) return i;
    }
    return -1;
  }
  int oldest_slot() const {
    int oldest = -1;
    for (int i = 0; i < kReuseSlots; ++i) {
      if (kept_[i].p != nullptr && (oldest < 0 || kept_[i].released < kept_[oldest].released)) {
        oldest = i;
      }
    }
    return oldest;
  }

 public:
  uint64_t kept_bytes() {
    std::lock_guard<std::mutex> lock(mu_);
    return total_;
  }

  // Every kept block back to the system: what a request that the system
  // cannot meet does before it asks again, so that blocks kept for reuse
  // never make an allocation fail.
  void give_back_all() {
    void* all[kReuseSlots];
    int n = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (KeptBlock& b : kept_) {
        if (b.p != nullptr) all[n++] = b.p;
        b = KeptBlock();
      }
      total_ = 0;
    }
    for (int i = 0; i < n; ++i) std::free(all[i]);
  }

 private:
  std::mutex mu_;
  KeptBlock kept_[kReuseSlots];
  uint64_t total_ = 0;
  uint64_t clock_ = 0;
};

// Never destroyed: blocks may be released while the process exits. Built in
// place, since tolvek_malloc, whose first call builds it, never throws.
BlockReuse& block_reuse() {
  alignas(BlockReuse) static unsigned char room[sizeof(BlockReuse)];
  static BlockReuse* reuse = new (room) BlockReuse();
  return *reuse;
}
#endif

#if TOLVEK_FAULT_INJECTION
// -1: never fail. n >= 0: that many more allocations succeed, then all fail.
std::atomic<int64_t> g_succeed_budget{-1};
// Whether the test binaries' operator new draws from the budget too.
std::atomic<bool> g_new_draws{false};

bool injected_failure() {
  int64_t budget = g_succeed_budget.load(std::memory_order_relaxed);
  while (budget >= 0) {
    if (budget == 0) return true;
    if (g_succeed_budget.compare_exchange_weak(budget, budget - 1, std::memory_order_relaxed)) {
      return false;
    }
  }
  return false;
}
#endif

}  // namespace

const TolvekTraceConfig& tolvek_trace_config() {
  static const TolvekTraceConfig cfg = [] {
    TolvekTraceConfig c;
    const char* on = std::getenv("SYLVARN_FREE_TRACE");
    c.enabled = on != nullptr && on[0] != '\0';
    if (const char* lo = std::getenv("SYLVARN_FREE_TRACE_MIN")) c.min = std::strtoull(lo, nullptr, 10);
    if (const char* hi = std::getenv("SYLVARN_FREE_TRACE_MAX")) c.max = std::strtoull(hi, nullptr, 10);
    return c;
  }();
  return cfg;
}

extern "C" void* tolvek_malloc(uint64_t n) {
#if TOLVEK_FAULT_INJECTION
  if (injected_failure()) return nullptr;
#endif
#if TOLVEK_REUSE_BLOCKS
  void* p = block_reuse().take(n);
  if (p == nullptr) p = std::malloc(static_cast<size_t>(n));
  if (p == nullptr) {
    block_reuse().give_back_all();
    p = std::malloc(static_cast<size_t>(n));
  }
#else
  void* p = std::malloc(static_cast<size_t>(n));
#endif
  const uint64_t real = p == nullptr ? 0 : malloc_usable_size(p);
  if (real >= kTolvekAccountingThreshold) charge(real);
  const TolvekTraceConfig& cfg = tolvek_trace_config();
  if (p != nullptr && in_window(cfg, real)) {
    std::fprintf(stderr, "TOLVEK_MALLOC TRACE: ptr=%p req=%zu size=%zu\n", p,
                 static_cast<size_t>(n), static_cast<size_t>(real));
    write_backtrace();
    std::fputs("-- end TOLVEK_MALLOC TRACE --\n", stderr);
    std::fflush(stderr);
  }
  return p;
}

namespace {

void release(void* p, [[maybe_unused]] bool may_keep) {
  if (p == nullptr) return;
  const uint64_t real = malloc_usable_size(p);
  const TolvekTraceConfig& cfg = tolvek_trace_config();
  if (in_window(cfg, real)) {
    std::fprintf(stderr, "TOLVEK_FREE TRACE: ptr=%p size=%zu\n", p, static_cast<size_t>(real));
    write_backtrace();
    std::fputs("-- end TOLVEK_FREE TRACE --\n", stderr);
    std::fflush(stderr);
  }
  if (real >= kTolvekAccountingThreshold) uncharge(real);
#if TOLVEK_REUSE_BLOCKS
  if (may_keep && block_reuse().keep(p, real)) return;
#endif
  std::free(p);
}

}  // namespace

extern "C" void tolvek_free(void* p) { release(p, true); }

extern "C" void tolvek_free_now(void* p) { release(p, false); }

#if TOLVEK_FAULT_INJECTION
extern "C" void tolvek_testing_set_alloc_failure(int64_t succeed_first) {
  g_succeed_budget.store(succeed_first < 0 ? -1 : succeed_first, std::memory_order_relaxed);
  g_new_draws.store(false, std::memory_order_relaxed);
}

extern "C" int64_t tolvek_testing_fail_every_allocation(int64_t succeed_first) {
  const int64_t left =
      g_succeed_budget.exchange(succeed_first < 0 ? -1 : succeed_first, std::memory_order_relaxed);
  g_new_draws.store(succeed_first >= 0, std::memory_order_relaxed);
  return left;
}

extern "C" bool tolvek_testing_new_fails() {
  return g_new_draws.load(std::memory_order_relaxed) && injected_failure();
}

extern "C" uint64_t tolvek_testing_kept_bytes() {
#if TOLVEK_REUSE_BLOCKS
  return block_reuse().kept_bytes();
#else
  return 0;
#endif
}

extern "C" void tolvek_testing_give_back_kept_blocks() {
#if TOLVEK_REUSE_BLOCKS
  block_reuse().give_back_all();
#endif
}
#endif
