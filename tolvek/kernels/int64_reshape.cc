// Take, slice, materialisation and dictionary encoding of int64 columns. Take
// and slice keep a dictionary-like input in dictionary form when copying its
// values plus codes is cheaper than expanding them. Indices, offsets and counts
// are the caller's contract; debug builds assert them.
#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "tolvek/core/sentinels.h"
#include "tolvek/kernels/bulk_copy.h"
#include "tolvek/kernels/fixed_dict_impl.h"
#include "tolvek/kernels/int64_kernels.h"
#include "tolvek/kernels/kernel_results.h"

namespace tolvek::ops {
namespace {

// A null bitmap means every row is valid; otherwise bit i of the bitmap decides.
inline bool row_valid(const uint8_t* validity, uint64_t i) { return validity == nullptr || bit_at(validity, i); }

// The output validity of n rows when every one is valid is dropped.
inline void drop_if_all_valid(KernelBuf<uint8_t>& validity, uint32_t n) {
  if (validity && bitmap_all_rows_set(validity.get(), n)) validity.reset();
}

// An unchanged copy of the first ceil(n / 8) validity bytes, or null.
KernelBuf<uint8_t> validity_copy(const uint8_t* validity, uint32_t n) {
  if (validity == nullptr) return nullptr;
  const uint64_t bytes = bitmap_bytes(n);
  KernelBuf<uint8_t> copy = kernel_buf<uint8_t>(bytes);
  // When n is 0 there are no bytes to copy, so the memcpy is skipped.
  if (bytes > 0) std::memcpy(copy.get(), validity, bytes);
  return copy;
}

// Packs a dictionary-form result: values become the stored data (data_length entries), codes
// become the per-row selection that the result owns, and row i reads data[selection[i]].
VecResult dictionary_result(KernelBuf<int64_t> values, uint32_t data_length, KernelBuf<uint32_t> codes,
                            KernelBuf<uint8_t> validity, uint32_t n, uint8_t flags) {
  VecResult r = empty_result();
  r.data = values.release();
  r.selection = codes.release();
  r.owns_selection = 1;
  r.validity = validity.release();
  r.data_length = data_length;
  r.length = n;
  r.type = INT64;
  r.flags = flags;
  return r;
}

#ifndef NDEBUG
// Every index must lie in [0, v.length).
void assert_indices(const TolvekVector& v, const int32_t* indices, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) assert(indices[i] >= 0 && static_cast<uint32_t>(indices[i]) < v.length);
}
#endif

}  // namespace

