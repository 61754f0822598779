// What the string kernels share: the string order, the refusal of elided
// payloads, the reading of rows (directly through the shared identity
// selection, requested ahead past the caches), and the evaluation of a
// boolean bitmap eight rows at a time with 64-row stretches of null rows
// skipped.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tolvek/core/column.h"
#include "tolvek/core/sentinels.h"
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
// Both are lane 1, taken as it stands or byte-swapped: no branch.
inline uint32_t order_key(const TolvekStringSlot& s) {
  const uint32_t lane1 = s.prefix;
  return s.length > kStringInlineMax ? lane1 : __builtin_bswap32(lane1);
}

inline const uint8_t* bytes_of(const TolvekStringSlot& s, const uint8_t* arena) {
  return s.length > kStringInlineMax ? arena + s.offset : s.inline_bytes;
}

inline uint64_t big_endian64(const uint8_t* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return __builtin_bswap64(x);
}
inline uint32_t big_endian32(const uint8_t* p) {
  uint32_t x;
  std::memcpy(&x, p, 4);
  return __builtin_bswap32(x);
}
// The sign of x - y, without a branch: which way strings differ is data, not pattern.
inline int sign_of(uint64_t x, uint64_t y) { return static_cast<int>(x > y) - static_cast<int>(x < y); }

