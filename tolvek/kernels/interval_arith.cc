// The interval row's arithmetic: lane-wise addition, subtraction and negation
// in wrapping 64-bit arithmetic, never carried from one lane into the other.
#include <cstring>
#include <stdexcept>

#include "tolvek/kernels/fixed_take_impl.h"
#include "tolvek/kernels/interval_layout.h"
#include "tolvek/kernels/kernel_results.h"

namespace tolvek::ops {
namespace {
using fixed_layout::Bytes16;

struct AddLanes {
  static Bytes16 apply(Bytes16 x, Bytes16 y) { return Bytes16{x.lo + y.lo, x.hi + y.hi}; }
};
struct SubLanes {
  static Bytes16 apply(Bytes16 x, Bytes16 y) { return Bytes16{x.lo - y.lo, x.hi - y.hi}; }
};

template <class Op>
VecResult lanewise(const TolvekVector& a, const TolvekVector& b, const char* mismatch) {
  if (a.length != b.length) throw std::invalid_argument(mismatch);
  const uint32_t n = a.length;
  const Bytes16* x = static_cast<const Bytes16*>(a.data);
  const Bytes16* y = static_cast<const Bytes16*>(b.data);
  KernelBuf<Bytes16> values = kernel_buf<Bytes16>(std::max<uint64_t>(n, 1));
  Bytes16* out = values.get();
  if (n == 0) out[0] = Bytes16{0, 0};
  KernelBuf<uint8_t> validity;
  if (n > 0 && (a.validity != nullptr || b.validity != nullptr)) validity = kernel_buf_zeroed<uint8_t>(bitmap_bytes(n));
  if (!validity) {
    for (uint32_t i = 0; i < n; ++i) out[i] = Op::apply(x[a.selection[i]], y[b.selection[i]]);
  } else {
    uint8_t* bits = validity.get();
    for (uint32_t i = 0; i < n; ++i) {
      if (tolvek_row_valid(a.validity, i) && tolvek_row_valid(b.validity, i)) {
        out[i] = Op::apply(x[a.selection[i]], y[b.selection[i]]);
        set_bit(bits, i);
      } else {
        out[i] = Bytes16{0, 0};
      }
    }
  }
  return dense_result(values.release(), validity.release(), n, INTERVAL);
}
}  // namespace

VecResult interval_add(const TolvekVector& a, const TolvekVector& b) {
  return lanewise<AddLanes>(a, b, "interval_add: length mismatch");
}

VecResult interval_sub(const TolvekVector& a, const TolvekVector& b) {
  return lanewise<SubLanes>(a, b, "interval_sub: length mismatch");
}

VecResult interval_neg(const TolvekVector& v) {
  const uint32_t n = v.length;
  const Bytes16* x = static_cast<const Bytes16*>(v.data);
  KernelBuf<Bytes16> values = kernel_buf<Bytes16>(std::max<uint64_t>(n, 1));
  Bytes16* out = values.get();
  if (n == 0) out[0] = Bytes16{0, 0};
  for (uint32_t i = 0; i < n; ++i) {
    if (tolvek_row_valid(v.validity, i)) {
      const Bytes16 e = x[v.selection[i]];
      out[i] = Bytes16{0 - e.lo, 0 - e.hi};
    } else {
      out[i] = Bytes16{0, 0};
    }
  }
  KernelBuf<uint8_t> validity;
  if (n > 0 && v.validity != nullptr) {
    validity = kernel_buf<uint8_t>(bitmap_bytes(n));
    std::memcpy(validity.get(), v.validity, bitmap_bytes(n));
  }
  return dense_result(values.release(), validity.release(), n, INTERVAL);
}

}  // namespace tolvek::ops