// Row i of the result is row indices[i] of v, and it is null where that row is null; the result is
// in dictionary form or dense form, chosen below.
VecResult i64_take(const TolvekVector& v, const int32_t* indices, uint32_t n) {
#ifndef NDEBUG
  assert_indices(v, indices, n);
#endif
  // L counts logical rows and D counts stored values; a valid row r reads data[sel[r]].
  const uint32_t L = v.length, D = v.data_length;
  const int64_t* data = static_cast<const int64_t*>(v.data);
  const uint32_t* sel = v.selection;

  // Dictionary form applies when the input stores fewer values than rows and the output has at
  // least D rows. Example: L 1000, D 10 and n 50 take this path; n 5 does not.
  if (n >= D && D < L) {
    KernelBuf<uint32_t> codes = kernel_buf<uint32_t>(n == 0 ? 1 : n);
    // One bit per stored value, 32 per word, with at least one word: D 40 gives 2 words.
    const uint64_t words = std::max<uint64_t>((static_cast<uint64_t>(D) + 31) / 32, 1);
    KernelBuf<uint32_t> marked = kernel_buf_zeroed<uint32_t>(words);
    KernelBuf<uint8_t> validity;
    // Zeroed so every null row's bit stays 0.
    if (n > 0 && v.validity != nullptr) validity = kernel_buf_zeroed<uint8_t>(bitmap_bytes(n));
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t r = static_cast<uint32_t>(indices[i]);
      if (row_valid(v.validity, r)) {
        const uint32_t code = sel[r];
        codes[i] = code;
        marked[code >> 5] |= 1u << (code & 31);
        if (validity) set_bit(validity.get(), i);
      } else {
        // Code 0 stays in range in every branch below, because values always has at least one
        // entry. Its bit is not marked, so a null row never keeps a value alive.
        codes[i] = 0;
      }
    }
    drop_if_all_valid(validity, n);
    uint64_t K = 0;
    // K counts the distinct stored values that valid rows reference.
    for (uint64_t w = 0; w < words; ++w) K += static_cast<uint64_t>(std::popcount(marked[w]));
    const uint8_t asc = v.flags & DATA_ASCENDING;
    // Every stored value is referenced, so the values are copied unchanged and the codes keep
    // their meaning. D 0 also lands here, since K is then 0.
    if (K == D) {
      KernelBuf<int64_t> values = kernel_buf<int64_t>(D);
      copy_to_result(values.get(), data, static_cast<uint64_t>(D) * 8);
      return dictionary_result(std::move(values), D, std::move(codes), std::move(validity), n,
                               static_cast<uint8_t>(asc | DATA_ALL_REFERENCED));
    }
    // Only reached with D > 0 and every taken row null: all codes are 0 and point at one
    // placeholder value.
    if (K == 0) {
      KernelBuf<int64_t> values = kernel_buf<int64_t>(1);
      values[0] = 0;
      return dictionary_result(std::move(values), 1, std::move(codes), std::move(validity), n, asc);
    }
    // Compact: the kept values in their order, codes rewritten through the map.
    KernelBuf<int64_t> values = kernel_buf<int64_t>(K);
    // Example: D 5 with codes 1 and 3 marked gives remap[1] = 0, remap[3] = 1, values {data[1],
    // data[3]} and K 2. Unmarked entries stay unset and are never read.
    KernelBuf<uint32_t> remap = kernel_buf<uint32_t>(D);
    uint32_t next = 0;
    for (uint32_t k = 0; k < D; ++k) {
      if ((marked[k >> 5] >> (k & 31)) & 1) {
        remap[k] = next;
        values[next++] = data[k];
      }
    }
    for (uint32_t i = 0; i < n; ++i) {
      // Only valid rows hold marked codes. A null row keeps code 0, which is in range because K ≥
      // 1.
      if (row_valid(v.validity, static_cast<uint32_t>(indices[i]))) codes[i] = remap[codes[i]];
    }
    return dictionary_result(std::move(values), static_cast<uint32_t>(K), std::move(codes), std::move(validity), n,
                             static_cast<uint8_t>(asc | DATA_ALL_REFERENCED));
  }

  // The buffer holds at least one entry; an empty result carries a single 0.
  KernelBuf<int64_t> values = kernel_buf<int64_t>(n == 0 ? 1 : n);
  if (n == 0) values[0] = 0;
  KernelBuf<uint8_t> validity;
  if (n > 0 && v.validity != nullptr) validity = kernel_buf_zeroed<uint8_t>(bitmap_bytes(n));
  // An identity input is read directly: one random load per row, requested
  // ahead when the column is past the nearest caches.
  const uint32_t* direct = (v.flags & SEL_IDENTITY) ? nullptr : sel;
  // The column size is taken from the larger of L and D, at 8 bytes per value.
  const bool far = n > fixed_layout::kPrefetchAhead &&
                   static_cast<uint64_t>(std::max(L, D)) * 8 > fixed_layout::kPrefetchFromBytes;
  fixed_layout::gather_rows(data, direct, v.validity, indices, n, values.get(), validity.get(), far);
  drop_if_all_valid(validity, n);
  return dense_result(values.release(), validity.release(), n, INT64);
}

