#include "tolvek/core/row_hash.h"

#include <xxhash.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>

#include "tolvek/core/ops_table.h"
#include "tolvek/core/simd_env.h"
#include "tolvek/core/vector_alloc.h"

namespace {

void mix_scalar(const uint64_t* in, const uint64_t* other, uint64_t* out, size_t n) {
  if (other == nullptr) {
    for (size_t i = 0; i < n; ++i) out[i] = tolvek::ops::mix_hash(in[i]);
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = tolvek::ops::mix_hash(in[i] ^ other[i]);
  }
}

#if defined(__x86_64__)
// The compiler does not vectorise a 64-bit multiply on x86-64; AVX2 builds it
// from three 32x32 products, eight keys per iteration, with the same result.
__attribute__((target("avx2"), always_inline)) inline __m256i mix4(__m256i x, __m256i mul, __m256i mul_hi,
                                                                    __m256i one) {
  const __m256i lo_lo = _mm256_mul_epu32(x, mul);
  const __m256i cross =
      _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(x, 32), mul), _mm256_mul_epu32(x, mul_hi));
  const __m256i h = _mm256_add_epi64(_mm256_add_epi64(lo_lo, _mm256_slli_epi64(cross, 32)), one);
  return _mm256_xor_si256(h, _mm256_srli_epi64(h, 32));
}

__attribute__((target("avx2"))) void mix_avx2(const uint64_t* in, const uint64_t* other, uint64_t* out,
                                              size_t n) {
  const __m256i mul = _mm256_set1_epi64x(static_cast<long long>(tolvek::ops::kHashMultiplier));
  const __m256i mul_hi = _mm256_set1_epi64x(static_cast<long long>(tolvek::ops::kHashMultiplier >> 32));
  const __m256i one = _mm256_set1_epi64x(1);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 4));
    if (other != nullptr) {
      a = _mm256_xor_si256(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(other + i)));
      b = _mm256_xor_si256(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(other + i + 4)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), mix4(a, mul, mul_hi, one));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 4), mix4(b, mul, mul_hi, one));
  }
  // The compiler leaves the upper halves dirty on the tail call below, and
  // every SSE instruction run after that (the caller's, a library's) pays
  // for it until the next clear: clear them here.
  _mm256_zeroupper();
  mix_scalar(in + i, other == nullptr ? nullptr : other + i, out + i, n - i);
}
#endif

#if defined(__x86_64__)
constinit tolvek::CpuFlag g_mix_avx2{"hash avx2 check", [] { return sylvarn_cpu_supports_avx2() != 0; }};
#endif

void mix(const uint64_t* in, const uint64_t* other, uint64_t* out, size_t n) {
#if defined(__x86_64__)
  if (g_mix_avx2.get()) {
    mix_avx2(in, other, out, n);
    return;
  }
#endif
  mix_scalar(in, other, out, n);
}

}  // namespace

extern "C" void simd_hash_i64(const uint64_t* in, uint64_t* out, size_t n) {
  if (in == nullptr || out == nullptr || n == 0) return;
  mix(in, nullptr, out, n);  // in may be out: each lane is loaded before it is stored
}

extern "C" void simd_mix_hash(uint64_t* acc, const uint64_t* other, size_t n) {
  if (acc == nullptr || other == nullptr || n == 0) return;
  mix(acc, other, acc, n);
}

