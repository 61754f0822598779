// Compiled twice: into the release library and, with TOLVEK_FAULT_INJECTION=1,
// into the test twin whose allocations can be made to fail on request. The
// switch never reaches the release build's hot path.
#include "tolvek/core/vector_alloc.h"

#include "tolvek/core/block_keep.h"
#include "tolvek/core/fork_safe_mutex.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

using HookFn = void (*)(uint64_t);

// The hooks belong to the host process. Each is looked up by name in the
// running process on its first use; a process that defines neither gets no
// accounting rather than a call through a null pointer. Kept in an atomic,
// not a guarded static: a child forked while another thread was in its
// first lookup would find the guard held for ever. Threads that race to
// look a hook up find the same one.
struct Hook {
  const char* name;
  std::atomic<bool> resolved{false};
  std::atomic<HookFn> fn{nullptr};
};

HookFn resolve_hook(Hook& hook) {
  if (!hook.resolved.load(std::memory_order_acquire)) {
    hook.fn.store(reinterpret_cast<HookFn>(dlsym(RTLD_DEFAULT, hook.name)), std::memory_order_relaxed);
    hook.resolved.store(true, std::memory_order_release);
  }
  return hook.fn.load(std::memory_order_relaxed);
}

constinit Hook g_charge{"tolvek_mem_charge"};
constinit Hook g_uncharge{"tolvek_mem_uncharge"};

void charge(uint64_t bytes) {
  if (const HookFn hook = resolve_hook(g_charge)) hook(bytes);
}

