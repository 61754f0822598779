// Sum, minimum and maximum of an int64 column over its valid rows. The sum
// wraps (it is not an exact kernel); the extremes start from the opposite end
// of the range, so a column without a valid row reports INT64_MAX / INT64_MIN.
#include <algorithm>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "tolvek/kernels/int64_kernels.h"
#include "tolvek/kernels/int64_loops.h"
#include "tolvek/kernels/kernel_results.h"
#include "tolvek/kernels/simd_dispatch.h"

namespace tolvek::ops {
namespace {

inline int64_t wrap_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// ---------------------------------------------------------------- sum

int64_t dense_sum(const int64_t* d, uint64_t n) {
  uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0;
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    a0 += static_cast<uint64_t>(d[i]);
    a1 += static_cast<uint64_t>(d[i + 1]);
    a2 += static_cast<uint64_t>(d[i + 2]);
    a3 += static_cast<uint64_t>(d[i + 3]);
    a4 += static_cast<uint64_t>(d[i + 4]);
    a5 += static_cast<uint64_t>(d[i + 5]);
    a6 += static_cast<uint64_t>(d[i + 6]);
    a7 += static_cast<uint64_t>(d[i + 7]);
  }
  for (; i < n; ++i) a0 += static_cast<uint64_t>(d[i]);
  return static_cast<int64_t>(a0 + a1 + a2 + a3 + a4 + a5 + a6 + a7);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) int64_t dense_sum_avx2(const int64_t* d, uint64_t n) {
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  uint64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    a0 = _mm256_add_epi64(a0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i)));
    a1 = _mm256_add_epi64(a1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i + 4)));
    a2 = _mm256_add_epi64(a2, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i + 8)));
    a3 = _mm256_add_epi64(a3, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i + 12)));
  }
  const __m256i s = _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3));
  uint64_t lanes[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), s);
  uint64_t t = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (; i < n; ++i) t += static_cast<uint64_t>(d[i]);
  return static_cast<int64_t>(t);
}
#endif

int64_t dense_sum_dispatch(const int64_t* d, uint64_t n) {
#if defined(__x86_64__)
  if (kernels_use_avx2()) return dense_sum_avx2(d, n);
#endif
  return dense_sum(d, n);
}

// ---------------------------------------------------------------- extremes

struct MinOp {
  static constexpr int64_t kStart = INT64_MAX;
  static int64_t pick(int64_t a, int64_t b) { return b < a ? b : a; }
};
struct MaxOp {
  static constexpr int64_t kStart = INT64_MIN;
  static int64_t pick(int64_t a, int64_t b) { return b > a ? b : a; }
};

// kFlip is xored into every value before it is compared as a signed number and
// out of the answer: 0 for int64, the top bit for uint64, whose order it maps
// onto the signed order.
template <class Op, uint64_t kFlip>
int64_t dense_extreme(const int64_t* d, uint64_t n, int64_t acc) {
  constexpr int64_t kX = static_cast<int64_t>(kFlip);
  int64_t m[8] = {acc, acc, acc, acc, acc, acc, acc, acc};
  const uint64_t whole = n / 8 * 8;
  for (uint64_t i = 0; i < whole; i += 8)
    for (int k = 0; k < 8; ++k) m[k] = Op::pick(m[k], d[i + k] ^ kX);
  for (uint64_t i = whole; i < n; ++i) m[0] = Op::pick(m[0], d[i] ^ kX);
  for (int k = 1; k < 8; ++k) m[0] = Op::pick(m[0], m[k]);
  return m[0];
}

#if defined(__x86_64__)
// Min keeps m where m < x; max keeps m where m > x.
template <class Op>
__attribute__((target("avx2"))) inline __m256i extreme_step(__m256i m, __m256i x) {
  const __m256i keep = std::is_same_v<Op, MinOp> ? _mm256_cmpgt_epi64(x, m) : _mm256_cmpgt_epi64(m, x);
  return _mm256_blendv_epi8(x, m, keep);
}

template <class Op, uint64_t kFlip>
__attribute__((target("avx2"))) inline __m256i load_flipped(const int64_t* p) {
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  if constexpr (kFlip == 0) return x;
  else return _mm256_xor_si256(x, _mm256_set1_epi64x(static_cast<int64_t>(kFlip)));
}

// Pairs of blocks are reduced first, so each running extreme takes one step per
// eight values and the two chains overlap. The loop costs about one instruction
// per value, so the processor's window reaches only a few lines ahead; out of
// cache the loads are asked for 2 KiB ahead.
template <class Op, uint64_t kFlip>
__attribute__((target("avx2"))) int64_t dense_extreme_avx2(const int64_t* d, uint64_t n, int64_t acc) {
  __m256i m0 = _mm256_set1_epi64x(acc), m1 = m0;
  constexpr auto step = extreme_step<Op>;
  constexpr uint64_t kAhead = 256;  // values
  uint64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __builtin_prefetch(d + i + kAhead);
    __builtin_prefetch(d + i + kAhead + 8);
    const __m256i a = step(load_flipped<Op, kFlip>(d + i), load_flipped<Op, kFlip>(d + i + 4));
    const __m256i b = step(load_flipped<Op, kFlip>(d + i + 8), load_flipped<Op, kFlip>(d + i + 12));
    m0 = step(m0, a);
    m1 = step(m1, b);
  }
  int64_t lanes[8];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), m0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes + 4), m1);
  int64_t r = acc;
  for (int64_t x : lanes) r = Op::pick(r, x);
  for (; i < n; ++i) r = Op::pick(r, d[i] ^ static_cast<int64_t>(kFlip));
  return r;
}
#endif

