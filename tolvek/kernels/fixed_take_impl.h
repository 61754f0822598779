// Take, slice and materialisation of fixed-width columns, written once over the
// element: every member of a family is an instantiation of these templates for
// its storage type (the bit pattern of one element, never interpreted) and its
// result type. Included only by the .cc files that instantiate them.
//
// A member is described by a Layout:
//   - T: the element's storage (uint8_t .. uint64_t, or Bytes16);
//   - type: the result type, or kCarryInputType to hand the input's own type
//     on (the 16-byte rows, which serve DECIMAL128 and UUID alike);
//   - dictionary_take: whether take keeps a dictionary-like input in
//     dictionary form (off for the 16-byte rows: always dense);
//   - take_drops_all_valid: whether take drops a taken-row bitmap whose rows
//     are all valid (the interval row keeps it);
//   - empty_keeps_validity: whether materialising zero rows still gives a
//     one-byte validity when the input has one (the interval row gives none).
//
// Every byte count is formed in 64 bits from the 32-bit row counts.
#pragma once
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "tolvek/core/column.h"
#include "tolvek/core/sentinels.h"
#include "tolvek/core/types.h"
#include "tolvek/kernels/bulk_copy.h"
#include "tolvek/kernels/kernel_results.h"

namespace tolvek::ops::fixed_layout {

// A 16-byte element moved as two words (DECIMAL128, UUID, INTERVAL).
struct Bytes16 {
  uint64_t lo;
  uint64_t hi;
  friend bool operator==(const Bytes16&, const Bytes16&) = default;
};
static_assert(sizeof(Bytes16) == 16);

inline constexpr uint32_t kCarryInputType = 0xFFFFFFFFu;

struct Layout {
  uint32_t type;
  bool dictionary_take = true;
  bool take_drops_all_valid = true;
  bool empty_keeps_validity = true;
};

inline uint32_t result_type(const Layout& L, const TolvekVector& v) {
  return L.type == kCarryInputType ? v.type : L.type;
}

inline bool valid_row(const uint8_t* validity, uint32_t i) { return tolvek_row_valid(validity, i); }

// The result validity of n rows is dropped when every row is valid.
inline void drop_if_all_valid(KernelBuf<uint8_t>& validity, uint32_t n) {
  if (validity && bitmap_all_rows_set(validity.get(), n)) validity.reset();
}

template <class T>
inline KernelBuf<T> zeroed_single() {
  KernelBuf<T> b = kernel_buf<T>(1);
  std::memset(static_cast<void*>(b.get()), 0, sizeof(T));
  return b;
}

template <class T>
VecResult coded_result(KernelBuf<T> values, uint32_t data_length, KernelBuf<uint32_t> codes,
                       KernelBuf<uint8_t> validity, uint32_t n, uint32_t type, uint8_t flags) {
  VecResult r = empty_result();
  r.data = values.release();
  r.validity = validity.release();
  r.selection = codes.release();
  r.owns_selection = 1;
  r.data_length = data_length;
  r.length = n;
  r.type = type;
  r.flags = flags;
  return r;
}

// Random gathers of a take from a column past the nearest caches: each row's
// value is a miss, and the rows' misses are independent, so requesting the
// value kPrefetchAhead rows ahead (into the second-level cache, which holds
// more requests in flight than the first) keeps many of them under way; a
// gathered input's selection entry is requested twice as far ahead.
inline constexpr uint32_t kPrefetchAhead = 64;
inline constexpr uint64_t kPrefetchFromBytes = uint64_t{1} << 20;

inline void prefetch_far(const void* p) { __builtin_prefetch(p, 0, 2); }

// out[i] = the element of row r = indices[i] (data[r] without a selection,
// data[sel[r]] with one); with a validity, a null row is written as zero bits
// and a valid one sets bit i of `bits`. When `far`, the elements (and the
// selection entries) are requested ahead.
template <class T, bool kSel, bool kValidity>
void gather_rows(const T* data, const uint32_t* sel, const uint8_t* validity, const int32_t* indices, uint32_t n,
                 T* out, uint8_t* bits, bool far) {
  auto row = [indices](uint32_t i) { return static_cast<uint32_t>(indices[i]); };
  auto at = [&](uint32_t i) {
    if constexpr (kSel) return sel[row(i)];
    else return row(i);
  };
  auto put = [&](uint32_t i) {
    if constexpr (!kValidity) {
      out[i] = data[at(i)];
    } else if (valid_row(validity, row(i))) {
      out[i] = data[at(i)];
      set_bit(bits, i);
    } else {
      std::memset(static_cast<void*>(out + i), 0, sizeof(T));
    }
  };
  uint32_t i = 0;
  if (far) {
    constexpr uint32_t ahead = kSel ? 2 * kPrefetchAhead : kPrefetchAhead;
    for (; i + ahead < n; ++i) {
      if constexpr (kSel) prefetch_far(sel + row(i + ahead));
      prefetch_far(data + at(i + kPrefetchAhead));
      put(i);
    }
  }
  for (; i < n; ++i) put(i);
}

template <class T>
void gather_rows(const T* data, const uint32_t* sel, const uint8_t* validity, const int32_t* indices, uint32_t n,
                 T* out, uint8_t* bits, bool far) {
  if (sel == nullptr) {
    if (validity == nullptr) gather_rows<T, false, false>(data, sel, validity, indices, n, out, bits, far);
    else gather_rows<T, false, true>(data, sel, validity, indices, n, out, bits, far);
  } else {
    if (validity == nullptr) gather_rows<T, true, false>(data, sel, validity, indices, n, out, bits, far);
    else gather_rows<T, true, true>(data, sel, validity, indices, n, out, bits, far);
  }
}

// Dense take: null rows zeroed, the taken-row bitmap when the input has one.
template <class T, Layout L>
VecResult take_dense(const TolvekVector& v, const int32_t* indices, uint32_t n) {
  const T* data = static_cast<const T*>(v.data);
  KernelBuf<T> values = kernel_buf<T>(std::max<uint64_t>(n, 1));
  if (n == 0) std::memset(static_cast<void*>(values.get()), 0, sizeof(T));
  KernelBuf<uint8_t> validity;
  if (n > 0 && v.validity != nullptr) validity = kernel_buf_zeroed<uint8_t>(bitmap_bytes(n));
  // The selection of an identity input is the row number itself: one gather
  // instead of two dependent ones. Without nulls the flags tell; otherwise
  // only the shared identity selection, known by its address.
  const bool identity = tolvek::is_shared_identity_sel(v.selection) ||
                        (v.validity == nullptr && (v.flags & SEL_IDENTITY) != 0 && v.data_length == v.length);
  const uint32_t* sel = identity ? nullptr : v.selection;
  const bool far = n > kPrefetchAhead &&
                   static_cast<uint64_t>(std::max(v.length, v.data_length)) * sizeof(T) > kPrefetchFromBytes;
  gather_rows(data, sel, v.validity, indices, n, values.get(), validity.get(), far);
  if constexpr (L.take_drops_all_valid) drop_if_all_valid(validity, n);
  return dense_result(values.release(), validity.release(), n, result_type(L, v));
}

// Dictionary take: codes taken over, the dictionary cut down to the values
// that valid taken rows reference, renumbered in their physical order.
template <class T, Layout L>
VecResult take_dictionary(const TolvekVector& v, const int32_t* indices, uint32_t n) {
  const uint32_t D = v.data_length;
  const T* data = static_cast<const T*>(v.data);
  const uint32_t* sel = v.selection;
  KernelBuf<uint32_t> codes = kernel_buf<uint32_t>(std::max<uint64_t>(n, 1));
  const uint64_t words = std::max<uint64_t>((static_cast<uint64_t>(D) + 31) / 32, 1);
  KernelBuf<uint32_t> marked = kernel_buf_zeroed<uint32_t>(words);
  KernelBuf<uint8_t> validity;
  if (n > 0 && v.validity != nullptr) validity = kernel_buf_zeroed<uint8_t>(bitmap_bytes(n));
  uint32_t* c = codes.get();
  uint32_t* m = marked.get();
  if (v.validity == nullptr) {
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t code = sel[static_cast<uint32_t>(indices[i])];
      c[i] = code;
      m[code >> 5] |= 1u << (code & 31);
    }
  } else {
    uint8_t* bits = validity.get();
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t r = static_cast<uint32_t>(indices[i]);
      if (valid_row(v.validity, r)) {
        const uint32_t code = sel[r];
        c[i] = code;
        m[code >> 5] |= 1u << (code & 31);
        set_bit(bits, i);
      } else {
        c[i] = 0;
      }
    }
  }
  if constexpr (L.take_drops_all_valid) drop_if_all_valid(validity, n);

  // Referenced values: population counts, 16 words per step, then one at a time.
  uint64_t referenced = 0;
  uint64_t w = 0;
  for (; w + 16 <= words; w += 16) {
    uint64_t block = 0;
    for (uint64_t k = 0; k < 16; ++k) block += static_cast<uint64_t>(std::popcount(m[w + k]));
    referenced += block;
  }
  for (; w < words; ++w) referenced += static_cast<uint64_t>(std::popcount(m[w]));

  const uint32_t type = result_type(L, v);
  const uint8_t ascending = v.flags & DATA_ASCENDING;
  if (referenced == D) {
    marked.reset();
    KernelBuf<T> values = kernel_buf<T>(std::max<uint64_t>(D, 1));
    if (D == 0) std::memset(static_cast<void*>(values.get()), 0, sizeof(T));
    else copy_to_result(values.get(), data, static_cast<uint64_t>(D) * sizeof(T));
    return coded_result(std::move(values), D, std::move(codes), std::move(validity), n, type,
                        static_cast<uint8_t>(ascending | DATA_ALL_REFERENCED));
  }
  if (referenced == 0) {
    marked.reset();
    KernelBuf<T> values = zeroed_single<T>();
    return coded_result(std::move(values), 1, std::move(codes), std::move(validity), n, type, ascending);
  }
  KernelBuf<T> values = kernel_buf<T>(referenced);
  KernelBuf<uint32_t> renumber = kernel_buf<uint32_t>(D);
  uint32_t next = 0;
  for (uint32_t j = 0; j < D; ++j) {
    if ((m[j >> 5] >> (j & 31)) & 1u) {
      renumber[j] = next;
      values[next++] = data[j];
    }
  }
  if (v.validity == nullptr) {
    for (uint32_t i = 0; i < n; ++i) c[i] = renumber[c[i]];
  } else {
    // Null rows keep code 0, which need not be a referenced value's number.
    for (uint32_t i = 0; i < n; ++i)
      if (valid_row(v.validity, static_cast<uint32_t>(indices[i]))) c[i] = renumber[c[i]];
  }
  return coded_result(std::move(values), static_cast<uint32_t>(referenced), std::move(codes), std::move(validity),
                      n, type, static_cast<uint8_t>(ascending | DATA_ALL_REFERENCED));
}

