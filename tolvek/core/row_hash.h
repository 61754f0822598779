// The row hash: one 64-bit hash per row that depends only on the row's value.
// The hashes reach files through sketches, so every key rule and constant here
// is part of the file format.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tolvek/core/column.h"
#include "tolvek/core/string_layout.h"

extern "C" {
// out[i] = mix(in[i]); in and out may be the same array; nothing on null or n = 0.
void simd_hash_i64(const uint64_t* in, uint64_t* out, size_t n);
// acc[i] = mix(acc[i] xor other[i]) in place; nothing on null or n = 0.
void simd_mix_hash(uint64_t* acc, const uint64_t* other, size_t n);
}

struct OpsTable;

namespace tolvek::ops {

inline constexpr uint64_t kHashMultiplier = 0x9E3779B97F4A7C15ULL;
// Key of every null row, whatever its physical value.
inline constexpr uint64_t kNullRowKey = 0x4C3F95A36AB8ECCAULL;
// Microseconds per 30-day month, for the interval key.
inline constexpr uint64_t kMicrosPerMonth = 2592000000000ULL;

// The mixer: h = x * multiplier + 1 (mod 2^64), result h xor (h >> 32).
inline constexpr uint64_t mix_hash(uint64_t x) {
  uint64_t h = x * kHashMultiplier + 1;
  return h ^ (h >> 32);
}

// Keys of the wider types, shared with the list-membership kernels.
inline uint64_t interval_key(int64_t months, int64_t micros) {
  return static_cast<uint64_t>(micros) + static_cast<uint64_t>(months) * kMicrosPerMonth;
}
inline uint64_t decimal128_key(uint64_t lo, uint64_t hi) {
  bool fits = (hi == 0 && static_cast<int64_t>(lo) >= 0) ||
              (hi == UINT64_MAX && static_cast<int64_t>(lo) < 0);
  return fits ? lo : lo ^ (hi * kHashMultiplier);
}
inline uint64_t uuid_key(const uint8_t* bytes16) {
  uint64_t lo, hi;
  std::memcpy(&lo, bytes16, 8);
  std::memcpy(&hi, bytes16 + 8, 8);
  return lo ^ (hi * kHashMultiplier);
}
// Key of a string: from the slot for at most 12 bytes, XXH3-64 (seed 0) of the
// arena bytes otherwise. The slot's long string must not be elided.
uint64_t string_key(const TolvekStringSlot& slot, const uint8_t* arena);

// Slot-0 kernels: out[i] = hash of row i for i < n.
void hash_int8(const TolvekVector& v, uint64_t* out, uint32_t n);
void hash_int16(const TolvekVector& v, uint64_t* out, uint32_t n);
void hash_int32(const TolvekVector& v, uint64_t* out, uint32_t n);
void hash_uint8(const TolvekVector& v, uint64_t* out, uint32_t n);
void hash_uint16(const TolvekVector& v, uint64_t* out, uint32_t n);
void hash_uint32(const TolvekVector& v, uint64_t* out, uint32_t n);
void hash_uint64(const TolvekVector& v, uint64_t* out, uint32_t n);
void hash_float32(const TolvekVector& v, uint64_t* out, uint32_t n);
void hash_float64(const TolvekVector& v, uint64_t* out, uint32_t n);
void hash_bool(const TolvekVector& v, uint64_t* out, uint32_t n);
void interval_hash(const TolvekVector& v, uint64_t* out, uint32_t n);
void uuid_hash(const TolvekVector& v, uint64_t* out, uint32_t n);
void hash_string(const TolvekVector& v, uint64_t* out, uint32_t n);
// (The int64 and decimal128 hashes are private to row_hash.cc and reached
// through the kernel table.)

// Enters slot 0 of every row that has a row hash.
void register_row_hash_kernels(OpsTable& t);

}  // namespace tolvek::ops
