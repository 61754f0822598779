// The boolean row's scalar comparison: every row through its selection, one
// at a time, false ordered before true. Unlike the comparison results built
// from a copied validity, a validity in which every row is valid comes back
// as null.
#include <stdexcept>

#include "tolvek/kernels/compare_results.h"
#include "tolvek/kernels/int64_kernels.h"
#include "tolvek/kernels/kernel_results.h"

namespace tolvek::ops {
namespace {

template <class Outcome>
VecResult compare_rows(const TolvekVector& v, Outcome outcome) {
  const uint32_t n = v.length;
  const uint8_t* data = static_cast<const uint8_t*>(v.data);
  const uint32_t* sel = v.selection;
  KernelBuf<uint8_t> bits = cmp_bitmap(n);
  if (v.validity == nullptr) {
    for (uint32_t i = 0; i < n; ++i) {
      if (outcome(bit_at(data, sel[i]))) set_bit(bits.get(), i);
    }
    return cmp_bool_result(std::move(bits), nullptr, n);
  }
  KernelBuf<uint8_t> valid = cmp_bitmap(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (!bit_at(v.validity, i)) continue;
    set_bit(valid.get(), i);
    if (outcome(bit_at(data, sel[i]))) set_bit(bits.get(), i);
  }
  if (bitmap_all_rows_set(valid.get(), n)) valid.reset();
  return cmp_bool_result(std::move(bits), std::move(valid), n);
}

}  // namespace

VecResult bool_compare_scalar(const TolvekVector& v, int64_t scalar, int op) {
  if (static_cast<uint64_t>(scalar) >= 2) {
    throw std::invalid_argument(
        "bool_compare_scalar: BOOL column requires a boolean literal (scalar must be 0 or 1)");
  }
  const bool s = scalar == 1;
  switch (static_cast<uint32_t>(op)) {
    case 0: return compare_rows(v, [s](bool b) { return b == s; });
    case 1: return compare_rows(v, [s](bool b) { return b != s; });
    case 2: return compare_rows(v, [s](bool b) { return b && !s; });
    case 3: return compare_rows(v, [s](bool b) { return b || !s; });
    case 4: return compare_rows(v, [s](bool b) { return !b && s; });
    default: return compare_rows(v, [s](bool b) { return !b || s; });
  }
}

}  // namespace tolvek::ops
