// Bitwise kernels of the four signed integer rows. They keep the element type;
// a left shift drops the bits shifted out and a right shift copies the sign.
// The only value checked is a shift's count: read as an unsigned number of the
// element's width, it must be below the width on every row valid on both
// sides. A count is never used as a shift amount unless it is in range (a
// shift by the width or more is undefined in C++ and masked by x86), and a null
// row stores 0 without reading its count.
#include <stdexcept>
#include <type_traits>

#include "tolvek/kernels/narrow_kernels.h"
#include "tolvek/kernels/narrow_loops.h"
#include "tolvek/kernels/simd_dispatch.h"

namespace tolvek::ops {
namespace {

enum class Op { kAnd, kOr, kXor };

template <class T>
constexpr uint32_t type_of() {
  if constexpr (sizeof(T) == 1) return INT8;
  else if constexpr (sizeof(T) == 2) return INT16;
  else if constexpr (sizeof(T) == 4) return INT32;
  else return INT64;
}

template <class T, Op kOp>
inline T apply(T x, T y) {
  return static_cast<T>(kOp == Op::kAnd ? (x & y) : kOp == Op::kOr ? (x | y) : (x ^ y));
}

template <class T, Op kOp>
NARROW_HOT __attribute__((always_inline)) inline void dense_body(const T* a, const T* b, T* out, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) out[i] = apply<T, kOp>(a[i], b[i]);
}
template <class T, Op kOp>
NARROW_HOT void dense_portable(const T* a, const T* b, T* out, uint64_t n) { dense_body<T, kOp>(a, b, out, n); }
#if NARROW_HAS_AVX2
template <class T, Op kOp>
NARROW_HOT_AVX2 void dense_avx2(const T* a, const T* b, T* out, uint64_t n) { dense_body<T, kOp>(a, b, out, n); }
#endif

template <class T, Op kOp>
VecResult logical(const TolvekVector& a, const TolvekVector& b, const char* mismatch) {
  if (a.length != b.length) throw std::invalid_argument(mismatch);
  const uint32_t n = a.length;
  KernelBuf<T> out = narrow::dense_values<T>(n);
  const T* ad = static_cast<const T*>(a.data);
  const T* bd = static_cast<const T*>(b.data);
  if ((a.flags & SEL_IDENTITY) && (b.flags & SEL_IDENTITY)) {
#if NARROW_HAS_AVX2
    if (kernels_use_avx2()) dense_avx2<T, kOp>(ad, bd, out.get(), n);
    else
#endif
      dense_portable<T, kOp>(ad, bd, out.get(), n);
  } else {
    for (uint32_t i = 0; i < n; ++i) out[i] = apply<T, kOp>(ad[a.selection[i]], bd[b.selection[i]]);
  }
  KernelBuf<uint8_t> validity = narrow::kept_and_validity(a.validity, b.validity, n);
  return dense_result(out.release(), validity.release(), n, type_of<T>());
}

template <class T>
VecResult complement(const TolvekVector& v) {
  const uint32_t n = v.length;
  KernelBuf<T> out = narrow::dense_values<T>(n);
  const T* d = static_cast<const T*>(v.data);
  for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<T>(~d[v.selection[i]]);
  KernelBuf<uint8_t> validity = narrow::copied_validity(v.validity, n);
  return dense_result(out.release(), validity.release(), n, type_of<T>());
}

// x shifted by k, for k below the width only. The left shift runs in the
// unsigned type (no signed overflow) and is read back as the signed element.
template <class T, bool kLeft>
inline T shift_in_range(T x, uint32_t k) {
  using U = std::make_unsigned_t<T>;
  // The unsigned value is shifted in at least 32 bits, where k < width cannot overflow.
  using Wide = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
  if constexpr (kLeft) return static_cast<T>(static_cast<U>(static_cast<Wide>(static_cast<U>(x)) << k));
  else return static_cast<T>(x >> k);  // arithmetic: C++20 defines >> on negative values
}

// Dense operands without validity: check and shift in one loop. An out-of-range
// count is masked to a harmless shift; the OR of every count tells the caller
// to raise, since the width is a power of two (an OR reduction vectorises; a
// flag would not).
template <class T, bool kLeft>
NARROW_HOT __attribute__((always_inline)) inline bool dense_shift_body(const T* a, const T* b, T* out, uint64_t n) {
  using U = std::make_unsigned_t<T>;
  constexpr U kWidth = sizeof(T) * 8;
  U any = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const U k = static_cast<U>(b[i]);
    any |= k;
    out[i] = shift_in_range<T, kLeft>(a[i], static_cast<uint32_t>(k & (kWidth - 1)));
  }
  return any >= kWidth;
}
template <class T, bool kLeft>
NARROW_HOT bool dense_shift_portable(const T* a, const T* b, T* out, uint64_t n) {
  return dense_shift_body<T, kLeft>(a, b, out, n);
}
#if NARROW_HAS_AVX2
template <class T, bool kLeft>
NARROW_HOT_AVX2 bool dense_shift_avx2(const T* a, const T* b, T* out, uint64_t n) {
  return dense_shift_body<T, kLeft>(a, b, out, n);
}
#endif

