// Which instruction set the kernels' fast paths use. The AVX2 variants are
// chosen at run time (no build makes AVX2 its baseline) and give bits
// identical to the portable paths; tests force the portable path to compare.
#pragma once

namespace tolvek::ops {

// True when the processor has AVX2 and the portable path is not forced.
bool kernels_use_avx2();

// kernels_use_avx2(), for paths that also need fused multiply-add (which
// every AVX2 processor made so far has, but the two are separate features).
bool kernels_use_avx2_fma();

// Forces the portable paths (true) or restores the processor's choice
// (false). For tests and benchmarks; not meant to race with running kernels.
void kernels_force_portable(bool on);

}  // namespace tolvek::ops
