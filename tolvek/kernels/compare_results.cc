/*
 * Builds the boolean results of the comparison kernels. The validity copy masks a bitmap to its
 * rows. Every builder then hands its outcome bitmap and validity to cmp_bool_result, which
 * releases both into the shared result shape. The constant and dictionary builders, and the
 * validity of two operands, all follow that path.
 */
#include "tolvek/kernels/compare_results.h"

#include <cstring>

namespace tolvek::ops {

KernelBuf<uint8_t> cmp_validity_copy(const uint8_t* validity, uint32_t length) {
  if (validity == nullptr) return nullptr;
  KernelBuf<uint8_t> copy = cmp_bitmap_for_rows(length);
  const uint64_t bytes = bitmap_bytes(length);
  if (bytes > 0) {
    std::memcpy(copy.get(), validity, bytes);
    // This clears the bits past the last row. For example, with length 10 there are two row bytes,
    // and the second keeps only the bits of rows 8 and 9.
    copy[bytes - 1] &= tail_mask(length);
  }
  return copy;
}

VecResult cmp_bool_result(KernelBuf<uint8_t> bits, KernelBuf<uint8_t> validity, uint32_t length) {
  VecResult r = empty_result();
  r.selection = tolvek_identity_sel(length);
  r.data = bits.release();
  r.validity = validity.release();
  r.owns_selection = 0;
  r.data_length = length;
  r.length = length;
  r.type = BOOL;
  r.flags = SEL_IDENTITY | SEL_PERMUTATION;
  return r;
}

VecResult cmp_constant_bool_result(bool value, const uint8_t* validity, uint32_t length) {
  KernelBuf<uint8_t> bits = cmp_bitmap(length);
  KernelBuf<uint8_t> valid = cmp_validity_copy(validity, length);
  const uint64_t bytes = bitmap_bytes(length);
  if (value && bytes > 0) {
    if (valid) {
      // With a validity, the true rows are exactly the valid ones, so the outcome bitmap is the
      // masked validity itself.
      std::memcpy(bits.get(), valid.get(), bytes);
    } else {
      std::memset(bits.get(), 0xFF, bytes);
      // Without a validity, the last byte takes only the row bits, so every bit past the rows
      // stays 0.
      bits[bytes - 1] = tail_mask(length);
    }
  }
  return cmp_bool_result(std::move(bits), std::move(valid), length);
}

VecResult cmp_dict_bool_result(const uint8_t* outcomes, const TolvekVector& v) {
  const uint32_t n = v.length;
  KernelBuf<uint8_t> bits = cmp_bitmap(n);
  KernelBuf<uint8_t> valid = cmp_validity_copy(v.validity, n);
  const uint32_t* sel = v.selection;
  const uint64_t whole = n / 8;
  uint8_t* out = bits.get();
  for (uint64_t j = 0; j < whole; ++j) {
    const uint32_t* s = sel + j * 8;
    uint32_t byte = 0;
    for (uint32_t k = 0; k < 8; ++k) byte |= static_cast<uint32_t>(outcomes[s[k]] & 1) << k;
    out[j] = static_cast<uint8_t>(byte);
  }
  if (valid) {
    // The whole bytes above read every row's outcome, null rows included, and are masked here in
    // one pass. The tail loop below checks validity before setting.
    for (uint64_t j = 0; j < whole; ++j) out[j] &= valid[j];
  }
  for (uint64_t i = whole * 8; i < n; ++i) {
    if ((!valid || bit_at(valid.get(), i)) && outcomes[sel[i]] != 0) set_bit(out, i);
  }
  return cmp_bool_result(std::move(bits), std::move(valid), n);
}

uint8_t* cmp_and_validity(const uint8_t* a, const uint8_t* b, uint32_t length) {
  if (a == nullptr && b == nullptr) return nullptr;
  // With only one side present, the result is its masked copy, kept even when every row is valid.
  if (a == nullptr || b == nullptr) return cmp_validity_copy(a != nullptr ? a : b, length).release();
  KernelBuf<uint8_t> out = cmp_bitmap(length);
  const uint64_t whole = length / 8;
  uint8_t all = 0xFF;
  for (uint64_t j = 0; j < whole; ++j) {
    const uint8_t x = static_cast<uint8_t>(a[j] & b[j]);
    out[j] = x;
    all &= x;
  }
  bool all_valid = all == 0xFF;
  if ((length & 7) != 0) {
    const uint8_t last = static_cast<uint8_t>(a[whole] & b[whole]);
    out[whole] = last;
    // The last partial byte counts as all valid only when it equals the tail mask exactly, so
    // stray bits past the rows make it not match.
    all_valid = all_valid && last == tail_mask(length);
  }
  // When every row is valid, the result carries no validity at all.
  if (all_valid) return nullptr;
  return out.release();
}

}  // namespace tolvek::ops
