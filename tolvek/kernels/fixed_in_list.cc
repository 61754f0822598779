// List membership of the fixed-width rows.
#include "tolvek/kernels/fixed_in_list.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "tolvek/core/ops_table.h"
#include "tolvek/core/row_hash.h"
#include "tolvek/kernels/compare_fill.h"
#include "tolvek/kernels/compare_results.h"
#include "tolvek/kernels/compare_simd.h"
#include "tolvek/kernels/set_probe.h"

namespace tolvek::ops {
namespace {

using Owned = KernelBuf<uint8_t>;

// Keys are hashed 1,024 at a time with one mixer call, from two stack arrays.
constexpr uint32_t kBatch = 1024;

template <class T>
inline uint64_t row_key(T x) {
  if constexpr (std::is_same_v<T, float>) {
    uint32_t bits;
    std::memcpy(&bits, &x, 4);
    return bits;
  } else if constexpr (std::is_same_v<T, double>) {
    uint64_t bits;
    std::memcpy(&bits, &x, 8);
    return bits;
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<uint64_t>(static_cast<int64_t>(x));
  } else {
    return static_cast<uint64_t>(x);
  }
}

// `shortcuts`: the constant and dictionary paths (the integer rows); the
// float rows probe every valid row.
template <class T, bool kShortcuts>
VecResult fixed_in_list(const TolvekVector& v, const KestrumSet& set) {
  const T* data = static_cast<const T*>(v.data);
  const uint32_t n = v.length;
  uint64_t keys[kBatch];
  uint64_t hashes[kBatch];

  if constexpr (kShortcuts) {
    if (v.data_length == 1) {
      // Probed even for no rows or no valid row.
      const SetProbe probe(set);
      return cmp_constant_bool_result(probe.contains(mix_hash(row_key(data[0]))), v.validity, n);
    }
    if (v.data_length != 0 && v.data_length < n) {
      const FilteredProbe probe(set, v.data_length);
      Owned table = kernel_buf<uint8_t>(v.data_length);
      for (uint32_t start = 0; start < v.data_length; start += kBatch) {
        const uint32_t count = std::min(kBatch, v.data_length - start);
        for (uint32_t j = 0; j < count; ++j) keys[j] = row_key(data[start + j]);
        simd_hash_i64(keys, hashes, count);
        for (uint32_t j = 0; j < count; ++j) table[start + j] = probe.contains(hashes[j]) ? 1 : 0;
      }
      return cmp_dict_bool_result(table.get(), v);
    }
  }

  Owned bits = cmp_bitmap(n);
  Owned validity = cmp_validity_copy(v.validity, n);
  const uint8_t* q = validity.get();
  // Only valid rows are probed: without one, the set is never looked at.
  if (!cmpfill::any_valid_row(q, n)) return cmp_bool_result(std::move(bits), std::move(validity), n);
  const uint32_t* sel = v.selection;
  if constexpr (sizeof(T) == 1) {
    const SetProbe probe(set);
    // 256 possible values: the values that valid rows hold are found a stretch
    // of rows at a time, and each is probed once (a probe's answer, or its
    // failure, is the same whichever row asks); then every row is answered
    // from the 256-bit table, whole blocks in the vectorised steps where row i
    // is element i.
    const bool direct = cmpfill::reads_shared_identity(v);
    auto value = [&](uint32_t i) { return static_cast<uint8_t>(direct ? data[i] : data[sel[i]]); };
    uint8_t member[32] = {};
    bool probed[256] = {};
    uint32_t unprobed = 256;
    constexpr uint32_t kStretch = 4096;
    for (uint32_t start = 0; start < n && unprobed > 0; start += kStretch) {
      const uint32_t end = std::min(n, start + kStretch);
      uint8_t seen[256] = {};
      if (q == nullptr) {
        for (uint32_t i = start; i < end; ++i) seen[value(i)] = 1;
      } else {
        for (uint32_t i = start; i < end; ++i) seen[value(i)] |= static_cast<uint8_t>((q[i >> 3] >> (i & 7)) & 1u);
      }
      for (uint32_t x = 0; x < 256; ++x) {
        if (seen[x] == 0 || probed[x]) continue;
        probed[x] = true;
        --unprobed;
        if (probe.contains(mix_hash(row_key(static_cast<T>(x))))) member[x >> 3] |= static_cast<uint8_t>(1u << (x & 7));
      }
    }
    auto is_member = [&](uint32_t i) { return ((member[value(i) >> 3] >> (value(i) & 7)) & 1u) != 0; };
    if (direct) {
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data);
      cmpfill::fill_blocks_then_rows(
          bits.get(), q, n, [&](size_t blocks) { return simd_byte_set(bytes, blocks, member, q, bits.get()); },
          is_member);
    } else {
      cmpfill::fill_rows(bits.get(), q, 0, n, is_member);
    }
    return cmp_bool_result(std::move(bits), std::move(validity), n);
  }
  const FilteredProbe probe(set, n);
  for (uint32_t start = 0; start < n; start += kBatch) {
    const uint32_t count = std::min(kBatch, n - start);
    for (uint32_t j = 0; j < count; ++j) keys[j] = row_key(data[sel[start + j]]);
    simd_hash_i64(keys, hashes, count);
    for (uint32_t j = 0; j < count; ++j) {
      const uint32_t i = start + j;
      if (q != nullptr && !bit_at(q, i)) continue;
      if (probe.contains(hashes[j])) set_bit(bits.get(), i);
    }
  }
  return cmp_bool_result(std::move(bits), std::move(validity), n);
}

}  // namespace

VecResult i8_in_list(const TolvekVector& v, const KestrumSet& s) { return fixed_in_list<int8_t, true>(v, s); }
VecResult i16_in_list(const TolvekVector& v, const KestrumSet& s) { return fixed_in_list<int16_t, true>(v, s); }
VecResult i32_in_list(const TolvekVector& v, const KestrumSet& s) { return fixed_in_list<int32_t, true>(v, s); }
VecResult u8_in_list(const TolvekVector& v, const KestrumSet& s) { return fixed_in_list<uint8_t, true>(v, s); }
VecResult u16_in_list(const TolvekVector& v, const KestrumSet& s) { return fixed_in_list<uint16_t, true>(v, s); }
VecResult u32_in_list(const TolvekVector& v, const KestrumSet& s) { return fixed_in_list<uint32_t, true>(v, s); }
VecResult u64_in_list(const TolvekVector& v, const KestrumSet& s) { return fixed_in_list<uint64_t, true>(v, s); }
VecResult f32_in_list(const TolvekVector& v, const KestrumSet& s) { return fixed_in_list<float, false>(v, s); }
VecResult f64_in_list(const TolvekVector& v, const KestrumSet& s) { return fixed_in_list<double, false>(v, s); }

void register_fixed_in_list_kernels(OpsTable& t) {
  t.rows[INT8].in_list = i8_in_list;
  t.rows[INT16].in_list = i16_in_list;
  t.rows[INT32].in_list = i32_in_list;
  t.rows[FLOAT32].in_list = f32_in_list;
  t.rows[FLOAT64].in_list = f64_in_list;
  t.rows[UINT8].in_list = u8_in_list;
  t.rows[UINT16].in_list = u16_in_list;
  t.rows[UINT32].in_list = u32_in_list;
  t.rows[UINT64].in_list = u64_in_list;
}

}  // namespace tolvek::ops
