/*
 * Decides whether kernels take the AVX2 path and the AVX2-with-FMA path. Processor features come
 * from CpuFlag objects built from probe lambdas, and a relaxed atomic switch overrides them so
 * that both answers turn portable.
 */
#include "tolvek/kernels/simd_dispatch.h"

#include <atomic>

#include "tolvek/core/simd_env.h"

namespace tolvek::ops {
namespace {
std::atomic<bool> g_force_portable{false};

constinit CpuFlag g_avx2{"avx2 check", [] { return sylvarn_cpu_supports_avx2() != 0; }};

bool cpu_has_avx2() { return g_avx2.get(); }

#if defined(__x86_64__)
constinit CpuFlag g_fma{"fma check", [] {
                          __builtin_cpu_init();
                          return __builtin_cpu_supports("fma") != 0;
                        }};
#endif

bool cpu_has_fma() {
#if defined(__x86_64__)
  return g_fma.get();
#else
  // Off x86-64 there is no FMA probe, so kernels_use_avx2_fma answers false there whatever AVX2
  // reports.
  return false;
#endif
}
}  // namespace

bool kernels_use_avx2() { return cpu_has_avx2() && !g_force_portable.load(std::memory_order_relaxed); }

bool kernels_use_avx2_fma() { return kernels_use_avx2() && cpu_has_fma(); }

void kernels_force_portable(bool on) { g_force_portable.store(on, std::memory_order_relaxed); }

}  // namespace tolvek::ops
