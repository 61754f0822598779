// What the narrow integer, floating-point and bitwise kernels share: the
// validity forms their results take, row reads, and the compile attributes of
// their element loops.
#pragma once
#include <cstdint>
#include <cstring>

#include "tolvek/kernels/kernel_results.h"

// The element loops are written plainly and left to the compiler to vectorise.
// GCC does that only from -O3 (the build is -O2), so hot loops ask for it; the
// AVX2 variants are the same loops compiled for AVX2 and chosen at run time.
#if defined(__GNUC__) && !defined(__clang__)
#define NARROW_HOT __attribute__((optimize("O3")))
#else
#define NARROW_HOT
#endif
#if defined(__x86_64__)
#define NARROW_HOT_AVX2 NARROW_HOT __attribute__((target("avx2")))
#define NARROW_HAS_AVX2 1
#else
#define NARROW_HAS_AVX2 0
#endif

namespace tolvek::ops::narrow {

inline bool valid_at(const uint8_t* validity, uint64_t i) {
  return validity == nullptr || ((validity[i >> 3] >> (i & 7)) & 1) != 0;
}

template <class T>
inline T value_at(const TolvekVector& v, uint32_t i) {
  return static_cast<const T*>(v.data)[v.selection[i]];
}

// The validity of a one-operand result: null when the input has none, else
// its first ceil(n / 8) bytes unchanged in a block of at least one byte (kept
// even when every row is valid).
inline KernelBuf<uint8_t> copied_validity(const uint8_t* validity, uint32_t n) {
  if (validity == nullptr) return nullptr;
  const uint64_t bytes = bitmap_bytes(n);
  KernelBuf<uint8_t> out = kernel_buf<uint8_t>(bytes == 0 ? 1 : bytes);
  if (bytes == 0) out[0] = 0;
  else std::memcpy(out.get(), validity, bytes);
  return out;
}

// The validity of a bitwise result of two operands: null when neither has
// one, else the copy of the one present or the bytewise AND of both, kept
// even when every row is valid.
inline KernelBuf<uint8_t> kept_and_validity(const uint8_t* a, const uint8_t* b, uint32_t n) {
  if (a == nullptr && b == nullptr) return nullptr;
  if (a == nullptr || b == nullptr) return copied_validity(a != nullptr ? a : b, n);
  const uint64_t bytes = bitmap_bytes(n);
  KernelBuf<uint8_t> out = kernel_buf<uint8_t>(bytes == 0 ? 1 : bytes);
  if (bytes == 0) out[0] = 0;
  uint64_t j = 0;
  for (; j + 8 <= bytes; j += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + j, 8);
    std::memcpy(&y, b + j, 8);
    x &= y;
    std::memcpy(out.get() + j, &x, 8);
  }
  for (; j < bytes; ++j) out[j] = static_cast<uint8_t>(a[j] & b[j]);
  return out;
}

// Sum, minimum or maximum of the valid rows of an 8-, 16- or 32-bit integer
// column into *out, returning the number of valid rows: the aggregates of the
// signed rows and of the unsigned ones alike (instantiated for both), which
// differ only in how a value widens to int64.
enum class Agg { kSum, kMin, kMax };
template <class T, Agg kAgg>
uint32_t aggregate(const TolvekVector& v, int64_t* out);

// Values buffer of a dense result: max(n, 1) elements, the spare one zeroed.
template <class T>
inline KernelBuf<T> dense_values(uint32_t n) {
  KernelBuf<T> out = kernel_buf<T>(n == 0 ? 1 : n);
  if (n == 0) out[0] = T{};
  return out;
}

}  // namespace tolvek::ops::narrow
