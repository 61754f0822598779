// Sum, minimum and maximum of the float32 and float64 rows, and their ordinal
// keys. The sum is one strict left-to-right chain of double additions (a
// float32 column is summed in double), never split into lanes: its bits must
// not depend on how the rows were grouped. Min and max follow the order that
// places NaN above every number; the double written is canonical.
#include <cstring>
#include <limits>

#include "tolvek/kernels/float_arith_canonical.h"
#include "tolvek/kernels/narrow_kernels.h"
#include "tolvek/kernels/narrow_loops.h"
#include "tolvek/kernels/simd_dispatch.h"

#if NARROW_HAS_AVX2
#include <immintrin.h>
#endif

namespace tolvek::ops {
namespace {

// The rows in place, one addition after another. The chain of additions is
// the whole cost, and each addition waits on its load: loads are asked for
// well ahead, or every cache miss would stall the chain.
template <class F>
double dense_sum(const F* d, uint64_t n, double s) {
  constexpr uint64_t kBlock = 64 / sizeof(F);  // one cache line
  constexpr uint64_t kAhead = 8 * kBlock;  // 512 bytes ahead
  // The rest is counted as n % kBlock, not run up to n from where the blocks
  // stopped: so the compiler sees a tail of fewer than kBlock rows.
  const uint64_t blocks = n / kBlock;
  for (uint64_t b = 0; b < blocks; ++b, d += kBlock) {
    __builtin_prefetch(d + kAhead);
    for (uint64_t k = 0; k < kBlock; ++k) s += static_cast<double>(d[k]);
  }
  for (uint64_t k = 0; k < n % kBlock; ++k) s += static_cast<double>(d[k]);
  return s;
}

// Valid rows are visited in row order, so the chain is the row rule's.
template <class F>
uint32_t sum(const TolvekVector& v, double* out) {
  const F* d = static_cast<const F*>(v.data);
  const uint32_t* sel = v.selection;
  const bool identity = (v.flags & SEL_IDENTITY) != 0;
  double s = 0.0;
  const uint32_t count = for_valid_rows(
      v.validity, v.length,
      [&](uint32_t begin, uint32_t end) {
        if (identity) {
          s = dense_sum(d + begin, end - begin, s);
        } else {
          for (uint32_t i = begin; i < end; ++i) s += static_cast<double>(d[sel[i]]);
        }
      },
      [&](uint32_t i) { s += static_cast<double>(d[identity ? i : sel[i]]); });
  *out = narrow::canonical(s);
  return count;
}

// ---------------------------------------------------------------- extremes
// The minimum is the least value that is not NaN (NaN when there is none);
// the maximum is NaN as soon as one value is, else the greatest. Both are
// folds of an associative choice, so lanes may take the values in any order:
// only which of two equal zeros wins can depend on it, and the answer is
// canonicalised (+0.0) anyway. A NaN never enters the running value: x86's
// min and max return their second operand when either is NaN.

template <class F, bool kMax>
F dense_extreme_portable(const F* d, uint64_t n, F acc, bool* nan) {
  F m[4] = {acc, acc, acc, acc};
  bool any_nan = false;
  const auto take = [&](F& running, F x) __attribute__((always_inline)) {
    if constexpr (kMax) {
      any_nan |= x != x;
      running = x > running ? x : running;
    } else {
      running = x < running ? x : running;
    }
  };
  const uint64_t whole = n / 4 * 4;
  for (uint64_t i = 0; i < whole; i += 4) {
    for (int k = 0; k < 4; ++k) take(m[k], d[i + k]);
  }
  for (uint64_t i = whole; i < n; ++i) take(m[0], d[i]);
  for (int k = 1; k < 4; ++k) take(m[0], m[k]);
  if constexpr (kMax) *nan |= any_nan;
  return m[0];
}

#if NARROW_HAS_AVX2
template <class F>
struct Avx2Lanes;
template <>
struct Avx2Lanes<double> {
  using V = __m256d;
  static constexpr int kLanes = 4;
  __attribute__((target("avx2"))) static V load(const double* p) { return _mm256_loadu_pd(p); }
  __attribute__((target("avx2"))) static V splat(double x) { return _mm256_set1_pd(x); }
  __attribute__((target("avx2"))) static V none() { return _mm256_setzero_pd(); }
  __attribute__((target("avx2"))) static V min(V x, V m) { return _mm256_min_pd(x, m); }
  __attribute__((target("avx2"))) static V max(V x, V m) { return _mm256_max_pd(x, m); }
  __attribute__((target("avx2"))) static V unordered(V x) { return _mm256_cmp_pd(x, x, _CMP_UNORD_Q); }
  __attribute__((target("avx2"))) static V bit_or(V a, V b) { return _mm256_or_pd(a, b); }
  __attribute__((target("avx2"))) static bool any(V a) { return _mm256_movemask_pd(a) != 0; }
  __attribute__((target("avx2"))) static void store(double* p, V a) { _mm256_storeu_pd(p, a); }
};
template <>
struct Avx2Lanes<float> {
  using V = __m256;
  static constexpr int kLanes = 8;
  __attribute__((target("avx2"))) static V load(const float* p) { return _mm256_loadu_ps(p); }
  __attribute__((target("avx2"))) static V splat(float x) { return _mm256_set1_ps(x); }
  __attribute__((target("avx2"))) static V none() { return _mm256_setzero_ps(); }
  __attribute__((target("avx2"))) static V min(V x, V m) { return _mm256_min_ps(x, m); }
  __attribute__((target("avx2"))) static V max(V x, V m) { return _mm256_max_ps(x, m); }
  __attribute__((target("avx2"))) static V unordered(V x) { return _mm256_cmp_ps(x, x, _CMP_UNORD_Q); }
  __attribute__((target("avx2"))) static V bit_or(V a, V b) { return _mm256_or_ps(a, b); }
  __attribute__((target("avx2"))) static bool any(V a) { return _mm256_movemask_ps(a) != 0; }
  __attribute__((target("avx2"))) static void store(float* p, V a) { _mm256_storeu_ps(p, a); }
};

// Four running vectors; min(x, m) and max(x, m) keep m where x is NaN.
template <class F, bool kMax>
__attribute__((target("avx2"))) F dense_extreme_avx2(const F* d, uint64_t n, F acc, bool* nan) {
  using L = Avx2Lanes<F>;
  constexpr uint64_t kStep = 4 * L::kLanes;
  typename L::V m0 = L::splat(acc), m1 = m0, m2 = m0, m3 = m0;
  typename L::V unord = L::none();
  constexpr uint64_t kAhead = 2048 / sizeof(F);  // out of cache, loads are asked for 2 KiB ahead
  uint64_t i = 0;
  for (; i + kStep <= n; i += kStep) {
    __builtin_prefetch(d + i + kAhead);
    __builtin_prefetch(d + i + kAhead + 64 / sizeof(F));
    const typename L::V x0 = L::load(d + i), x1 = L::load(d + i + L::kLanes);
    const typename L::V x2 = L::load(d + i + 2 * L::kLanes), x3 = L::load(d + i + 3 * L::kLanes);
    if constexpr (kMax) {
      m0 = L::max(x0, m0);
      m1 = L::max(x1, m1);
      m2 = L::max(x2, m2);
      m3 = L::max(x3, m3);
      unord = L::bit_or(unord, L::bit_or(L::bit_or(L::unordered(x0), L::unordered(x1)),
                                         L::bit_or(L::unordered(x2), L::unordered(x3))));
    } else {
      m0 = L::min(x0, m0);
      m1 = L::min(x1, m1);
      m2 = L::min(x2, m2);
      m3 = L::min(x3, m3);
    }
  }
  F lanes[4 * L::kLanes];
  L::store(lanes, m0);
  L::store(lanes + L::kLanes, m1);
  L::store(lanes + 2 * L::kLanes, m2);
  L::store(lanes + 3 * L::kLanes, m3);
  if constexpr (kMax) *nan |= L::any(unord);
  F r = dense_extreme_portable<F, kMax>(lanes, 4 * L::kLanes, acc, nan);
  return dense_extreme_portable<F, kMax>(d + i, n - i, r, nan);
}
#endif

template <class F, bool kMax>
F dense_extreme(const F* d, uint64_t n, F acc, bool* nan) {
#if NARROW_HAS_AVX2
  if (kernels_use_avx2()) return dense_extreme_avx2<F, kMax>(d, n, acc, nan);
#endif
  return dense_extreme_portable<F, kMax>(d, n, acc, nan);
}

template <class F, bool kMax>
uint32_t extreme(const TolvekVector& v, double* out) {
  const F* d = static_cast<const F*>(v.data);
  const uint32_t* sel = v.selection;
  const bool identity = (v.flags & SEL_IDENTITY) != 0;
  F acc = kMax ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
  bool nan = false;
  auto one = [&](F x) {
    if constexpr (kMax) {
      nan |= x != x;
      acc = x > acc ? x : acc;
    } else {
      acc = x < acc ? x : acc;
    }
  };
  auto run = [&](uint32_t begin, uint32_t end) {
    if (identity) {
      acc = dense_extreme<F, kMax>(d + begin, end - begin, acc, &nan);
    } else {
      for (uint32_t i = begin; i < end; ++i) one(d[sel[i]]);
    }
  };
  const uint32_t count = for_valid_rows(v.validity, v.length, run, [&](uint32_t i) { one(d[identity ? i : sel[i]]); });
  double r = static_cast<double>(acc);
  if (kMax && nan) r = std::numeric_limits<double>::quiet_NaN();
  if (!kMax && acc == std::numeric_limits<F>::infinity()) {
    // +infinity, or no value that is not NaN: only a second look tells.
    bool number = false;
    auto look = [&](uint32_t i) {
      const F x = d[identity ? i : sel[i]];
      number |= x == x;
    };
    auto run = [&](uint32_t begin, uint32_t end) {
      for (uint32_t i = begin; i < end; ++i) look(i);
    };
    for_valid_rows(v.validity, v.length, run, look);
    if (!number) r = std::numeric_limits<double>::quiet_NaN();
  }
  *out = narrow::canonical(r);
  return count;
}

// The double's bits; for a negative pattern every bit but the sign inverted,
// so the keys rise with the numbers (NaNs of either sign land at the ends).
inline int64_t float_key(double x) {
  const int64_t b = __builtin_bit_cast(int64_t, x);
  return b >= 0 ? b : b ^ INT64_MAX;
}

template <class F>
void ordinalize(const TolvekVector& v, int64_t* out, uint32_t n) {
  const F* d = static_cast<const F*>(v.data);
  const uint32_t* sel = v.selection;
  if (v.validity == nullptr) {
    for (uint32_t i = 0; i < n; ++i) out[i] = float_key(static_cast<double>(d[sel[i]]));
    return;
  }
  for (uint32_t i = 0; i < n; ++i) {
    out[i] = narrow::valid_at(v.validity, i) ? float_key(static_cast<double>(d[sel[i]])) : INT64_MIN;
  }
}

}  // namespace

uint32_t f32_sum(const TolvekVector& v, double* out) { return sum<float>(v, out); }
uint32_t f32_min(const TolvekVector& v, double* out) { return extreme<float, false>(v, out); }
uint32_t f32_max(const TolvekVector& v, double* out) { return extreme<float, true>(v, out); }
uint32_t f64_sum(const TolvekVector& v, double* out) { return sum<double>(v, out); }
uint32_t f64_min(const TolvekVector& v, double* out) { return extreme<double, false>(v, out); }
uint32_t f64_max(const TolvekVector& v, double* out) { return extreme<double, true>(v, out); }

void ordinalize_float32(const TolvekVector& v, int64_t* out, uint32_t n) { ordinalize<float>(v, out, n); }
void ordinalize_float64(const TolvekVector& v, int64_t* out, uint32_t n) { ordinalize<double>(v, out, n); }

}  // namespace tolvek::ops
