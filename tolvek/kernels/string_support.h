// What the string kernels share: the string order, the refusal of elided
// payloads, and the evaluation of a boolean bitmap eight rows at a time with
// 64-row stretches of null rows skipped.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tolvek/core/column.h"
#include "tolvek/core/string_layout.h"
#include "tolvek/kernels/compare_results.h"
#include "tolvek/kernels/kernel_results.h"

namespace tolvek::ops::strings {

inline const TolvekStringBuffer* block_of(const TolvekVector& v) {
  return static_cast<const TolvekStringBuffer*>(v.data);
}

// ---------------------------------------------------------------- elision

[[noreturn]] inline void throw_elided(const char* kernel) {
  throw std::invalid_argument(std::string(kernel) + ": string payloads are elided");
}

// A long scalar or bound whose bytes are absent.
inline void require_payload(const TolvekStringSlot& s, const char* kernel) {
  if (s.length > kStringInlineMax && s.offset == kStringElidedOffset) throw_elided(kernel);
}

// Producers mark a block whose long strings carry no bytes with
// payloads_elided, so an unmarked block costs nothing here. A marked block is
// refused only when one of its physical values is long: short strings stand
// in their slots whole and compare, hash and key without the arena.
inline void require_payloads(const TolvekVector& v, const char* kernel) {
  const TolvekStringBuffer* b = block_of(v);
  if (b == nullptr || b->payloads_elided == 0) return;
  for (uint32_t j = 0; j < v.data_length; ++j) {
    if (b->slots[j].length > kStringInlineMax) throw_elided(kernel);
  }
}

// ---------------------------------------------------------------- order

// The 32-bit number strings order by first: a long slot's prefix lane, or a
// short string's first four bytes big-endian (the zero padding counts as 0).
inline uint32_t order_key(const TolvekStringSlot& s) {
  if (s.length > kStringInlineMax) return s.prefix;
  uint32_t w;
  std::memcpy(&w, s.inline_bytes, 4);
  return __builtin_bswap32(w);
}

inline const uint8_t* bytes_of(const TolvekStringSlot& s, const uint8_t* arena) {
  return s.length > kStringInlineMax ? arena + s.offset : s.inline_bytes;
}

// memcmp of n bytes, inline: eight bytes at a time read big-endian, the last
// word overlapping the one before. The calls here are short and frequent.
inline int compare_bytes(const uint8_t* a, const uint8_t* b, uint32_t n) {
  if (n >= 8) {
    for (uint32_t i = 0;; i += 8) {
      const uint32_t at = i + 8 <= n ? i : n - 8;
      uint64_t x, y;
      std::memcpy(&x, a + at, 8);
      std::memcpy(&y, b + at, 8);
      if (x != y) {
        // The sign without a branch: which way strings differ is data, not pattern.
        const uint64_t bx = __builtin_bswap64(x), by = __builtin_bswap64(y);
        return static_cast<int>(bx > by) - static_cast<int>(bx < by);
      }
      if (at + 8 >= n) return 0;
    }
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

inline bool equal_bytes(const uint8_t* a, const uint8_t* b, uint32_t n) {
  if (n < 8) return std::memcmp(a, b, n) == 0;
  uint64_t x, y;
  for (uint32_t i = 0; i + 8 < n; i += 8) {
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return false;
  }
  std::memcpy(&x, a + n - 8, 8);
  std::memcpy(&y, b + n - 8, 8);
  return x == y;
}

// Three-way: order key, then the common bytes (the first four again), then
// the length, shorter first.
inline int compare3(const TolvekStringSlot& a, const uint8_t* a_arena, const TolvekStringSlot& b,
                    const uint8_t* b_arena) {
  const uint32_t ka = order_key(a), kb = order_key(b);
  if (ka != kb) return static_cast<int>(ka > kb) - static_cast<int>(ka < kb);
  const uint32_t n = std::min(a.length, b.length);
  if (n != 0) {
    const int c = compare_bytes(bytes_of(a, a_arena), bytes_of(b, b_arena), n);
    if (c != 0) return c;
  }
  return static_cast<int>(a.length > b.length) - static_cast<int>(a.length < b.length);
}

// Equality: length and the prefix lane (or first four inline bytes) as one
// word; then the rest of a short slot, or a long string's bytes.
inline bool equal(const TolvekStringSlot& a, const uint8_t* a_arena, const TolvekStringSlot& b,
                  const uint8_t* b_arena) {
  uint64_t a0, b0;
  std::memcpy(&a0, &a, 8);
  std::memcpy(&b0, &b, 8);
  if (a0 != b0) return false;
  if (a.length <= kStringInlineMax) {
    uint64_t a1, b1;
    std::memcpy(&a1, reinterpret_cast<const uint8_t*>(&a) + 8, 8);
    std::memcpy(&b1, reinterpret_cast<const uint8_t*>(&b) + 8, 8);
    return a1 == b1;
  }
  return equal_bytes(a_arena + a.offset, b_arena + b.offset, a.length);
}

// Op codes read as unsigned: 0 EQ, 1 NE, 2 GT, 3 GE, 4 LT, anything else LE.
enum class Op { kEq, kNe, kGt, kGe, kLt, kLe };
inline Op op_of(int code) {
  const uint32_t u = static_cast<uint32_t>(code);
  return u <= 4 ? static_cast<Op>(u) : Op::kLe;
}
// The op that gives the same answers with the operands swapped.
inline int mirrored(int code) {
  switch (op_of(code)) {
    case Op::kEq: return 0;
    case Op::kNe: return 1;
    case Op::kGt: return 4;
    case Op::kGe: return 5;
    case Op::kLt: return 2;
    case Op::kLe: return 3;
  }
  return 3;
}

template <Op O>
inline bool answer(const TolvekStringSlot& a, const uint8_t* a_arena, const TolvekStringSlot& b,
                   const uint8_t* b_arena) {
  if constexpr (O == Op::kEq) return equal(a, a_arena, b, b_arena);
  if constexpr (O == Op::kNe) return !equal(a, a_arena, b, b_arena);
  if constexpr (O == Op::kGt) return compare3(a, a_arena, b, b_arena) > 0;
  if constexpr (O == Op::kGe) return compare3(a, a_arena, b, b_arena) >= 0;
  if constexpr (O == Op::kLt) return compare3(a, a_arena, b, b_arena) < 0;
  if constexpr (O == Op::kLe) return compare3(a, a_arena, b, b_arena) <= 0;
}

inline bool answer(int code, const TolvekStringSlot& a, const uint8_t* a_arena, const TolvekStringSlot& b,
                   const uint8_t* b_arena) {
  switch (op_of(code)) {
    case Op::kEq: return answer<Op::kEq>(a, a_arena, b, b_arena);
    case Op::kNe: return answer<Op::kNe>(a, a_arena, b, b_arena);
    case Op::kGt: return answer<Op::kGt>(a, a_arena, b, b_arena);
    case Op::kGe: return answer<Op::kGe>(a, a_arena, b, b_arena);
    case Op::kLt: return answer<Op::kLt>(a, a_arena, b, b_arena);
    case Op::kLe: return answer<Op::kLe>(a, a_arena, b, b_arena);
  }
  return false;
}

// Calls f.template operator()<O>() with the op resolved once.
template <class F>
inline decltype(auto) with_op(int code, F&& f) {
  switch (op_of(code)) {
    case Op::kEq: return f.template operator()<Op::kEq>();
    case Op::kNe: return f.template operator()<Op::kNe>();
    case Op::kGt: return f.template operator()<Op::kGt>();
    case Op::kGe: return f.template operator()<Op::kGe>();
    case Op::kLt: return f.template operator()<Op::kLt>();
    case Op::kLe: break;
  }
  return f.template operator()<Op::kLe>();
}

// ---------------------------------------------------------------- bitmaps

// Bits of rows [0, n) into the zeroed bitmap `out`, answer(i) giving row i.
// Full bytes are computed eight rows at a time; with a validity, 64-row words
// that are wholly null are skipped (and so are null bytes inside a word), a
// computed byte is ANDed with its validity byte, and only the valid rows of a
// partial last byte are asked.
template <class Answer>
inline void fill_rows(uint8_t* out, const uint8_t* validity, uint32_t n, Answer&& answer_of) {
  const uint32_t full = n / 8;
  auto byte_at = [&](uint32_t k) {
    const uint32_t base = k * 8;
    uint32_t byte = 0;
    for (uint32_t b = 0; b < 8; ++b) byte |= static_cast<uint32_t>(answer_of(base + b)) << b;
    return static_cast<uint8_t>(byte);
  };
  if (validity == nullptr) {
    for (uint32_t k = 0; k < full; ++k) out[k] = byte_at(k);
    for (uint32_t i = full * 8; i < n; ++i) {
      if (answer_of(i)) out[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
    }
    return;
  }
  for (uint32_t w = 0; w < full; w += 8) {
    const uint32_t bytes = std::min<uint32_t>(8, full - w);
    uint64_t word = 0;
    std::memcpy(&word, validity + w, bytes);
    if (word == 0) continue;
    for (uint32_t k = w; k < w + bytes; ++k) {
      const uint8_t valid = validity[k];
      if (valid != 0) out[k] = byte_at(k) & valid;
    }
  }
  for (uint32_t i = full * 8; i < n; ++i) {
    if (((validity[i >> 3] >> (i & 7)) & 1) != 0 && answer_of(i)) {
      out[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
    }
  }
}

}  // namespace tolvek::ops::strings
