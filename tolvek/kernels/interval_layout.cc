// The interval row's layout kernels: the fixed-width templates at 16 bytes,
// with the interval row's own rules for take and materialisation.
#include "tolvek/kernels/interval_layout.h"

#include <cstring>

#include "tolvek/core/sentinels.h"
#include "tolvek/kernels/fixed_take_impl.h"

namespace tolvek::ops {
namespace {
using fixed_layout::Bytes16;
// One set of layout flags shared by take, slice and materialize, so all three build INTERVAL
// results under the same rules.
constexpr fixed_layout::Layout kInterval{INTERVAL, /*dictionary_take=*/false, /*take_drops_all_valid=*/false,
                                         /*empty_keeps_validity=*/false};
}  // namespace

VecResult interval_take(const TolvekVector& v, const int32_t* indices, uint32_t n) {
  return fixed_layout::take<Bytes16, kInterval>(v, indices, n);
}

VecResult interval_slice(const TolvekVector& v, uint32_t offset, uint32_t count) {
  return fixed_layout::slice<Bytes16, kInterval>(v, offset, count);
}

VecResult interval_materialize(const TolvekVector& v) { return fixed_layout::materialize<Bytes16, kInterval>(v); }

// Two passes: the first counts the valid rows, so the buffer holds exactly m values; the second
// copies each valid row's 16 bytes through the selection, in row order. For example, 5 rows with
// rows 1 and 3 null give m = 3, holding rows 0, 2 and 4.
VecResult interval_dictionary_encode(const TolvekVector& v) {
  const uint32_t n = v.length;
  const Bytes16* data = static_cast<const Bytes16*>(v.data);
  const uint32_t* sel = v.selection;
  uint32_t m = n;
  if (v.validity != nullptr) {
    m = 0;
    for (uint32_t i = 0; i < n; ++i) m += fixed_layout::valid_row(v.validity, i) ? 1u : 0u;
  }
  // At least one element is allocated, so an empty or all-null input still gets a buffer; that
  // lone element is then zeroed.
  KernelBuf<Bytes16> values = kernel_buf<Bytes16>(std::max<uint64_t>(m, 1));
  Bytes16* out = values.get();
  if (m == 0) out[0] = Bytes16{0, 0};
  if (v.validity == nullptr) {
    for (uint32_t i = 0; i < n; ++i) out[i] = data[sel[i]];
  } else {
    uint32_t k = 0;
    for (uint32_t i = 0; i < n; ++i)
      if (fixed_layout::valid_row(v.validity, i)) out[k++] = data[sel[i]];
  }
  VecResult r = dense_result(values.release(), nullptr, m, INTERVAL);
  // An empty input gets flags 0; any other result keeps the identity and permutation flags set by
  // dense_result.
  if (n == 0) r.flags = 0;
  return r;
}

}  // namespace tolvek::ops