// memcmp of n bytes, inline: eight bytes at a time read big-endian, the last
// word overlapping the one before. The calls here are short and frequent.
inline int compare_bytes(const uint8_t* a, const uint8_t* b, uint32_t n) {
  if (n >= 8) {
    for (uint32_t i = 0;; i += 8) {
      const uint32_t at = i + 8 <= n ? i : n - 8;
      const uint64_t x = big_endian64(a + at), y = big_endian64(b + at);
      if (x != y) return sign_of(x, y);
      if (at + 8 >= n) return 0;
    }
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// Equality of n bytes. From 8 to 32 bytes: four words that together cover
// them (overlapping where n is short of 32), compared without a branch on n.
inline bool equal_bytes(const uint8_t* a, const uint8_t* b, uint32_t n) {
  if (n < 8) return std::memcmp(a, b, n) == 0;
  auto differ = [a, b](uint32_t at) {
    uint64_t x, y;
    std::memcpy(&x, a + at, 8);
    std::memcpy(&y, b + at, 8);
    return x ^ y;
  };
  if (n <= 32) {
    const uint32_t second = n >= 16 ? 8 : n - 8, third = n >= 16 ? n - 16 : 0;
    return (differ(0) | differ(second) | differ(third) | differ(n - 8)) == 0;
  }
  for (uint32_t i = 0; i + 8 < n; i += 8) {
    if (differ(i) != 0) return false;
  }
  return differ(n - 8) == 0;
}

// Bytes 8 to n - 1 of two strings of 13 bytes or more, compared out of line
// so that compare3 stays small enough to inline into every row loop.
__attribute__((noinline)) inline int compare_long_tail(const uint8_t* a, const uint8_t* b, uint32_t n) {
  return compare_bytes(a + 8, b + 8, n - 8);
}

// The order of two strings whose order keys tie: their common bytes, then
// their lengths, shorter first. Every string can be read 8 bytes from its
// start (a short one stands in its slot's 12 inline bytes, a long one has 13
// or more) and 12 bytes when it has at least 9, so the common bytes of short
// strings are compared as two masked big-endian words, without a loop; wa and
// wb are the first eight bytes of each, big-endian.
__attribute__((always_inline)) inline int compare_after_keys(uint32_t la, const uint8_t* pa, uint64_t wa, uint32_t lb,
                                                             const uint8_t* pb, uint64_t wb) {
  const uint32_t n = la < lb ? la : lb;
  // The first min(n, 8) bytes, as the high bytes of a word.
  const uint64_t keep = n >= 8 ? ~uint64_t{0} : ~(~uint64_t{0} >> (8 * n));
  const uint64_t x = wa & keep, y = wb & keep;
  if (x != y) return sign_of(x, y);
  if (n > 8) {
    if (n <= 12) {
      // Bytes 8 to n - 1, as the high bytes of a 32-bit word.
      const uint64_t keep4 = ~(uint64_t{0xFFFFFFFF} >> (8 * (n - 8))) & 0xFFFFFFFF;
      const uint64_t x4 = big_endian32(pa + 8) & keep4, y4 = big_endian32(pb + 8) & keep4;
      if (x4 != y4) return sign_of(x4, y4);
    } else {
      const int c = compare_long_tail(pa, pb, n);
      if (c != 0) return c;
    }
  }
  return sign_of(la, lb);
}

// Three-way: order key, then the common bytes (the first four again), then
// the length, shorter first.
__attribute__((always_inline)) inline int compare3(const TolvekStringSlot& a, const uint8_t* a_arena,
                                                   const TolvekStringSlot& b, const uint8_t* b_arena) {
  const uint32_t ka = order_key(a), kb = order_key(b);
  if (ka != kb) return sign_of(ka, kb);
  const uint8_t* pa = bytes_of(a, a_arena);
  const uint8_t* pb = bytes_of(b, b_arena);
  return compare_after_keys(a.length, pa, big_endian64(pa), b.length, pb, big_endian64(pb));
}

// A string that many rows are ordered against: its order key and its first
// eight bytes (big-endian) taken once.
struct OrderBound {
  const TolvekStringSlot& slot;
  const uint8_t* bytes;
  uint32_t key;
  uint64_t word;
  OrderBound(const TolvekStringSlot& s, const uint8_t* arena)
      : slot(s), bytes(bytes_of(s, arena)), key(order_key(s)), word(big_endian64(bytes_of(s, arena))) {}
};

// compare3 of a row whose order key ties the bound's, given the row's bytes
// and its first eight of them big-endian (read once for every bound).
__attribute__((always_inline)) inline int compare_tied(const TolvekStringSlot& a, const uint8_t* pa, uint64_t wa,
                                                       const OrderBound& b) {
  return compare_after_keys(a.length, pa, wa, b.slot.length, b.bytes, b.word);
}

// The range test of one row against two prepared bounds, each inclusive or
// not: a key strictly between the bounds' keys is in range and one outside
// them is not; a key that ties a bound's is decided by the bytes.
template <bool LowerInclusive, bool UpperInclusive>
__attribute__((always_inline)) inline bool in_range(const TolvekStringSlot& row, const uint8_t* arena,
                                                    const OrderBound& lower, const OrderBound& upper) {
  const uint32_t k = order_key(row);
  if (k != lower.key && k != upper.key) return (lower.key < k) & (k < upper.key);
  const uint8_t* p = bytes_of(row, arena);
  const uint64_t w = big_endian64(p);
  const int c_lower = k != lower.key ? sign_of(k, lower.key) : compare_tied(row, p, w, lower);
  const int c_upper = k != upper.key ? sign_of(k, upper.key) : compare_tied(row, p, w, upper);
  const bool above = LowerInclusive ? c_lower >= 0 : c_lower > 0;
  const bool below = UpperInclusive ? c_upper <= 0 : c_upper < 0;
  return above & below;
}

// compare3 of a row against a prepared bound.
__attribute__((always_inline)) inline int compare_to(const TolvekStringSlot& row, const uint8_t* arena,
                                                     const OrderBound& b) {
  const uint32_t k = order_key(row);
  if (k != b.key) return sign_of(k, b.key);
  const uint8_t* p = bytes_of(row, arena);
  return compare_tied(row, p, big_endian64(p), b);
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

// Whether a three-way comparison c answers an order op O.
template <Op O>
inline bool holds(int c) {
  if constexpr (O == Op::kGt) return c > 0;
  if constexpr (O == Op::kGe) return c >= 0;
  if constexpr (O == Op::kLt) return c < 0;
  return c <= 0;
}

template <Op O>
__attribute__((always_inline)) inline bool answer(const TolvekStringSlot& a, const uint8_t* a_arena,
                                                  const TolvekStringSlot& b, const uint8_t* b_arena) {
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

// Whether the answer of O on two strings may need their bytes: the slots'
// first eight bytes agree (equality), or their order keys do (order).
template <Op O>
inline bool may_need_bytes(const TolvekStringSlot& a, const TolvekStringSlot& b) {
  if constexpr (O == Op::kEq || O == Op::kNe) {
    uint64_t a0, b0;
    std::memcpy(&a0, &a, 8);
    std::memcpy(&b0, &b, 8);
    return a0 == b0;
  } else {
    return order_key(a) == order_key(b);
  }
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

// ---------------------------------------------------------------- rows

// The slots of a vector's rows: row i is slot selection[i], or slot i itself
// when the vector reads the shared identity selection (kDirect), which spares
// reading the selection.
template <bool kDirect>
struct RowSlots {
  const TolvekStringSlot* slots;
  const uint32_t* sel;
  const uint8_t* arena;

  const TolvekStringSlot& operator[](uint32_t i) const { return kDirect ? slots[i] : slots[sel[i]]; }
  // Requests the slots of rows [i, i + 8) (and their selection entries
  // further ahead) without reading them.
  void request(uint32_t i) const {
    if constexpr (kDirect) {
      __builtin_prefetch(slots + i);
      __builtin_prefetch(slots + i + 4);
    } else {
      for (uint32_t r = i; r < i + 8; ++r) __builtin_prefetch(slots + sel[r]);
    }
  }
  // Requests the first bytes of row i's string when wanted: its slot is read,
  // so row i must be one that is compared. Only rows read through a selection
  // need it: a dense block holds its strings in row order (as the reader and
  // the kernels lay them out), which the hardware's own prefetch follows.
  void request_bytes(uint32_t i, bool wanted) const {
    if constexpr (kDirect) return;
    const TolvekStringSlot& s = (*this)[i];
    const void* at = wanted && s.length > kStringInlineMax ? static_cast<const void*>(arena + s.offset) : &s;
    __builtin_prefetch(at);
  }
};

// Calls f.template operator()<bool kDirect>() with the row access chosen once.
template <class F>
inline decltype(auto) with_rows(const TolvekVector& v, F&& f) {
  if (tolvek::is_shared_identity_sel(v.selection)) return f.template operator()<true>();
  return f.template operator()<false>();
}
template <bool kDirect>
inline RowSlots<kDirect> rows_of(const TolvekVector& v) {
  return RowSlots<kDirect>{block_of(v)->slots, v.selection, block_of(v)->arena};
}

// Rows of look-ahead, in result bytes of 8 rows, for inputs past the nearest
// caches: slots are requested kSlotsAhead bytes before they are compared,
// and (where their rows are sure to be compared) their strings' first bytes
// kBytesAhead bytes before, by then reading slots that have arrived.
inline constexpr uint32_t kSlotsAhead = 16;
inline constexpr uint32_t kBytesAhead = 8;
inline constexpr uint64_t kAheadFromBytes = uint64_t{1} << 20;

inline bool past_caches(const TolvekVector& v) {
  return static_cast<uint64_t>(v.data_length) * sizeof(TolvekStringSlot) > kAheadFromBytes;
}

// ---------------------------------------------------------------- bitmaps

// Bits of rows [0, n) into the zeroed bitmap `out`: byte_of(k) gives full
// byte k (rows 8k to 8k + 7, null rows included), answer_of(i) a row of the
// partial last byte. With a validity, 64-row words that are wholly null are
// skipped (and so are null bytes inside a word), a computed byte is ANDed with
// its validity byte, and only the valid rows of a partial last byte are asked.
// Bytes before `from_byte` (a multiple of 8, so that the 64-row words stay
// whole) are left alone.
template <class Byte, class Answer>
inline void fill_bytes(uint8_t* out, const uint8_t* validity, uint32_t from_byte, uint32_t n, Byte&& byte_of,
                       Answer&& answer_of) {
  const uint32_t full = n / 8;
  if (validity == nullptr) {
    for (uint32_t k = from_byte; k < full; ++k) out[k] = byte_of(k);
    for (uint32_t i = full * 8; i < n; ++i) {
      if (answer_of(i)) out[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
    }
    return;
  }
  for (uint32_t w = from_byte; w < full; w += 8) {
    const uint32_t bytes = std::min<uint32_t>(8, full - w);
    uint64_t word = 0;
    std::memcpy(&word, validity + w, bytes);
    if (word == 0) continue;
    for (uint32_t k = w; k < w + bytes; ++k) {
      const uint8_t valid = validity[k];
      if (valid != 0) out[k] = byte_of(k) & valid;
    }
  }
  for (uint32_t i = full * 8; i < n; ++i) {
    if (((validity[i >> 3] >> (i & 7)) & 1) != 0 && answer_of(i)) {
      out[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
    }
  }
}

// Full byte k from the answers of its eight rows.
template <class Answer>
__attribute__((always_inline)) inline uint8_t byte_of_rows(Answer& answer_of, uint32_t k) {
  const uint32_t base = k * 8;
  uint32_t byte = 0;
#pragma GCC unroll 8
  for (uint32_t b = 0; b < 8; ++b) byte |= static_cast<uint32_t>(answer_of(base + b)) << b;
  return static_cast<uint8_t>(byte);
}

template <class Answer>
inline void fill_rows(uint8_t* out, const uint8_t* validity, uint32_t n, Answer&& answer_of) {
  fill_bytes(
      out, validity, 0, n, [&](uint32_t k) __attribute__((always_inline)) { return byte_of_rows(answer_of, k); },
      answer_of);
}

// fill_bytes with look-ahead when `far`: request_slots(r) for rows [r, r + 8)
// kSlotsAhead bytes ahead and, without a validity (every row is then
// compared), request_bytes(r) for each row kBytesAhead bytes ahead.
template <class Byte, class Answer, class RequestSlots, class RequestBytes>
inline void fill_bytes_ahead(uint8_t* out, const uint8_t* validity, uint32_t from_byte, uint32_t n, bool far,
                             Byte&& byte_of, Answer&& answer_of, RequestSlots&& request_slots,
                             RequestBytes&& request_bytes) {
  if (!far) {
    fill_bytes(out, validity, from_byte, n, byte_of, answer_of);
    return;
  }
  const uint32_t full = n / 8;
  auto ahead_then_byte = [&](uint32_t k) __attribute__((always_inline)) {
    if (k + kSlotsAhead < full) request_slots((k + kSlotsAhead) * 8);
    if (validity == nullptr && k + kBytesAhead < full) {
      for (uint32_t r = (k + kBytesAhead) * 8, end = r + 8; r < end; ++r) request_bytes(r);
    }
    return byte_of(k);
  };
  fill_bytes(out, validity, from_byte, n, ahead_then_byte, answer_of);
}

// fill_bytes_ahead of bytes built row by row.
template <class Answer, class RequestSlots, class RequestBytes>
inline void fill_rows_ahead(uint8_t* out, const uint8_t* validity, uint32_t from_byte, uint32_t n, bool far,
                            Answer&& answer_of, RequestSlots&& request_slots, RequestBytes&& request_bytes) {
  fill_bytes_ahead(
      out, validity, from_byte, n, far,
      [&](uint32_t k) __attribute__((always_inline)) { return byte_of_rows(answer_of, k); }, answer_of,
      request_slots, request_bytes);
}

// Rows [0, n) by the order keys of eight rows at once (keys_byte(k, tied),
// which counts the rows whose keys tie into `tied`) where they decide enough,
// else row by row. Where most keys tie (long strings that share their first
// four bytes) the keys decide too little to pay for themselves; the first 64
// rows tell. Same bits either way.
template <class KeysByte, class Answer, class RequestSlots, class RequestBytes>
inline void fill_by_keys_or_rows(uint8_t* out, const uint8_t* validity, uint32_t n, bool far, KeysByte&& keys_byte,
                                 Answer&& answer_of, RequestSlots&& request_slots, RequestBytes&& request_bytes) {
  uint32_t tied = 0, computed = 0;
  const uint32_t sample = std::min<uint32_t>(n / 8, 8) * 8;  // whole bytes, whole 64-row words
  auto sampled = [&](uint32_t k) {
    ++computed;
    return keys_byte(k, tied);
  };
  fill_bytes(out, validity, 0, sample, sampled, answer_of);
  if (tied * 2 <= computed * 8) {
    auto keys = [&](uint32_t k) { return keys_byte(k, tied); };
    fill_bytes_ahead(out, validity, sample / 8, n, far, keys, answer_of, request_slots, request_bytes);
  } else {
    fill_rows_ahead(out, validity, sample / 8, n, far, answer_of, request_slots, request_bytes);
  }
}

}  // namespace tolvek::ops::strings
