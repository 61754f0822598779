// Vectorised whole-block steps of the comparison and range kernels of the
// fixed-width rows, and of the list membership of the byte rows.
//
// Each step handles blocks of 64 dense rows (data[i], no selection) and writes
// 8 result bytes per block, bit j of byte k standing for row 8k + j. When a
// validity bitmap is given, each result byte is ANDed with the validity byte of
// the same index. The steps give exactly the bits of the row-by-row rules; the
// callers build the remaining whole bytes and the tail rows one at a time.
//
// Three instruction sets are compiled: SSE2 (the x86-64 baseline), AVX2 and
// AVX-512 (F and BW), each of the last two in its own translation unit entered
// only when the processor reports it. The scalar level uses none, so the
// tests can compare all four bit for bit. SSE2 has no 64-bit lane comparison
// and no byte shuffle: at that level the 64-bit integer steps and the byte
// membership steps are not taken; the UUID steps are AVX-512 alone.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__)
// The float kernels order NaN and signed zeros exactly; a build that lets the
// compiler assume there are none would give wrong answers silently.
#error "the comparison kernels must not be built with fast-math or finite-math-only"
#endif

namespace tolvek::ops {

enum class CompareIsa : int { kScalar = 0, kSse2 = 1, kAvx2 = 2, kAvx512 = 3 };

// The instruction set the steps use: the widest the processor has (AVX-512,
// else AVX2) when the kernels' shared switch (simd_dispatch.h) allows it,
// SSE2 otherwise, unless a level is forced.
CompareIsa compare_isa();
// Forces a level (SSE2 when the processor cannot run the one asked for), or
// goes back to the shared switch. For tests and benchmarks; not meant to race
// with running kernels.
void set_compare_isa(CompareIsa isa);
void reset_compare_isa();
// Whether the processor can run `isa`.
bool compare_isa_supported(CompareIsa isa);

// Integer op of a step: the relation of the row's value to the other operand.
enum class IntRel : int { kEq = 0, kNe = 1, kGt = 2, kGe = 3, kLt = 4, kLe = 5 };

// A side of a floating-point predicate on the row value x against a value y,
// under IEEE comparisons (false whenever a NaN takes part in an ordered one):
//   kTrue: true            kEq: x == y          kNe: not (x == y)
//   kNlt: not (x < y)       kNle: not (x <= y)   kLt: x < y     kLe: x <= y
//   kUnord: x is NaN        kOrd: x is not NaN
// A predicate is the AND of two sides; every relation of the NaN-greatest
// order against a fixed scalar, and every range side, is one of these.
enum class FpSide : int { kTrue, kEq, kNe, kNlt, kNle, kLt, kLe, kUnord, kOrd };

// Whether a pair of sides has a vectorised step (every pair the kernels form).
bool fp_sides_vectorised(FpSide a, FpSide b);

// The pairs the kernels form, X(side_a, side_b) each: one relation against a
// scalar (the other side kTrue), or a lower range side with an upper one.
// Every level's fp_blocks serves exactly these.
#define TOLVEK_FP_PAIRS(X)                                                                       \
  X(kEq, kTrue) X(kNe, kTrue) X(kNlt, kTrue) X(kNle, kTrue) X(kLt, kTrue) X(kLe, kTrue)           \
  X(kUnord, kTrue) X(kOrd, kTrue)                                                                \
  X(kTrue, kLe) X(kTrue, kLt) X(kTrue, kOrd)                                                      \
  X(kNlt, kLe) X(kNlt, kLt) X(kNlt, kOrd) X(kNle, kLe) X(kNle, kLt) X(kNle, kOrd)                 \
  X(kUnord, kLe) X(kUnord, kLt) X(kUnord, kOrd)

// Steps by instruction set. `blocks` 64-row blocks from row 0; `validity` may
// be null.
#define TOLVEK_COMPARE_SIMD_DECLS                                                                   \
  void int_rel_blocks(const int8_t* x, size_t blocks, int8_t s, IntRel rel, const uint8_t* validity, \
                      uint8_t* out);                                                               \
  void int_rel_blocks(const uint8_t* x, size_t blocks, uint8_t s, IntRel rel,                      \
                      const uint8_t* validity, uint8_t* out);                                      \
  void int_rel_blocks(const int16_t* x, size_t blocks, int16_t s, IntRel rel,                      \
                      const uint8_t* validity, uint8_t* out);                                      \
  void int_rel_blocks(const uint16_t* x, size_t blocks, uint16_t s, IntRel rel,                    \
                      const uint8_t* validity, uint8_t* out);                                      \
  void int_rel_blocks(const int32_t* x, size_t blocks, int32_t s, IntRel rel,                      \
                      const uint8_t* validity, uint8_t* out);                                      \
  void int_rel_blocks(const uint32_t* x, size_t blocks, uint32_t s, IntRel rel,                    \
                      const uint8_t* validity, uint8_t* out);                                      \
  /* lo <= x <= hi, both inclusive, in the element's own type */                                   \
  void int_range_blocks(const int8_t* x, size_t blocks, int8_t lo, int8_t hi,                       \
                        const uint8_t* validity, uint8_t* out);                                    \
  void int_range_blocks(const uint8_t* x, size_t blocks, uint8_t lo, uint8_t hi,                    \
                        const uint8_t* validity, uint8_t* out);                                    \
  void int_range_blocks(const int16_t* x, size_t blocks, int16_t lo, int16_t hi,                    \
                        const uint8_t* validity, uint8_t* out);                                    \
  void int_range_blocks(const uint16_t* x, size_t blocks, uint16_t lo, uint16_t hi,                 \
                        const uint8_t* validity, uint8_t* out);                                    \
  void int_range_blocks(const int32_t* x, size_t blocks, int32_t lo, int32_t hi,                    \
                        const uint8_t* validity, uint8_t* out);                                    \
  void int_range_blocks(const uint32_t* x, size_t blocks, uint32_t lo, uint32_t hi,                 \
                        const uint8_t* validity, uint8_t* out);                                    \
  /* a[i] rel b[i] */                                                                              \
  void int_pair_blocks(const int8_t* a, const int8_t* b, size_t blocks, IntRel rel,                 \
                       const uint8_t* validity, uint8_t* out);                                     \
  void int_pair_blocks(const uint8_t* a, const uint8_t* b, size_t blocks, IntRel rel,               \
                       const uint8_t* validity, uint8_t* out);                                     \
  void int_pair_blocks(const int16_t* a, const int16_t* b, size_t blocks, IntRel rel,               \
                       const uint8_t* validity, uint8_t* out);                                     \
  void int_pair_blocks(const uint16_t* a, const uint16_t* b, size_t blocks, IntRel rel,             \
                       const uint8_t* validity, uint8_t* out);                                     \
  void int_pair_blocks(const int32_t* a, const int32_t* b, size_t blocks, IntRel rel,               \
                       const uint8_t* validity, uint8_t* out);                                     \
  void int_pair_blocks(const uint32_t* a, const uint32_t* b, size_t blocks, IntRel rel,             \
                       const uint8_t* validity, uint8_t* out);                                     \
  /* a[i] rel b[i] under the NaN-greatest order */                                               \
  void fp_pair_blocks(const float* a, const float* b, size_t blocks, IntRel rel,                    \
                      const uint8_t* validity, uint8_t* out);                                      \
  void fp_pair_blocks(const double* a, const double* b, size_t blocks, IntRel rel,                  \
                      const uint8_t* validity, uint8_t* out);                                      \
  /* side_a(x, ya) AND side_b(x, yb) */                                                            \
  void fp_blocks(const float* x, size_t blocks, FpSide side_a, float ya, FpSide side_b, float yb,   \
                 const uint8_t* validity, uint8_t* out);                                           \
  void fp_blocks(const double* x, size_t blocks, FpSide side_a, double ya, FpSide side_b,           \
                 double yb, const uint8_t* validity, uint8_t* out);

// The 64-bit integer steps, at the levels that have 64-bit lane comparisons.
#define TOLVEK_COMPARE_SIMD_DECLS_64                                                              \
  void int_rel_blocks(const int64_t* x, size_t blocks, int64_t s, IntRel rel,                      \
                      const uint8_t* validity, uint8_t* out);                                      \
  void int_rel_blocks(const uint64_t* x, size_t blocks, uint64_t s, IntRel rel,                    \
                      const uint8_t* validity, uint8_t* out);                                      \
  void int_range_blocks(const int64_t* x, size_t blocks, int64_t lo, int64_t hi,                    \
                        const uint8_t* validity, uint8_t* out);                                    \
  void int_range_blocks(const uint64_t* x, size_t blocks, uint64_t lo, uint64_t hi,                 \
                        const uint8_t* validity, uint8_t* out);                                    \
  void int_pair_blocks(const int64_t* a, const int64_t* b, size_t blocks, IntRel rel,               \
                       const uint8_t* validity, uint8_t* out);                                     \
  void int_pair_blocks(const uint64_t* a, const uint64_t* b, size_t blocks, IntRel rel,             \
                       const uint8_t* validity, uint8_t* out);

// Byte membership, at the levels with a byte shuffle (AVX2 and AVX-512): the
// answer of a byte holding x is bit x % 8 of table[x / 8] (32 bytes, all 256
// byte values).
#define TOLVEK_COMPARE_SIMD_DECLS_BYTE_SET                                                        \
  void byte_set_blocks(const uint8_t* x, size_t blocks, const uint8_t* table, const uint8_t* validity, \
                       uint8_t* out);

// UUID pairs, at AVX-512: a[i] rel b[i] over 16-byte values ordered as
// unsigned big-endian numbers, byte 0 first (`a` and `b` hold 16 bytes a row).
#define TOLVEK_COMPARE_SIMD_DECLS_UUID                                                          \
  void uuid_pair_blocks(const uint8_t* a, const uint8_t* b, size_t blocks, IntRel rel,             \
                        const uint8_t* validity, uint8_t* out);

namespace simd_sse2 {
TOLVEK_COMPARE_SIMD_DECLS
}
// compiled(): whether the translation unit was built for its instruction set
// (otherwise its steps are stubs, and the level is never chosen).
namespace simd_avx2 {
bool compiled();
TOLVEK_COMPARE_SIMD_DECLS
TOLVEK_COMPARE_SIMD_DECLS_64
TOLVEK_COMPARE_SIMD_DECLS_BYTE_SET
}
namespace simd_avx512 {
bool compiled();
TOLVEK_COMPARE_SIMD_DECLS
TOLVEK_COMPARE_SIMD_DECLS_64
TOLVEK_COMPARE_SIMD_DECLS_BYTE_SET
TOLVEK_COMPARE_SIMD_DECLS_UUID
}

// SSE2 has no 64-bit lane comparison: the 64-bit integer steps are AVX2 and
// AVX-512 only.
template <class T>
inline constexpr bool kSse2HasSteps = !(std::is_integral_v<T> && sizeof(T) == 8);

// The steps of the instruction set in force; false (nothing written) at the
// scalar level, or where the level has no steps for T, when the caller builds
// every byte itself.
#define TOLVEK_COMPARE_SIMD_DISPATCH(fn, ...)                   \
  switch (compare_isa()) {                                      \
    case CompareIsa::kAvx512: simd_avx512::fn(__VA_ARGS__); return true; \
    case CompareIsa::kAvx2: simd_avx2::fn(__VA_ARGS__); return true;     \
    case CompareIsa::kSse2:                                     \
      if constexpr (kSse2HasSteps<T>) {                         \
        simd_sse2::fn(__VA_ARGS__);                             \
        return true;                                            \
      }                                                         \
      return false;                                             \
    default: return false;                                      \
  }

template <class T>
inline bool simd_int_rel(const T* x, size_t blocks, T s, IntRel rel, const uint8_t* validity,
                         uint8_t* out) {
  TOLVEK_COMPARE_SIMD_DISPATCH(int_rel_blocks, x, blocks, s, rel, validity, out)
}
template <class T>
inline bool simd_int_range(const T* x, size_t blocks, T lo, T hi, const uint8_t* validity,
                           uint8_t* out) {
  TOLVEK_COMPARE_SIMD_DISPATCH(int_range_blocks, x, blocks, lo, hi, validity, out)
}
template <class T>
inline bool simd_int_pair(const T* a, const T* b, size_t blocks, IntRel rel,
                          const uint8_t* validity, uint8_t* out) {
  TOLVEK_COMPARE_SIMD_DISPATCH(int_pair_blocks, a, b, blocks, rel, validity, out)
}
template <class T>
inline bool simd_fp_pair(const T* a, const T* b, size_t blocks, IntRel rel, const uint8_t* validity,
                         uint8_t* out) {
  TOLVEK_COMPARE_SIMD_DISPATCH(fp_pair_blocks, a, b, blocks, rel, validity, out)
}
template <class T>
inline bool simd_fp(const T* x, size_t blocks, FpSide side_a, T ya, FpSide side_b, T yb,
                    const uint8_t* validity, uint8_t* out) {
  if (!fp_sides_vectorised(side_a, side_b)) return false;
  TOLVEK_COMPARE_SIMD_DISPATCH(fp_blocks, x, blocks, side_a, ya, side_b, yb, validity, out)
}
#undef TOLVEK_COMPARE_SIMD_DISPATCH

// The 256-bit table of byte_set_blocks as 16 columns by low nibble: bit h of
// low_half[l] is the answer of byte h * 16 + l, bit h of high_half[l] that of
// byte (h + 8) * 16 + l.
void byte_set_columns(const uint8_t* table, uint8_t* low_half, uint8_t* high_half);

inline bool simd_uuid_pair(const uint8_t* a, const uint8_t* b, size_t blocks, IntRel rel, const uint8_t* validity,
                           uint8_t* out) {
  if (compare_isa() != CompareIsa::kAvx512) return false;
  simd_avx512::uuid_pair_blocks(a, b, blocks, rel, validity, out);
  return true;
}

inline bool simd_byte_set(const uint8_t* x, size_t blocks, const uint8_t* table, const uint8_t* validity,
                          uint8_t* out) {
  switch (compare_isa()) {
    case CompareIsa::kAvx512: simd_avx512::byte_set_blocks(x, blocks, table, validity, out); return true;
    case CompareIsa::kAvx2: simd_avx2::byte_set_blocks(x, blocks, table, validity, out); return true;
    default: return false;
  }
}

}  // namespace tolvek::ops
