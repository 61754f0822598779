// The range predicate of the UINT64 row: the bounds' 64 bits read as unsigned
// numbers, every row through its selection, null rows skipped unread.
#include <cstdint>

#include "tolvek/kernels/compare_fill.h"
#include "tolvek/kernels/compare_results.h"
#include "tolvek/kernels/compare_simd.h"
#include "tolvek/kernels/int_range.h"

namespace tolvek::ops {

VecResult u64_between(const TolvekVector& v, int64_t lo_bits, int64_t hi_bits, bool lo_inclusive,
                      bool hi_inclusive) {
  const uint64_t lo = static_cast<uint64_t>(lo_bits);
  const uint64_t hi = static_cast<uint64_t>(hi_bits);
  const uint32_t n = v.length;
  KernelBuf<uint8_t> bits = cmp_bitmap(n);
  KernelBuf<uint8_t> validity = cmp_validity_copy(v.validity, n);
  const uint64_t* data = static_cast<const uint64_t*>(v.data);
  const uint32_t* sel = v.selection;
  const uint8_t* q = validity.get();
  uint8_t* out = bits.get();
  // Both sides inclusive: x > lo is x >= lo + 1, x < hi is x <= hi - 1, and
  // a side with no such bound admits nothing.
  uint64_t first = lo, last = hi;
  bool none = false;
  if (!lo_inclusive) {
    none |= lo == UINT64_MAX;
    ++first;
  }
  if (!hi_inclusive) {
    none |= hi == 0;
    --last;
  }
  if (!none) {
    auto in_range = [first, last](uint64_t x) {
      return (static_cast<unsigned>(x >= first) & static_cast<unsigned>(x <= last)) != 0;
    };
    if (cmpfill::reads_every_row_directly(v, q)) {
      // Through the shared identity selection row i is element i, and each
      // one may be read: whole blocks in the vectorised steps, null rows
      // masked by the validity rather than skipped.
      uint32_t from_byte = 0;
      const size_t blocks = n / 64;
      if (blocks > 0 && simd_int_range(data, blocks, first, last, q, out)) {
        from_byte = static_cast<uint32_t>(blocks * 8);
      }
      cmpfill::fill_rows(out, q, from_byte, n, [&](uint32_t i) { return in_range(data[i]); });
    } else if (q == nullptr) {
      cmpfill::fill_rows(out, nullptr, 0, n, [&](uint32_t i) { return in_range(data[sel[i]]); });
    } else {
      for (uint32_t i = 0; i < n; ++i) {
        if (!bit_at(q, i)) continue;  // a null row's value is not read
        if (in_range(data[sel[i]])) set_bit(out, i);
      }
    }
  }
  return cmp_bool_result(std::move(bits), std::move(validity), n);
}

}  // namespace tolvek::ops
