/*
 * Picks the instruction set for the vectorised comparison steps and holds helpers shared by every
 * level. A level forced through g_forced overrides the processor's best level. The best level
 * needs the kernels' shared switch, plus processor support and a compiled unit for AVX2 or
 * AVX-512. byte_set_columns regroups a 256-bit membership table by low nibble.
 */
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

// AVX-512 F and BW: every lane width compares straight into a mask register.
#if defined(__x86_64__)
constinit CpuFlag g_avx512{"avx512 check", [] {
                             // __builtin_cpu_supports needs the processor data initialised before
                             // it is queried.
                             __builtin_cpu_init();
                             return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                    simd_avx512::compiled();
                           }};
#endif

bool cpu_has_avx512() {
#if defined(__x86_64__)
  return g_avx512.get();
#else
  return false;
#endif
}

bool cpu_has_avx2() { return sylvarn_cpu_supports_avx2() != 0 && simd_avx2::compiled(); }

CompareIsa processor_best() {
  // kernels_use_avx2() also answers false while the portable paths are forced.
  if (!kernels_use_avx2()) return kBaseline;
  // AVX-512 is preferred when present, so the AVX2 check is reached only without it.
  if (cpu_has_avx512()) return CompareIsa::kAvx512;
  return cpu_has_avx2() ? CompareIsa::kAvx2 : kBaseline;
}

}  // namespace

bool compare_isa_supported(CompareIsa isa) {
  if (isa == CompareIsa::kAvx512) return cpu_has_avx512();
  if (isa == CompareIsa::kAvx2) return cpu_has_avx2();
  // Scalar and SSE2 are supported only at or below the baseline, so off x86-64 only the scalar
  // level passes.
  return static_cast<int>(isa) <= static_cast<int>(kBaseline);
}

CompareIsa compare_isa() {
  const int forced = g_forced.load(std::memory_order_relaxed);
  // A relaxed load is used because the force is set by tests and is not meant to race with running
  // kernels.
  return forced >= 0 ? static_cast<CompareIsa>(forced) : processor_best();
}

void set_compare_isa(CompareIsa isa) {
  // An unsupported request falls back to the baseline level.
  if (!compare_isa_supported(isa)) isa = kBaseline;
  g_forced.store(static_cast<int>(isa), std::memory_order_relaxed);
}

void reset_compare_isa() { g_forced.store(-1, std::memory_order_relaxed); }

bool fp_sides_vectorised(FpSide a, FpSide b) {
#define TOLVEK_FP_CASE(A, B) \
  if (a == FpSide::A && b == FpSide::B) return true;
  // This expands to one test per pair listed in TOLVEK_FP_PAIRS, so the answer follows that list.
  TOLVEK_FP_PAIRS(TOLVEK_FP_CASE)
#undef TOLVEK_FP_CASE
  return false;
}

void byte_set_columns(const uint8_t* table, uint8_t* low_half, uint8_t* high_half) {
  for (int lo = 0; lo < 16; ++lo) {
    unsigned a = 0, b = 0;
    for (int hi = 0; hi < 8; ++hi) {
      // For example, with lo 3 and hi 2, v0 is byte 35 in the low half and v1 is byte 163 in the
      // high half.
      const int v0 = hi * 16 + lo, v1 = (hi + 8) * 16 + lo;
      // Bit v of the table is bit v % 8 of byte v / 8, placed at bit hi of the column.
      a |= ((table[v0 >> 3] >> (v0 & 7)) & 1u) << hi;
      b |= ((table[v1 >> 3] >> (v1 & 7)) & 1u) << hi;
    }
    low_half[lo] = static_cast<uint8_t>(a);
    high_half[lo] = static_cast<uint8_t>(b);
  }
}

}  // namespace tolvek::ops
