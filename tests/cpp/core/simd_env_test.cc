/*
 * Checks the CPU feature queries and check_simd_env_or_abort. The process aborts with the message
 * only when SYLVARN_FAIL_IF_NOT_AVX2 is non-empty and the passed flag says the CPU lacks AVX2. An
 * empty or unset variable, or a true flag, lets it return.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "tolvek/core/simd_env.h"

TEST(CoreSimdEnv, CpuAnswers) {
  EXPECT_EQ(sylvarn_cpu_supports_neon(), 0);
  EXPECT_EQ(sylvarn_cpu_supports_avx2(), __builtin_cpu_supports("avx2") ? 1 : 0);
}

TEST(CoreSimdEnvDeathTest, AbortsOnlyWhenAskedAndTheCpuLacksAvx2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* message =
      "SYLVARN_FAIL_IF_NOT_AVX2 is set but this CPU does not support AVX2 \\(build targets no AVX2\\)\\. "
      "This wheel requires an AVX2-capable x86-64 CPU \\(Haswell/2013 or later\\)\\.";
  EXPECT_DEATH(
      {
        setenv("SYLVARN_FAIL_IF_NOT_AVX2", "0", 1);
        tolvek::detail::check_simd_env_or_abort(false);
      },
      message);
  setenv("SYLVARN_FAIL_IF_NOT_AVX2", "", 1);
  tolvek::detail::check_simd_env_or_abort(false);  // empty: returns
  unsetenv("SYLVARN_FAIL_IF_NOT_AVX2");
  tolvek::detail::check_simd_env_or_abort(false);
  setenv("SYLVARN_FAIL_IF_NOT_AVX2", "1", 1);
  tolvek::detail::check_simd_env_or_abort(true);  // the CPU has it: returns
  // The no-argument form is called only where the real CPU has AVX2, because the variable is still
  // set.
  if (sylvarn_cpu_supports_avx2()) sylvarn_check_simd_env_or_abort();
  unsetenv("SYLVARN_FAIL_IF_NOT_AVX2");
}