template <class T, bool kLeft>
VecResult shift(const TolvekVector& a, const TolvekVector& b) {
  using U = std::make_unsigned_t<T>;
  constexpr U kWidth = sizeof(T) * 8;
  const char* mismatch = kLeft ? "bitwise_shl: length mismatch" : "bitwise_shr: length mismatch";
  const char* out_of_range = kLeft ? "bitwise_shl: shift count out of range" : "bitwise_shr: shift count out of range";
  if (a.length != b.length) throw std::invalid_argument(mismatch);
  const uint32_t n = a.length;
  KernelBuf<T> out = narrow::dense_values<T>(n);
  const T* ad = static_cast<const T*>(a.data);
  const T* bd = static_cast<const T*>(b.data);
  if (a.validity == nullptr && b.validity == nullptr && (a.flags & SEL_IDENTITY) && (b.flags & SEL_IDENTITY)) {
    bool bad;
#if NARROW_HAS_AVX2
    if (kernels_use_avx2()) bad = dense_shift_avx2<T, kLeft>(ad, bd, out.get(), n);
    else
#endif
      bad = dense_shift_portable<T, kLeft>(ad, bd, out.get(), n);
    if (bad) throw std::invalid_argument(out_of_range);  // every row is valid: the first bad one raises
  } else {
    for (uint32_t i = 0; i < n; ++i) {
      if (!narrow::valid_at(a.validity, i) || !narrow::valid_at(b.validity, i)) {
        out[i] = 0;
        continue;
      }
      const U k = static_cast<U>(bd[b.selection[i]]);
      if (k >= kWidth) throw std::invalid_argument(out_of_range);
      out[i] = shift_in_range<T, kLeft>(ad[a.selection[i]], static_cast<uint32_t>(k));
    }
  }
  KernelBuf<uint8_t> validity = narrow::kept_and_validity(a.validity, b.validity, n);
  return dense_result(out.release(), validity.release(), n, type_of<T>());
}

}  // namespace

#define TOLVEK_BITWISE_DEFS(p, T)                                                 \
  VecResult p##_bitwise_and(const TolvekVector& a, const TolvekVector& b) {       \
    return logical<T, Op::kAnd>(a, b, "bi_and_tmpl: length mismatch");            \
  }                                                                               \
  VecResult p##_bitwise_or(const TolvekVector& a, const TolvekVector& b) {        \
    return logical<T, Op::kOr>(a, b, "bi_or_tmpl: length mismatch");              \
  }                                                                               \
  VecResult p##_bitwise_xor(const TolvekVector& a, const TolvekVector& b) {       \
    return logical<T, Op::kXor>(a, b, "bi_xor_tmpl: length mismatch");            \
  }                                                                               \
  VecResult p##_bitwise_not(const TolvekVector& v) { return complement<T>(v); }  \
  VecResult p##_bitwise_shl(const TolvekVector& a, const TolvekVector& b) {       \
    return shift<T, true>(a, b);                                                  \
  }                                                                               \
  VecResult p##_bitwise_shr(const TolvekVector& a, const TolvekVector& b) {       \
    return shift<T, false>(a, b);                                                 \
  }

TOLVEK_BITWISE_DEFS(i8, int8_t)
TOLVEK_BITWISE_DEFS(i16, int16_t)
TOLVEK_BITWISE_DEFS(i32, int32_t)
TOLVEK_BITWISE_DEFS(i64, int64_t)
#undef TOLVEK_BITWISE_DEFS

}  // namespace tolvek::ops