template <class T, Layout L>
VecResult take(const TolvekVector& v, const int32_t* indices, uint32_t n) {
  if constexpr (L.dictionary_take) {
    if (v.data_length <= n && v.data_length < v.length) return take_dictionary<T, L>(v, indices, n);
  }
  return take_dense<T, L>(v, indices, n);
}

// The validity of rows [offset, offset + count): shifted into place, the bits
// past the last row cleared, dropped when every row is valid. Never reads a
// byte past the one holding the slice's last row.
inline KernelBuf<uint8_t> slice_validity(const uint8_t* in, uint32_t offset, uint32_t count) {
  KernelBuf<uint8_t> out;
  if (count == 0 || in == nullptr) return out;
  const uint64_t bytes = bitmap_bytes(count);
  out = kernel_buf<uint8_t>(bytes);
  const uint32_t s = offset & 7;
  const uint64_t b = offset / 8;
  if (s == 0) {
    std::memcpy(out.get(), in + b, bytes);
  } else {
    const uint64_t last = (static_cast<uint64_t>(offset) + count - 1) / 8;
    for (uint64_t k = 0; k < bytes; ++k) {
      uint32_t x = static_cast<uint32_t>(in[b + k]) >> s;
      if (b + k < last) x |= static_cast<uint32_t>(in[b + k + 1]) << (8 - s);
      out[k] = static_cast<uint8_t>(x);
    }
  }
  out[bytes - 1] &= tail_mask(count);
  drop_if_all_valid(out, count);
  return out;
}

