// Dictionary encoding of fixed-width columns, written once over the element's
// bit pattern: the distinct values of the valid rows in the order the rows
// first show them, and a u32 code per row (0 for a null row). Values are told
// apart by their bits, so for floats +0.0 and -0.0 are two values and NaNs are
// equal exactly when their payloads are. Included by the .cc files that
// instantiate it (the int64 row uses it too).
//
// Every byte count is formed in 64 bits from the 32-bit row counts.
#pragma once
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "tolvek/core/column.h"
#include "tolvek/core/page_advice.h"
#include "tolvek/core/sentinels.h"
#include "tolvek/kernels/fixed_take_impl.h"
#include "tolvek/kernels/kernel_results.h"

namespace tolvek::ops::fixed_layout {

// The distinct-value map: open addressing with linear probing over slots of
// (key, code), sparse enough that nearly every look-up ends at its first slot,
// with the bucket taken from the high bits of a multiplicative hash of the key
// (see fold). Room for min(rows, 256) keys up front; it doubles as keys arrive.
// Standard allocator. kFloatBits: the keys are float bit patterns.
template <class T, bool kFloatBits>
class DistinctCodes {
 public:
  explicit DistinctCodes(uint32_t rows) {
    uint64_t capacity = 16;
    while (capacity < 4 * static_cast<uint64_t>(std::min<uint32_t>(rows, 256))) capacity *= 2;
    resize(capacity);
  }
  // The code of x, numbering it next when it is new.
  uint32_t code(const T& x) {
    for (uint64_t i = bucket(x);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.code == kEmpty) return insert(s, x);
      if (s.key == x) return s.code;
    }
  }
  // Starts loading the slot where x's look-up begins. A table past the
  // caches costs a miss per row; asked far enough ahead, the misses overlap.
  void prefetch(const T& x) const { __builtin_prefetch(&slots_[bucket(x)]); }
  std::vector<T> take_values() { return std::move(values_); }

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  // Slots per key at least: 4 while the table is small enough to stay in the
  // nearest caches, where a mispredicted probe is the cost that remains, 2
  // beyond, where the miss to reach a slot is the cost and space matters more.
  static constexpr uint64_t kSparseSlots = 4096;
  struct Slot {
    T key;
    uint32_t code;
  };
  // The key as 64 bits for a multiplicative hash. Integers are widened with
  // their sign, so that small negative and positive values form one run,
  // which the hash spreads evenly; a float's bits fold their high half (sign,
  // exponent, leading mantissa) into the low one.
  static uint64_t fold(const T& x) {
    if constexpr (sizeof(T) == 16) {
      return x.lo ^ (x.hi * 0xC2B2AE3D27D4EB4FULL);
    } else if constexpr (kFloatBits) {
      const uint64_t k = x;
      return k ^ (k >> 32);
    } else {
      return static_cast<uint64_t>(static_cast<int64_t>(static_cast<std::make_signed_t<T>>(x)));
    }
  }
  uint64_t bucket(const T& x) const { return (fold(x) * 0x9E3779B97F4A7C15ULL) >> shift_; }
  __attribute__((noinline)) uint32_t insert(Slot& s, const T& x) {
    const uint32_t c = static_cast<uint32_t>(values_.size());
    s.key = x;
    s.code = c;
    values_.push_back(x);
    const uint64_t spread = slots_.size() <= kSparseSlots ? 4 : 2;
    if (spread * values_.size() > slots_.size()) resize(2 * slots_.size());
    return c;
  }
  void resize(uint64_t capacity) {
    // Advised before the first write, which is when the pages are chosen.
    std::vector<Slot> fresh;
    fresh.reserve(capacity);
    advise_huge_pages(fresh.data(), capacity * sizeof(Slot));
    fresh.assign(capacity, Slot{T{}, kEmpty});
    slots_.swap(fresh);
    mask_ = capacity - 1;
    shift_ = 64 - static_cast<uint32_t>(std::countr_zero(capacity));
    const uint64_t count = values_.size();
    for (uint64_t c = 0; c < count; ++c) {
      if (c + 16 < count) prefetch(values_[c + 16]);
      uint64_t i = bucket(values_[c]);
      while (slots_[i].code != kEmpty) i = (i + 1) & mask_;
      slots_[i] = Slot{values_[c], static_cast<uint32_t>(c)};
    }
  }
  std::vector<Slot> slots_;
  std::vector<T> values_;
  uint64_t mask_ = 0;
  uint32_t shift_ = 64;
};

