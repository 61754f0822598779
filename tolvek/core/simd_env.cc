#include "tolvek/core/simd_env.h"

#include <cstdio>
#include <cstdlib>

namespace {
// What the message names as the build's target. No build makes AVX2 its
// baseline (the AVX2 paths are chosen at run time), so every build reports the
// same text.
constexpr const char* kBuildTarget = "no AVX2";
}  // namespace

extern "C" int sylvarn_cpu_supports_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? 1 : 0;
#else
  return 0;
#endif
}

extern "C" int sylvarn_cpu_supports_neon() {
#if defined(__aarch64__) || defined(__ARM_NEON)
  return 1;
#else
  return 0;
#endif
}

namespace tolvek::detail {
void check_simd_env_or_abort(bool cpu_has_avx2) {
  const char* want = std::getenv("SYLVARN_FAIL_IF_NOT_AVX2");
  if (want == nullptr || want[0] == '\0' || cpu_has_avx2) return;
  std::fprintf(stderr,
               "SYLVARN_FAIL_IF_NOT_AVX2 is set but this CPU does not support AVX2 (build targets "
               "%s). This wheel requires an AVX2-capable x86-64 CPU (Haswell/2013 or later).\n",
               kBuildTarget);
  std::fflush(stderr);
  std::abort();
}
}  // namespace tolvek::detail

extern "C" void sylvarn_check_simd_env_or_abort() {
  tolvek::detail::check_simd_env_or_abort(sylvarn_cpu_supports_avx2() != 0);
}