void uncharge(uint64_t bytes) {
  if (const HookFn hook = resolve_hook(g_uncharge)) hook(bytes);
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

namespace {

// The settings in atomics rather than a guarded static: a child forked while
// another thread read them first would find the guard held for ever. Threads
// that race to read them store the same values.
constinit std::atomic<bool> g_trace_read{false};
constinit std::atomic<bool> g_trace_enabled{false};
constinit std::atomic<uint64_t> g_trace_min{0};
constinit std::atomic<uint64_t> g_trace_max{UINT64_MAX};

}  // namespace

TolvekTraceConfig tolvek_trace_config() {
  if (!g_trace_read.load(std::memory_order_acquire)) {
    tolvek::first_call_starts("trace settings");
    const char* on = std::getenv("SYLVARN_FREE_TRACE");
    g_trace_enabled.store(on != nullptr && on[0] != '\0', std::memory_order_relaxed);
    if (const char* lo = std::getenv("SYLVARN_FREE_TRACE_MIN")) {
      g_trace_min.store(std::strtoull(lo, nullptr, 10), std::memory_order_relaxed);
    }
    if (const char* hi = std::getenv("SYLVARN_FREE_TRACE_MAX")) {
      g_trace_max.store(std::strtoull(hi, nullptr, 10), std::memory_order_relaxed);
    }
    g_trace_read.store(true, std::memory_order_release);
  }
  TolvekTraceConfig c;
  c.enabled = g_trace_enabled.load(std::memory_order_relaxed);
  c.min = g_trace_min.load(std::memory_order_relaxed);
  c.max = g_trace_max.load(std::memory_order_relaxed);
  return c;
}

namespace {

// Whether the trace is on, its window left unread: all a release or a request
// checks while it is off.
bool tracing() {
  if (g_trace_read.load(std::memory_order_acquire)) return g_trace_enabled.load(std::memory_order_relaxed);
  return tolvek_trace_config().enabled;
}

void trace_allocation(void* p, uint64_t n, uint64_t real) {
  if (p == nullptr || !tracing()) return;
  const TolvekTraceConfig cfg = tolvek_trace_config();
  if (!in_window(cfg, real)) return;
  std::fprintf(stderr, "TOLVEK_MALLOC TRACE: ptr=%p req=%zu size=%zu\n", p, static_cast<size_t>(n),
               static_cast<size_t>(real));
  write_backtrace();
  std::fputs("-- end TOLVEK_MALLOC TRACE --\n", stderr);
  std::fflush(stderr);
}

void trace_release(void* p, uint64_t real) {
  if (!tracing()) return;
  const TolvekTraceConfig cfg = tolvek_trace_config();
  if (!in_window(cfg, real)) return;
  std::fprintf(stderr, "TOLVEK_FREE TRACE: ptr=%p size=%zu\n", p, static_cast<size_t>(real));
  write_backtrace();
  std::fputs("-- end TOLVEK_FREE TRACE --\n", stderr);
  std::fflush(stderr);
}

}  // namespace

extern "C" void* tolvek_malloc(uint64_t n) {
#if TOLVEK_FAULT_INJECTION
  if (injected_failure()) return nullptr;
#endif
  void* p = nullptr;
  uint64_t real = 0;
  if (n >= tolvek_keep::kMappedMinBytes) p = tolvek_keep::map_block(n, &real);
  if (p == nullptr) {
    // A small request; or a large one the system would not map, which the
    // heap may still hold room for.
    p = std::malloc(static_cast<size_t>(n));
    if (p == nullptr) {
      tolvek_keep::give_back_all();
      p = std::malloc(static_cast<size_t>(n));
    }
    if (p != nullptr) real = malloc_usable_size(p);
  }
  if (real >= kTolvekAccountingThreshold) charge(real);
  trace_allocation(p, n, real);
  return p;
}

extern "C" uint64_t tolvek_real_size(const void* p) {
  if (p == nullptr) return 0;
  if (const tolvek_keep::BlockEntry* e = tolvek_keep::find_block(p)) return e->bytes;
  return malloc_usable_size(const_cast<void*>(p));
}

namespace {

void release(void* p, bool may_keep) {
  if (p == nullptr) return;
  if (tolvek_keep::BlockEntry* e = tolvek_keep::find_block(p)) {
    trace_release(p, e->bytes);
    if (e->bytes >= kTolvekAccountingThreshold) uncharge(e->bytes);
    tolvek_keep::release_block(e, may_keep);
    return;
  }
  const uint64_t real = malloc_usable_size(p);
  trace_release(p, real);
  if (real >= kTolvekAccountingThreshold) uncharge(real);
  std::free(p);
}

}  // namespace

extern "C" void tolvek_free(void* p) { release(p, true); }

extern "C" void tolvek_free_now(void* p) { release(p, false); }

void* tolvek::temporary_alloc(uint64_t n) {
#if TOLVEK_FAULT_INJECTION
  // Fails where the allocation-failure tests' operator new would, which
  // served these temporaries before.
  if (g_new_draws.load(std::memory_order_relaxed) && injected_failure()) return nullptr;
#endif
  if (n >= tolvek_keep::kMappedMinBytes) {
    uint64_t bytes = 0;
    if (void* p = tolvek_keep::map_block(n, &bytes)) return p;
  }
  return std::malloc(static_cast<size_t>(n));
}

void tolvek::temporary_free(void* p) {
  if (p == nullptr) return;
  if (tolvek_keep::BlockEntry* e = tolvek_keep::find_block(p)) {
    tolvek_keep::release_block(e, true);
    return;
  }
  std::free(p);
}

extern "C" void tolvek_release_unused() {
  tolvek_keep::give_back_all();
  // What the library's small blocks left free in glibc's heaps and arenas,
  // too: a one-time trim, no setting of malloc's changed.
  malloc_trim(0);
}

extern "C" uint64_t tolvek_kept_bytes() { return tolvek_keep::kept_bytes(); }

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

extern "C" void tolvek_testing_give_back_kept_blocks() {
  tolvek_keep::give_back_all();
}

extern "C" void tolvek_testing_set_keep_idle_ms(uint64_t ms) {
  tolvek_keep::set_idle_nanos(ms == 0 ? 0 : ms * 1000000);
}

extern "C" void tolvek_testing_set_keep_bound(uint64_t bytes) { tolvek_keep::set_fixed_bound(bytes); }
#endif