// One-byte keys: a direct table of 256 codes.
template <bool kFloatBits>
class DistinctCodes<uint8_t, kFloatBits> {
 public:
  explicit DistinctCodes(uint32_t) { std::fill(std::begin(code_), std::end(code_), kNone); }
  uint32_t code(uint8_t x) {
    if (code_[x] == kNone) {
      code_[x] = static_cast<uint32_t>(values_.size());
      values_.push_back(x);
    }
    return code_[x];
  }
  void prefetch(uint8_t) const {}
  std::vector<uint8_t> take_values() { return std::move(values_); }

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  uint32_t code_[256];
  std::vector<uint8_t> values_;
};

// Rows far enough ahead that the slot a look-up starts at has arrived by then.
inline constexpr uint32_t kLookAhead = 16;

// c[i] = the code of row i (0 for a null row), value_at(i) giving its value.
// The slot of the row kLookAhead ahead is requested before each look-up.
template <class Map, class ValueAt>
void number_rows(Map& seen, ValueAt value_at, const uint8_t* validity, uint32_t* c, uint32_t n) {
  uint32_t i = 0;
  if (validity == nullptr) {
    for (; i + kLookAhead < n; ++i) {
      seen.prefetch(value_at(i + kLookAhead));
      c[i] = seen.code(value_at(i));
    }
    for (; i < n; ++i) c[i] = seen.code(value_at(i));
    return;
  }
  for (; i + kLookAhead < n; ++i) {
    if (valid_row(validity, i + kLookAhead)) seen.prefetch(value_at(i + kLookAhead));
    c[i] = valid_row(validity, i) ? seen.code(value_at(i)) : 0;
  }
  for (; i < n; ++i) c[i] = valid_row(validity, i) ? seen.code(value_at(i)) : 0;
}

template <class T, Layout L>
VecResult dictionary_encode(const TolvekVector& v) {
  const uint32_t n = v.length;
  const uint32_t type = result_type(L, v);
  VecResult r = empty_result();
  r.type = type;
  if (n == 0) {
    r.data = zeroed_single<T>().release();
    r.selection = &g_sel_sentinel;
    return r;
  }
  const T* data = static_cast<const T*>(v.data);
  const uint32_t* sel = v.selection;
  KernelBuf<uint32_t> codes = kernel_buf<uint32_t>(n);
  uint32_t* c = codes.get();
  std::vector<T> distinct;
  {
    DistinctCodes<T, L.type == FLOAT32 || L.type == FLOAT64> seen(n);
    if (tolvek::is_shared_identity_sel(v.selection)) {
      number_rows(seen, [data](uint32_t i) { return data[i]; }, v.validity, c, n);
    } else {
      number_rows(seen, [data, sel](uint32_t i) { return data[sel[i]]; }, v.validity, c, n);
    }
    distinct = seen.take_values();
  }
  const uint64_t m = distinct.size();
  KernelBuf<T> values = m == 0 ? zeroed_single<T>() : kernel_buf<T>(m);
  if (m > 0) std::memcpy(static_cast<void*>(values.get()), distinct.data(), m * sizeof(T));
  KernelBuf<uint8_t> validity;
  if (v.validity != nullptr) {
    validity = kernel_buf<uint8_t>(bitmap_bytes(n));
    std::memcpy(validity.get(), v.validity, bitmap_bytes(n));
  }
  if (m == 0) {
    // Every row null: one zero value that every row reads.
    r.data = values.release();
    r.validity = validity.release();
    r.selection = tolvek_zero_sel(n);
    r.data_length = 1;
    r.length = n;
    return r;  // the codes go with this scope
  }
  return coded_result(std::move(values), static_cast<uint32_t>(m), std::move(codes), std::move(validity), n, type,
                      0);
}

}  // namespace tolvek::ops::fixed_layout