namespace tolvek::ops {
namespace {

constexpr uint32_t kBlock = 1024;

inline bool row_valid(const uint8_t* validity, uint32_t row) {
  return (validity[row >> 3] >> (row & 7)) & 1;
}

// Keys of rows [0, n) in blocks of 1024, each block mixed in one pass.
// key_of(j) is the key of physical value j.
template <class KeyOf>
void hash_rows(const TolvekVector& v, uint64_t* out, uint32_t n, KeyOf key_of) {
  uint64_t keys[kBlock];
  const bool identity = (v.flags & SEL_IDENTITY) != 0;
  // The block start is 64-bit: with n within one block of 2^32 a u32 start
  // would wrap to 0 after the last block and never end.
  for (uint64_t base = 0; base < n; base += kBlock) {
    const uint32_t m = static_cast<uint32_t>(std::min<uint64_t>(kBlock, n - base));
    for (uint32_t k = 0; k < m; ++k) {
      const uint32_t row = static_cast<uint32_t>(base + k);
      if (v.validity != nullptr && !row_valid(v.validity, row)) {
        keys[k] = kNullRowKey;
      } else {
        keys[k] = key_of(identity ? row : v.selection[row]);
      }
    }
    simd_hash_i64(keys, out + base, m);
  }
}

template <class T>
T load(const void* data, uint32_t j) {
  T x;
  std::memcpy(&x, static_cast<const uint8_t*>(data) + static_cast<size_t>(j) * sizeof(T), sizeof(T));
  return x;
}

template <class T>
void hash_signed(const TolvekVector& v, uint64_t* out, uint32_t n) {
  hash_rows(v, out, n, [&](uint32_t j) {
    return static_cast<uint64_t>(static_cast<int64_t>(load<T>(v.data, j)));
  });
}

template <class T>
void hash_unsigned(const TolvekVector& v, uint64_t* out, uint32_t n) {
  hash_rows(v, out, n, [&](uint32_t j) { return static_cast<uint64_t>(load<T>(v.data, j)); });
}

void hash_int64(const TolvekVector& v, uint64_t* out, uint32_t n) { hash_unsigned<uint64_t>(v, out, n); }

void hash_decimal128(const TolvekVector& v, uint64_t* out, uint32_t n) {
  hash_rows(v, out, n, [&](uint32_t j) {
    const uint8_t* p = static_cast<const uint8_t*>(v.data) + static_cast<size_t>(j) * 16;
    uint64_t lo, hi;
    std::memcpy(&lo, p, 8);
    std::memcpy(&hi, p + 8, 8);
    return decimal128_key(lo, hi);
  });
}

}  // namespace

uint64_t string_key(const TolvekStringSlot& slot, const uint8_t* arena) {
  if (slot.length <= kStringInlineMax) {
    uint64_t w[2];
    std::memcpy(w, &slot, 16);
    return w[0] + w[1] * kHashMultiplier;
  }
  return XXH3_64bits(arena + slot.offset, slot.length);
}

void hash_int8(const TolvekVector& v, uint64_t* out, uint32_t n) { hash_signed<int8_t>(v, out, n); }
void hash_int16(const TolvekVector& v, uint64_t* out, uint32_t n) { hash_signed<int16_t>(v, out, n); }
void hash_int32(const TolvekVector& v, uint64_t* out, uint32_t n) { hash_signed<int32_t>(v, out, n); }
void hash_uint8(const TolvekVector& v, uint64_t* out, uint32_t n) { hash_unsigned<uint8_t>(v, out, n); }
void hash_uint16(const TolvekVector& v, uint64_t* out, uint32_t n) { hash_unsigned<uint16_t>(v, out, n); }
void hash_uint32(const TolvekVector& v, uint64_t* out, uint32_t n) { hash_unsigned<uint32_t>(v, out, n); }
void hash_uint64(const TolvekVector& v, uint64_t* out, uint32_t n) { hash_unsigned<uint64_t>(v, out, n); }
// Float keys are the raw bit patterns: -0.0 and every NaN payload hash apart.
void hash_float32(const TolvekVector& v, uint64_t* out, uint32_t n) { hash_unsigned<uint32_t>(v, out, n); }
void hash_float64(const TolvekVector& v, uint64_t* out, uint32_t n) { hash_unsigned<uint64_t>(v, out, n); }

void hash_bool(const TolvekVector& v, uint64_t* out, uint32_t n) {
  const uint8_t* bits = static_cast<const uint8_t*>(v.data);
  hash_rows(v, out, n, [&](uint32_t j) { return static_cast<uint64_t>((bits[j >> 3] >> (j & 7)) & 1); });
}

void interval_hash(const TolvekVector& v, uint64_t* out, uint32_t n) {
  hash_rows(v, out, n, [&](uint32_t j) {
    const uint8_t* p = static_cast<const uint8_t*>(v.data) + static_cast<size_t>(j) * 16;
    int64_t months, micros;
    std::memcpy(&months, p, 8);
    std::memcpy(&micros, p + 8, 8);
    return interval_key(months, micros);
  });
}

void uuid_hash(const TolvekVector& v, uint64_t* out, uint32_t n) {
  hash_rows(v, out, n, [&](uint32_t j) {
    return uuid_key(static_cast<const uint8_t*>(v.data) + static_cast<size_t>(j) * 16);
  });
}

void hash_string(const TolvekVector& v, uint64_t* out, uint32_t n) {
  if (n == 0) return;
  const TolvekStringBuffer* block = static_cast<const TolvekStringBuffer*>(v.data);
  const TolvekStringSlot* slots = block->slots;
  const uint8_t* arena = block->arena;
  // Dictionary shape: key each physical value once, then gather through the
  // selection, so a long string is hashed once however many rows use it.
  if (v.data_length < v.length) {
    uint64_t* dict = static_cast<uint64_t*>(tolvek_malloc(static_cast<uint64_t>(v.data_length) * 8));
    if (dict != nullptr) {
      for (uint32_t j = 0; j < v.data_length; ++j) dict[j] = string_key(slots[j], arena);
      hash_rows(v, out, n, [&](uint32_t j) { return dict[j]; });
      tolvek_free(dict);
      return;
    }
    // No memory for the key array: key each row directly, same result.
  }
  hash_rows(v, out, n, [&](uint32_t j) { return string_key(slots[j], arena); });
}

void register_row_hash_kernels(OpsTable& t) {
  t.rows[INT8].hash = hash_int8;
  t.rows[INT16].hash = hash_int16;
  for (uint32_t r : {INT32, INT32_ALIAS_30, INT32_ALIAS_41}) t.rows[r].hash = hash_int32;
  for (uint32_t r : {INT64, INT64_ALIAS_5, INT64_ALIAS_40, INT64_ALIAS_42}) t.rows[r].hash = hash_int64;
  t.rows[FLOAT32].hash = hash_float32;
  t.rows[FLOAT64].hash = hash_float64;
  t.rows[INTERVAL].hash = interval_hash;
  t.rows[BOOL].hash = hash_bool;
  for (uint32_t r : {VARCHAR, STRING_ALIAS_63, VARBINARY, STRING_ALIAS_65}) t.rows[r].hash = hash_string;
  t.rows[DECIMAL128].hash = hash_decimal128;
  t.rows[UINT8].hash = hash_uint8;
  t.rows[UINT16].hash = hash_uint16;
  t.rows[UINT32].hash = hash_uint32;
  t.rows[UINT64].hash = hash_uint64;
  t.rows[UUID].hash = uuid_hash;
}

}  // namespace tolvek::ops