template <class Op, uint64_t kFlip = 0>
int64_t dense_extreme_dispatch(const int64_t* d, uint64_t n, int64_t acc) {
#if defined(__x86_64__)
  if (kernels_use_avx2()) return dense_extreme_avx2<Op, kFlip>(d, n, acc);
#endif
  return dense_extreme<Op, kFlip>(d, n, acc);
}

// ---------------------------------------------------------------- the walk

// Visits the valid rows of v: whole valid stretches of the identity path go
// to `dense` (pointer, count), every other valid row to `one` (value). Null
// rows' values are never read.
template <class Dense, class One>
uint32_t walk_valid(const TolvekVector& v, Dense&& dense, One&& one) {
  const int64_t* data = static_cast<const int64_t*>(v.data);
  const bool identity = (v.flags & SEL_IDENTITY) != 0;
  const uint32_t* sel = v.selection;
  return for_valid_rows(
      v.validity, v.length,
      [&](uint32_t begin, uint32_t end) {
        if (identity) {
          dense(data + begin, end - begin);
        } else {
          for (uint32_t i = begin; i < end; ++i) one(data[sel[i]]);
        }
      },
      [&](uint32_t i) { one(data[identity ? i : sel[i]]); });
}

// The gathered loop without validity, four independent accumulators.
template <class Step>
void gathered4(const TolvekVector& v, int64_t start, int64_t* acc_out, Step step) {
  const int64_t* data = static_cast<const int64_t*>(v.data);
  const uint32_t* sel = v.selection;
  const uint32_t n = v.length;
  int64_t a0 = start, a1 = start, a2 = start, a3 = start;
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    a0 = step(a0, data[sel[i]]);
    a1 = step(a1, data[sel[i + 1]]);
    a2 = step(a2, data[sel[i + 2]]);
    a3 = step(a3, data[sel[i + 3]]);
  }
  for (; i < n; ++i) a0 = step(a0, data[sel[i]]);
  *acc_out = step(step(a0, a1), step(a2, a3));
}

inline bool gathered_without_validity(const TolvekVector& v) {
  return v.validity == nullptr && (v.flags & SEL_IDENTITY) == 0;
}

template <class Op>
uint32_t extreme(const TolvekVector& v, int64_t* out) {
  const int64_t* data = static_cast<const int64_t*>(v.data);
  // Ascending values each referenced by a valid row: the ends are the answer.
  // Only with at least one physical value: a vector claiming the flags with
  // an empty buffer is scanned rather than read at data[-1].
  if (v.data_length >= 1 && v.data_length < v.length && (v.flags & 0x0C) == 0x0C) {
    *out = std::is_same_v<Op, MinOp> ? data[0] : data[v.data_length - 1];
    return count_valid(v.validity, v.length);
  }
  if (gathered_without_validity(v)) {
    gathered4(v, Op::kStart, out, [](int64_t a, int64_t x) { return Op::pick(a, x); });
    return v.length;
  }
  int64_t acc = Op::kStart;
  const uint32_t count = walk_valid(
      v, [&](const int64_t* d, uint64_t k) { acc = dense_extreme_dispatch<Op>(d, k, acc); },
      [&](int64_t x) { acc = Op::pick(acc, x); });
  *out = acc;
  return count;
}

}  // namespace

uint64_t dense_sum_u64(const uint64_t* d, uint64_t n) {
  return static_cast<uint64_t>(dense_sum_dispatch(reinterpret_cast<const int64_t*>(d), n));
}

uint64_t dense_min_u64(const uint64_t* d, uint64_t n, uint64_t acc) {
  constexpr uint64_t kTop = uint64_t{1} << 63;
  const int64_t* s = reinterpret_cast<const int64_t*>(d);
  return static_cast<uint64_t>(dense_extreme_dispatch<MinOp, kTop>(s, n, static_cast<int64_t>(acc ^ kTop))) ^ kTop;
}

uint64_t dense_max_u64(const uint64_t* d, uint64_t n, uint64_t acc) {
  constexpr uint64_t kTop = uint64_t{1} << 63;
  const int64_t* s = reinterpret_cast<const int64_t*>(d);
  return static_cast<uint64_t>(dense_extreme_dispatch<MaxOp, kTop>(s, n, static_cast<int64_t>(acc ^ kTop))) ^ kTop;
}

uint32_t i64_sum(const TolvekVector& v, int64_t* out) {
  if (gathered_without_validity(v)) {
    gathered4(v, 0, out, wrap_add);
    return v.length;
  }
  int64_t acc = 0;
  const uint32_t count = walk_valid(
      v, [&](const int64_t* d, uint64_t k) { acc = wrap_add(acc, dense_sum_dispatch(d, k)); },
      [&](int64_t x) { acc = wrap_add(acc, x); });
  *out = acc;
  return count;
}

uint32_t i64_min(const TolvekVector& v, int64_t* out) { return extreme<MinOp>(v, out); }
uint32_t i64_max(const TolvekVector& v, int64_t* out) { return extreme<MaxOp>(v, out); }

}  // namespace tolvek::ops