// Whether a slice keeps the physical values plus a code per row: only when
// that costs fewer bytes than copying the rows (never for 4 bytes or less).
template <class T>
inline bool slice_keeps_values(const TolvekVector& v, uint32_t count) {
  const bool dense_identity = (v.flags & SEL_IDENTITY) != 0 && v.data_length == v.length;
  if (dense_identity || count == 0 || v.data_length == 0) return false;
  const uint64_t kept = static_cast<uint64_t>(v.data_length) * sizeof(T) + static_cast<uint64_t>(count) * 4;
  return kept < static_cast<uint64_t>(count) * sizeof(T);
}

template <class T, Layout L>
VecResult slice(const TolvekVector& v, uint32_t offset, uint32_t count) {
  const T* data = static_cast<const T*>(v.data);
  const uint32_t* sel = v.selection;
  KernelBuf<uint8_t> validity = slice_validity(v.validity, offset, count);
  const uint32_t type = result_type(L, v);
  if (slice_keeps_values<T>(v, count)) {
    const uint32_t D = v.data_length;
    KernelBuf<T> values = kernel_buf<T>(D);
    copy_to_result(values.get(), data, static_cast<uint64_t>(D) * sizeof(T));
    KernelBuf<uint32_t> codes = kernel_buf<uint32_t>(count);
    copy_to_result(codes.get(), sel + offset, static_cast<uint64_t>(count) * 4);
    return coded_result(std::move(values), D, std::move(codes), std::move(validity), count, type, 0);
  }
  KernelBuf<T> values = kernel_buf<T>(std::max<uint64_t>(count, 1));
  T* out = values.get();
  if (count == 0) {
    std::memset(static_cast<void*>(out), 0, sizeof(T));
  } else if ((v.flags & SEL_IDENTITY) != 0 && v.data_length == v.length) {
    copy_to_result(out, data + offset, static_cast<uint64_t>(count) * sizeof(T));
  } else {
    const uint32_t* s = sel + offset;
    for (uint32_t i = 0; i < count; ++i) out[i] = data[s[i]];
  }
  return dense_result(values.release(), validity.release(), count, type);
}

