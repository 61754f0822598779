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
}  // namespace

bool kernels_use_avx2() { return cpu_has_avx2() && !g_force_portable.load(std::memory_order_relaxed); }

void kernels_force_portable(bool on) { g_force_portable.store(on, std::memory_order_relaxed); }

}  // namespace tolvek::ops
