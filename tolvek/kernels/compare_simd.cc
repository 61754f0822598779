#include "tolvek/kernels/compare_simd.h"

#include <atomic>

#include "tolvek/core/simd_env.h"
#include "tolvek/kernels/simd_dispatch.h"

namespace tolvek::ops {
namespace {

// The level without AVX2: SSE2 is part of every x86-64 processor.
constexpr CompareIsa kBaseline =
#if defined(__x86_64__) && defined(__SSE2__)
    CompareIsa::kSse2;
#else
    CompareIsa::kScalar;
#endif

// -1: follow the kernels' shared choice; otherwise the forced level.
std::atomic<int> g_forced{-1};

CompareIsa processor_best() {
  // kernels_use_avx2() also answers false while the portable paths are forced.
  return kernels_use_avx2() ? CompareIsa::kAvx2 : kBaseline;
}

}  // namespace

bool compare_isa_supported(CompareIsa isa) {
  if (isa == CompareIsa::kAvx2) return sylvarn_cpu_supports_avx2() != 0;
  return static_cast<int>(isa) <= static_cast<int>(kBaseline);
}

CompareIsa compare_isa() {
  const int forced = g_forced.load(std::memory_order_relaxed);
  return forced >= 0 ? static_cast<CompareIsa>(forced) : processor_best();
}

void set_compare_isa(CompareIsa isa) {
  if (!compare_isa_supported(isa)) isa = kBaseline;
  g_forced.store(static_cast<int>(isa), std::memory_order_relaxed);
}

void reset_compare_isa() { g_forced.store(-1, std::memory_order_relaxed); }

bool fp_sides_vectorised(FpSide a, FpSide b) {
  using S = FpSide;
  if (b == S::kTrue) return a != S::kTrue;
  const bool lower = a == S::kTrue || a == S::kNlt || a == S::kNle || a == S::kUnord;
  const bool upper = b == S::kLe || b == S::kLt || b == S::kOrd;
  return lower && upper;
}

}  // namespace tolvek::ops
