// Boolean results of the string predicates and the validity of a comparison
// between two string vectors.
#include "tolvek/kernels/string_kernels.h"
#include "tolvek/kernels/string_support.h"

namespace tolvek::ops {

VecResult str_constant_bool_result(bool value, const uint8_t* validity, uint32_t n) {
  return cmp_constant_bool_result(value, validity, n);
}

// As cmp_dict_bool_result, but a 64-row word of null rows costs one test and
// no table read.
VecResult str_dict_bool_result(const uint8_t* values, const TolvekVector& v) {
  const uint32_t n = v.length;
  KernelBuf<uint8_t> bits = cmp_bitmap(n);
  KernelBuf<uint8_t> validity = cmp_validity_copy(v.validity, n);
  const uint32_t* sel = v.selection;
  strings::fill_rows(bits.get(), v.validity, n, [&](uint32_t i) { return values[sel[i]] != 0; });
  return cmp_bool_result(std::move(bits), std::move(validity), n);
}

// Unlike cmp_and_validity, the AND of two bitmaps is cleared past the last
// row, so stray bits there never keep an all-valid bitmap alive.
uint8_t* str_and_validity(const uint8_t* a, const uint8_t* b, uint32_t n) {
  if (a == nullptr && b == nullptr) return nullptr;
  if (a == nullptr || b == nullptr) return cmp_validity_copy(a != nullptr ? a : b, n).release();
  KernelBuf<uint8_t> out = cmp_bitmap(n);
  uint8_t* o = out.get();
  const uint64_t full = n / 8;
  uint8_t all = 0xFF;
  for (uint64_t j = 0; j < full; ++j) {
    o[j] = a[j] & b[j];
    all &= o[j];
  }
  bool every_row_valid = all == 0xFF;
  if ((n & 7) != 0) {
    const uint8_t m = tail_mask(n);
    o[full] = a[full] & b[full] & m;
    every_row_valid = every_row_valid && o[full] == m;
  }
  if (every_row_valid) return nullptr;  // `out` releases the bitmap
  return out.release();
}

}  // namespace tolvek::ops
