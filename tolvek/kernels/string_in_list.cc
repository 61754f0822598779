// String list membership and ordinal keys.
//
// Membership looks up each row's row hash (the string key mixed as the row
// hash mixes it) in the caller's set: a set built from the row hashes of the
// wanted strings finds them. It decides by the 64-bit hash alone, so a string
// whose hash equals a member's is reported as a member.
#include <algorithm>
#include <climits>

#include "tolvek/core/row_hash.h"
#include "tolvek/kernels/compare_results.h"
#include "tolvek/kernels/set_probe.h"
#include "tolvek/kernels/string_kernels.h"
#include "tolvek/kernels/string_support.h"

namespace tolvek::ops {
namespace {
constexpr uint32_t kBatch = 1024;

inline bool row_valid(const uint8_t* validity, uint64_t row) {
  return validity == nullptr || ((validity[row >> 3] >> (row & 7)) & 1) != 0;
}

bool any_valid(const uint8_t* validity, uint32_t n) {
  if (n == 0) return false;
  if (validity == nullptr) return true;
  const uint32_t full = n / 8;
  for (uint32_t k = 0; k < full; ++k) {
    if (validity[k] != 0) return true;
  }
  return (n & 7) != 0 && (validity[full] & tail_mask(n)) != 0;
}
}  // namespace

VecResult str_in_list(const TolvekVector& v, const KestrumSet& set) {
  strings::require_payloads(v, "str_in_list");
  const TolvekStringBuffer* b = strings::block_of(v);
  const TolvekStringSlot* slots = b->slots;
  const uint8_t* arena = b->arena;
  const uint32_t d = v.data_length, n = v.length;

  if (d == 1) {
    const SetProbe probe(set);
    const bool member = probe.contains(mix_hash(string_key(slots[0], arena)));
    return cmp_constant_bool_result(member, v.validity, n);
  }

  uint64_t keys[kBatch];
  if (d > 0 && d < n) {
    const SetProbe probe(set);
    KernelBuf<uint8_t> table = kernel_buf<uint8_t>(d);
    for (uint64_t base = 0; base < d; base += kBatch) {
      const uint32_t m = static_cast<uint32_t>(std::min<uint64_t>(kBatch, d - base));
      for (uint32_t k = 0; k < m; ++k) keys[k] = string_key(slots[base + k], arena);
      simd_hash_i64(keys, keys, m);
      for (uint32_t k = 0; k < m; ++k) table.get()[base + k] = probe.contains(keys[k]) ? 1 : 0;
    }
    return cmp_dict_bool_result(table.get(), v);
  }

  KernelBuf<uint8_t> bits = cmp_bitmap(n);
  KernelBuf<uint8_t> validity = cmp_validity_copy(v.validity, n);
  if (!any_valid(v.validity, n)) return cmp_bool_result(std::move(bits), std::move(validity), n);
  // Checked only now: rows that are all null, or none at all, never probe.
  const SetProbe probe(set);
  const uint32_t* sel = v.selection;
  uint8_t* out = bits.get();
  for (uint64_t base = 0; base < n; base += kBatch) {
    const uint32_t m = static_cast<uint32_t>(std::min<uint64_t>(kBatch, n - base));
    for (uint32_t k = 0; k < m; ++k) keys[k] = string_key(slots[sel[base + k]], arena);
    simd_hash_i64(keys, keys, m);
    for (uint32_t k = 0; k < m; ++k) {
      const uint64_t row = base + k;
      if (row_valid(v.validity, row) && probe.contains(keys[k])) {
        out[row >> 3] |= static_cast<uint8_t>(1u << (row & 7));
      }
    }
  }
  return cmp_bool_result(std::move(bits), std::move(validity), n);
}

void ordinalize_string(const TolvekVector& v, int64_t* out, uint32_t n) {
  strings::require_payloads(v, "ordinalize_string");
  const TolvekStringBuffer* b = strings::block_of(v);
  const TolvekStringSlot* slots = b->slots;
  const uint8_t* arena = b->arena;
  const uint32_t* sel = v.selection;
  for (uint32_t i = 0; i < n; ++i) {
    if (!row_valid(v.validity, i)) {
      out[i] = INT64_MIN;
      continue;
    }
    const TolvekStringSlot& s = slots[sel[i]];
    uint8_t first[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(first, strings::bytes_of(s, arena), std::min<uint32_t>(s.length, 8));
    uint64_t be;
    std::memcpy(&be, first, 8);
    out[i] = static_cast<int64_t>(__builtin_bswap64(be) >> 1);
  }
}

}  // namespace tolvek::ops
