// Dictionary encoding of fixed-width columns, written once over the element's
// bit pattern: the distinct values of the valid rows in the order the rows
// first show them, and a u32 code per row (0 for a null row). Values are told
// apart by their bits, so for floats +0.0 and -0.0 are two values and NaNs are
// equal exactly when their payloads are. Included only by fixed_dict_encode.cc.
//
// Every byte count is formed in 64 bits from the 32-bit row counts.
#pragma once
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "tolvek/core/column.h"
#include "tolvek/core/sentinels.h"
#include "tolvek/kernels/fixed_take_impl.h"
#include "tolvek/kernels/kernel_results.h"

namespace tolvek::ops::fixed_layout {

// The distinct-value map: open addressing with linear probing over slots of
// (key, code), at most half full, with the bucket taken from the high bits of
// a multiplicative hash of the key folded to 64 bits (float bit patterns keep
// their entropy in the high bits, small integers in the low ones). Room for
// min(rows, 256) keys up front; it doubles as keys arrive. Standard allocator.
template <class T>
class DistinctCodes {
 public:
  explicit DistinctCodes(uint32_t rows) {
    uint64_t capacity = 16;
    while (capacity < 2 * static_cast<uint64_t>(std::min<uint32_t>(rows, 256))) capacity *= 2;
    resize(capacity);
  }
  // The code of x, numbering it next when it is new.
  uint32_t code(const T& x) {
    for (uint64_t i = bucket(x);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.code == kEmpty) {
        const uint32_t c = static_cast<uint32_t>(values_.size());
        s.key = x;
        s.code = c;
        values_.push_back(x);
        if (2 * values_.size() > slots_.size()) resize(2 * slots_.size());
        return c;
      }
      if (s.key == x) return s.code;
    }
  }
  std::vector<T> take_values() { return std::move(values_); }

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  struct Slot {
    T key;
    uint32_t code;
  };
  static uint64_t fold(const T& x) {
    uint64_t k;
    if constexpr (sizeof(T) == 16) k = x.lo ^ (x.hi * 0xC2B2AE3D27D4EB4FULL);
    else k = static_cast<uint64_t>(x);
    return k ^ (k >> 32);
  }
  uint64_t bucket(const T& x) const { return (fold(x) * 0x9E3779B97F4A7C15ULL) >> shift_; }
  void resize(uint64_t capacity) {
    slots_.assign(capacity, Slot{T{}, kEmpty});
    mask_ = capacity - 1;
    shift_ = 64 - static_cast<uint32_t>(std::countr_zero(capacity));
    for (uint64_t c = 0; c < values_.size(); ++c) {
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
template <>
class DistinctCodes<uint8_t> {
 public:
  explicit DistinctCodes(uint32_t) { std::fill(std::begin(code_), std::end(code_), kNone); }
  uint32_t code(uint8_t x) {
    if (code_[x] == kNone) {
      code_[x] = static_cast<uint32_t>(values_.size());
      values_.push_back(x);
    }
    return code_[x];
  }
  std::vector<uint8_t> take_values() { return std::move(values_); }

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  uint32_t code_[256];
  std::vector<uint8_t> values_;
};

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
    DistinctCodes<T> seen(n);
    if (v.validity == nullptr) {
      for (uint32_t i = 0; i < n; ++i) c[i] = seen.code(data[sel[i]]);
    } else {
      for (uint32_t i = 0; i < n; ++i) c[i] = valid_row(v.validity, i) ? seen.code(data[sel[i]]) : 0;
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
