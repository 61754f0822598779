// Processor checks of the engine.
#pragma once

#include <atomic>

#include "tolvek/core/fork_safe_mutex.h"

extern "C" {
// Ends the process with a message when SYLVARN_FAIL_IF_NOT_AVX2 is non-empty
// and the processor lacks AVX2; returns otherwise.
void sylvarn_check_simd_env_or_abort();
int sylvarn_cpu_supports_avx2();
int sylvarn_cpu_supports_neon();
}

namespace tolvek {

// A processor check made on its first use and kept for the process. Threads
// that race to make it all find the same answer, so it is kept in an atomic,
// not a guarded static, which a fork could leave half made (see
// fork_safe_mutex.h). Constant-initialised:
//
//   constinit tolvek::CpuFlag g_fma{"fma check", [] { return __builtin_cpu_supports("fma") != 0; }};
class CpuFlag {
 public:
  constexpr CpuFlag(const char* name, bool (*check)()) noexcept : name_(name), check_(check) {}
  CpuFlag(const CpuFlag&) = delete;
  CpuFlag& operator=(const CpuFlag&) = delete;

  bool get() noexcept {
    int known = known_.load(std::memory_order_relaxed);
    if (known < 0) {
      first_call_starts(name_);
      known = check_() ? 1 : 0;
      known_.store(known, std::memory_order_relaxed);
    }
    return known != 0;
  }

 private:
  const char* name_;
  bool (*check_)();
  std::atomic<int> known_{-1};
};

}  // namespace tolvek

namespace tolvek::detail {
// The check with the processor's answer given, so the abort can be exercised
// on any machine.
void check_simd_env_or_abort(bool cpu_has_avx2);
}  // namespace tolvek::detail