VecResult i64_slice(const TolvekVector& v, uint32_t offset, uint32_t n) {
  assert(static_cast<uint64_t>(offset) + n <= v.length);
  const uint32_t L = v.length, D = v.data_length;
  const int64_t* data = static_cast<const int64_t*>(v.data);
  const uint32_t* sel = v.selection;

  KernelBuf<uint8_t> validity;
  if (n > 0 && v.validity != nullptr) {
    const uint64_t bytes = bitmap_bytes(n);
    validity = kernel_buf<uint8_t>(bytes);
    const uint8_t* in = v.validity;
    // Example: offset 13 gives first 1 and shift 5, so output byte j is in[1+j] >> 5 joined with
    // in[2+j] << 3.
    const uint32_t shift = offset & 7;
    const uint64_t first = offset / 8;
    if (shift == 0) {
      std::memcpy(validity.get(), in + first, bytes);
    } else {
      // Byte k + 1 is read only while it still holds a row of the slice.
      const uint64_t last_byte = (static_cast<uint64_t>(offset) + n - 1) / 8;
      for (uint64_t j = 0; j < bytes; ++j) {
        const uint64_t k = first + j;
        uint32_t b = static_cast<uint32_t>(in[k]) >> shift;
        if (k + 1 <= last_byte) b |= static_cast<uint32_t>(in[k + 1]) << (8 - shift);
        validity[j] = static_cast<uint8_t>(b);
      }
    }
    // Only the bits of rows below n are kept in the last byte, so rows past the slice never show
    // as valid.
    validity[bytes - 1] &= tail_mask(n);
    drop_if_all_valid(validity, n);
  }

  // An identity selection with one stored value per row lets the slice be copied straight from
  // data + offset.
  const bool direct = D == L && (v.flags & SEL_IDENTITY);
  // Dense output is chosen unless n exceeds twice D. Example: D 10 with n 20 stays dense, while n
  // 21 copies 10 values plus 21 codes.
  if (direct || n == 0 || D == 0 || 2 * static_cast<uint64_t>(D) >= n) {
    KernelBuf<int64_t> values = kernel_buf<int64_t>(n == 0 ? 1 : n);
    if (n == 0) {
      values[0] = 0;
    } else if (direct) {
      copy_to_result(values.get(), data + offset, static_cast<uint64_t>(n) * 8);
    } else {
      for (uint32_t i = 0; i < n; ++i) values[i] = data[sel[offset + i]];
    }
    return dense_result(values.release(), validity.release(), n, INT64);
  }
  // All D values are copied, and the codes are the selection's slice. Flags are 0 because some
  // values may go unreferenced.
  KernelBuf<int64_t> values = kernel_buf<int64_t>(D);
  copy_to_result(values.get(), data, static_cast<uint64_t>(D) * 8);
  KernelBuf<uint32_t> codes = kernel_buf<uint32_t>(n);
  copy_to_result(codes.get(), sel + offset, static_cast<uint64_t>(n) * 4);
  return dictionary_result(std::move(values), D, std::move(codes), std::move(validity), n, 0);
}

// Every row of v is expanded to its own value, with null rows stored as 0.
VecResult i64_materialize(const TolvekVector& v) {
  const uint32_t L = v.length;
  const int64_t* data = static_cast<const int64_t*>(v.data);
  KernelBuf<int64_t> values = kernel_buf<int64_t>(L == 0 ? 1 : L);
  if (L == 0) values[0] = 0;
  // With no nulls and an identity selection, the values are already in row order.
  if (v.validity == nullptr && (v.flags & SEL_IDENTITY)) {
    copy_to_result(values.get(), data, static_cast<uint64_t>(L) * 8);
  } else {
    for (uint32_t i = 0; i < L; ++i) values[i] = row_valid(v.validity, i) ? data[v.selection[i]] : 0;
  }
  // The validity is copied unchanged; an empty input gets none.
  KernelBuf<uint8_t> validity = L > 0 ? validity_copy(v.validity, L) : nullptr;
  return dense_result(values.release(), validity.release(), L, INT64);
}

// The fixed-width rows' encoding, over the value's 64 bits.
VecResult i64_dictionary_encode(const TolvekVector& v) {
  // Values are keyed by their 64 bits read as uint64_t.
  return fixed_layout::dictionary_encode<uint64_t, fixed_layout::Layout{INT64}>(v);
}

}  // namespace tolvek::ops
