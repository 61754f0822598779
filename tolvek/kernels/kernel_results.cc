/*
 * Allocates kernel buffers and builds the result pieces that kernels share: tests and counts over
 * validity bitmaps, an INT64 result shaped like its input, and the combined validity of two
 * operands. combine_validity uses bitmap_all_rows_set to drop a bitmap that marks every row valid.
 * make_shaped_result wraps a caller's value buffer with a copy of the input's validity and its
 * kind of selection.
 */
#include "tolvek/kernels/kernel_results.h"

#include <bit>

#include "tolvek/core/page_advice.h"

namespace tolvek::ops {

// A zero-byte request becomes one byte, so a block is still returned; the huge-page advice gets
// the size that was asked for.
void* kernel_alloc(uint64_t bytes) {
  void* p = tolvek_malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) throw std::bad_alloc();
  advise_huge_pages(p, bytes);
  return p;
}

// The whole bytes are ANDed and tested once. The partial byte must equal the tail mask exactly, so
// a stray bit past the last row gives false. With n = 10, byte 0 must be 0xFF and byte 1 must be
// 0x03.
bool bitmap_all_rows_set(const uint8_t* bits, uint32_t n) {
  const uint64_t whole = n / 8;
  uint8_t all = 0xFF;
  for (uint64_t j = 0; j < whole; ++j) all &= bits[j];
  if (all != 0xFF) return false;
  if ((n & 7) == 0) return true;
  return bits[whole] == tail_mask(n);
}

// Counts eight bytes per popcount while a whole 8-byte word remains, then single bytes, then the
// masked partial byte.
uint32_t count_valid(const uint8_t* validity, uint32_t n) {
  if (validity == nullptr) return n;
  const uint64_t whole = n / 8;
  uint64_t count = 0;
  uint64_t j = 0;
  for (; j + 8 <= whole; j += 8) {
    uint64_t w;
    std::memcpy(&w, validity + j, 8);
    count += static_cast<uint64_t>(std::popcount(w));
  }
  for (; j < whole; ++j) count += static_cast<uint64_t>(std::popcount(validity[j]));
  if ((n & 7) != 0) count += static_cast<uint64_t>(std::popcount(static_cast<uint8_t>(validity[whole] & tail_mask(n))));
  return static_cast<uint32_t>(count);
}

VecResult make_shaped_result(int64_t* values, const TolvekVector& v) {
  // Taking values over first means it is freed if a later allocation throws.
  KernelBuf<int64_t> owned(values);
  KernelBuf<uint8_t> validity;
  if (v.validity != nullptr) {
    const uint64_t bytes = bitmap_bytes(v.length);
    validity = kernel_buf<uint8_t>(bytes);
    std::memcpy(validity.get(), v.validity, bytes);
  }
  VecResult r = empty_result();
  if (v.flags & SEL_IDENTITY) {
    r.selection = tolvek_identity_sel(v.length);
  } else if (v.data_length == 1) {
    r.selection = tolvek_zero_sel(v.length);
  } else {
    KernelBuf<uint32_t> codes = kernel_buf<uint32_t>(v.length == 0 ? 1 : v.length);
    if (v.length > 0) std::memcpy(codes.get(), v.selection, static_cast<uint64_t>(v.length) * 4);
    r.selection = codes.release();
    r.owns_selection = 1;
  }
  r.data = owned.release();
  r.validity = validity.release();
  r.data_length = v.data_length;
  r.length = v.length;
  r.type = INT64;
  r.flags = static_cast<uint8_t>(v.flags & 0x0B);
  return r;
}

// With n = 3, a = 0x07 and b = 0x05 give 0x05, which is kept because row 1 is null; a = b = 0x07
// gives a full bitmap, which is freed and replaced by null.
uint8_t* combine_validity(const uint8_t* a, const uint8_t* b, uint32_t n) {
  if (a == nullptr && b == nullptr) return nullptr;
  const uint64_t bytes = bitmap_bytes(n);
  KernelBuf<uint8_t> out = kernel_buf<uint8_t>(bytes);
  if (a == nullptr || b == nullptr) {
    std::memcpy(out.get(), a != nullptr ? a : b, bytes);
  } else {
    for (uint64_t j = 0; j < bytes; ++j) out[j] = static_cast<uint8_t>(a[j] & b[j]);
  }
  if (n == 0 || bitmap_all_rows_set(out.get(), n)) return nullptr;
  return out.release();
}

uint8_t* fi_combine_validity(const uint8_t* a, const uint8_t* b, uint32_t n) {
  return combine_validity(a, b, n);
}
uint8_t* fp_combine_validity(const uint8_t* a, const uint8_t* b, uint32_t n) {
  return combine_validity(a, b, n);
}

}  // namespace tolvek::ops
