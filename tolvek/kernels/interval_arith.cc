// The interval row's arithmetic: lane-wise addition, subtraction and negation
// in wrapping 64-bit arithmetic, never carried from one lane into the other.
// Rows are read through the selection; where both selections are the shared
// identity buffer the values are read in place, and the pairs of lanes are
// then one array of int64 lanes taken two at a time.
#include <cstring>
#include <stdexcept>

#include "tolvek/core/sentinels.h"
#include "tolvek/kernels/fixed_take_impl.h"
#include "tolvek/kernels/interval_layout.h"
#include "tolvek/kernels/kernel_results.h"
#include "tolvek/kernels/narrow_loops.h"
#include "tolvek/kernels/simd_dispatch.h"

namespace tolvek::ops {
namespace {
using fixed_layout::Bytes16;

struct AddLanes {
  static uint64_t lane(uint64_t x, uint64_t y) { return x + y; }
  static Bytes16 apply(Bytes16 x, Bytes16 y) { return Bytes16{x.lo + y.lo, x.hi + y.hi}; }
};
struct SubLanes {
  static uint64_t lane(uint64_t x, uint64_t y) { return x - y; }
  static Bytes16 apply(Bytes16 x, Bytes16 y) { return Bytes16{x.lo - y.lo, x.hi - y.hi}; }
};
// Negation as a lane operation of one operand (handed in twice).
struct NegLanes {
  static uint64_t lane(uint64_t, uint64_t y) { return 0 - y; }
};

// out[k] = x[k] OP y[k] over `lanes` 64-bit lanes. Each block of 16 lanes is
// loaded whole before any of it is stored: a fresh result often sits at the
// same offset within its page as its input, and a load issued right behind a
// store to the same page offset waits for that store.
template <class Op>
NARROW_HOT __attribute__((always_inline)) inline void lanes_body(const uint64_t* x, const uint64_t* y, uint64_t* out,
                                                                  uint64_t lanes) {
  constexpr uint64_t kBlock = 16;
  uint64_t k = 0;
  for (; k + kBlock <= lanes; k += kBlock) {
    uint64_t t[kBlock];
    for (uint64_t j = 0; j < kBlock; ++j) t[j] = Op::lane(x[k + j], y[k + j]);
    for (uint64_t j = 0; j < kBlock; ++j) out[k + j] = t[j];
  }
  for (; k < lanes; ++k) out[k] = Op::lane(x[k], y[k]);
}
template <class Op>
NARROW_HOT void lanes_portable(const uint64_t* x, const uint64_t* y, uint64_t* out, uint64_t lanes) {
  lanes_body<Op>(x, y, out, lanes);
}
#if NARROW_HAS_AVX2
template <class Op>
NARROW_HOT_AVX2 void lanes_avx2(const uint64_t* x, const uint64_t* y, uint64_t* out, uint64_t lanes) {
  lanes_body<Op>(x, y, out, lanes);
}
#endif
template <class Op>
void dense_lanes(const Bytes16* x, const Bytes16* y, Bytes16* out, uint32_t n) {
  const uint64_t* xl = reinterpret_cast<const uint64_t*>(x);
  const uint64_t* yl = reinterpret_cast<const uint64_t*>(y);
  uint64_t* ol = reinterpret_cast<uint64_t*>(out);
#if NARROW_HAS_AVX2
  if (kernels_use_avx2()) return lanes_avx2<Op>(xl, yl, ol, uint64_t{2} * n);
#endif
  lanes_portable<Op>(xl, yl, ol, uint64_t{2} * n);
}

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
    if (is_shared_identity_sel(a.selection) && is_shared_identity_sel(b.selection)) {
      dense_lanes<Op>(x, y, out, n);
    } else {
      for (uint32_t i = 0; i < n; ++i) out[i] = Op::apply(x[a.selection[i]], y[b.selection[i]]);
    }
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
  if (v.validity == nullptr && is_shared_identity_sel(v.selection)) {
    dense_lanes<NegLanes>(x, x, out, n);
  } else {
    for (uint32_t i = 0; i < n; ++i) {
      if (tolvek_row_valid(v.validity, i)) {
        const Bytes16 e = x[v.selection[i]];
        out[i] = Bytes16{0 - e.lo, 0 - e.hi};
      } else {
        out[i] = Bytes16{0, 0};
      }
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