template <class T, Layout L>
VecResult materialize(const TolvekVector& v) {
  const uint32_t n = v.length;
  const T* data = static_cast<const T*>(v.data);
  const uint32_t* sel = v.selection;
  KernelBuf<T> values = kernel_buf<T>(std::max<uint64_t>(n, 1));
  T* out = values.get();
  if (n == 0) std::memset(static_cast<void*>(out), 0, sizeof(T));
  if (v.validity == nullptr) {
    for (uint32_t i = 0; i < n; ++i) out[i] = data[sel[i]];
  } else {
    for (uint32_t i = 0; i < n; ++i) {
      if (valid_row(v.validity, i)) out[i] = data[sel[i]];
      else std::memset(static_cast<void*>(out + i), 0, sizeof(T));
    }
  }
  KernelBuf<uint8_t> validity;
  if (v.validity != nullptr && (n > 0 || L.empty_keeps_validity)) {
    const uint64_t bytes = bitmap_bytes(n);
    validity = kernel_buf<uint8_t>(std::max<uint64_t>(bytes, 1));
    if (bytes == 0) validity[0] = 0;
    else std::memcpy(validity.get(), v.validity, bytes);
  }
  return dense_result(values.release(), validity.release(), n, result_type(L, v));
}

}  // namespace tolvek::ops::fixed_layout
