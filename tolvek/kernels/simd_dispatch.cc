#include "tolvek/kernels/simd_dispatch.h"

#include <atomic>

#include "tolvek/core/simd_env.h"

namespace tolvek::ops {
namespace {
std::atomic<bool> g_force_portable{false};

bool cpu_has_avx2() {
  static const bool has = sylvarn_cpu_supports_avx2() != 0;
  return has;
}

bool cpu_has_fma() {
#if defined(__x86_64__)
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") != 0;
  }();
  return has;
#else
  return false;
#endif
}
}  // namespace

bool kernels_use_avx2() { return cpu_has_avx2() && !g_force_portable.load(std::memory_order_relaxed); }

bool kernels_use_avx2_fma() { return kernels_use_avx2() && cpu_has_fma(); }

void kernels_force_portable(bool on) { g_force_portable.store(on, std::memory_order_relaxed); }

}  // namespace tolvek::ops
