// int64 list membership: each valid row's row hash looked up in the engine's
// hash set of the list's row hashes. Hashes are computed in batches of 1024 on
// the stack; a constant is probed once, a dictionary-like column once per
// physical value.
#include <algorithm>

#include "tolvek/core/row_hash.h"
#include "tolvek/kernels/compare_results.h"
#include "tolvek/kernels/int64_kernels.h"
#include "tolvek/kernels/kernel_results.h"
#include "tolvek/kernels/set_probe.h"

namespace tolvek::ops {
namespace {
constexpr uint32_t kBatch = 1024;
}  // namespace

VecResult i64_in_list(const TolvekVector& v, const sylvarn::kestrum::KestrumSet& set) {
  // A broken set is refused before anything is read or allocated.
  const uint32_t n = v.length;
  const uint32_t dl = v.data_length;
  const FilteredProbe probe(set, dl == 1 ? 1 : (dl > 0 && dl < n) ? dl : n);
  const int64_t* d = static_cast<const int64_t*>(v.data);
  uint64_t keys[kBatch];
  uint64_t hashes[kBatch];

  if (dl == 1) {
    keys[0] = static_cast<uint64_t>(d[0]);
    simd_hash_i64(keys, hashes, 1);
    return cmp_constant_bool_result(probe.contains(hashes[0]), v.validity, n);
  }
  if (dl > 0 && dl < n) {
    KernelBuf<uint8_t> outcomes = kernel_buf<uint8_t>(dl);
    for (uint32_t k0 = 0; k0 < dl; k0 += kBatch) {
      const uint32_t m = std::min(kBatch, dl - k0);
      for (uint32_t k = 0; k < m; ++k) keys[k] = static_cast<uint64_t>(d[k0 + k]);
      simd_hash_i64(keys, hashes, m);
      for (uint32_t k = 0; k < m; ++k) outcomes[k0 + k] = static_cast<uint8_t>(probe.contains(hashes[k]));
    }
    return cmp_dict_bool_result(outcomes.get(), v);
  }
  KernelBuf<uint8_t> bits = cmp_bitmap(n);
  KernelBuf<uint8_t> valid = cmp_validity_copy(v.validity, n);
  const uint32_t* sel = v.selection;
  probe.with_test([&](auto holds) {
    for (uint32_t i0 = 0; i0 < n; i0 += kBatch) {
      const uint32_t m = std::min(kBatch, n - i0);
      for (uint32_t k = 0; k < m; ++k) keys[k] = static_cast<uint64_t>(d[sel[i0 + k]]);
      simd_hash_i64(keys, hashes, m);
      for (uint32_t k = 0; k < m; ++k) {
        const uint32_t i = i0 + k;
        if (valid && !bit_at(valid.get(), i)) continue;
        if (holds(hashes[k])) set_bit(bits.get(), i);
      }
    }
  });
  return cmp_bool_result(std::move(bits), std::move(valid), n);
}

}  // namespace tolvek::ops
