// Processor checks of the engine.
#pragma once

extern "C" {
// Ends the process with a message when SYLVARN_FAIL_IF_NOT_AVX2 is non-empty
// and the processor lacks AVX2; returns otherwise.
void sylvarn_check_simd_env_or_abort();
int sylvarn_cpu_supports_avx2();
int sylvarn_cpu_supports_neon();
}

namespace tolvek::detail {
// The check with the processor's answer given, so the abort can be exercised
// on any machine.
void check_simd_env_or_abort(bool cpu_has_avx2);
}  // namespace tolvek::detail
