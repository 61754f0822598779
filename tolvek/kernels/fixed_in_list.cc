// List membership of the fixed-width rows.
#include "tolvek/kernels/fixed_in_list.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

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

// The 8- and 16-bit rows hold one of at most 65,536 values. Where rows are
// many beside the values, the values that valid rows hold are found a stretch
// of rows at a time and each is probed once (a probe's answer, or its
// failure, is the same whichever row asks), and every row is then answered
// from a table of one bit per value: byte rows read row i as element i in
// nibble shuffles, whole blocks at once.
template <class T>
inline constexpr uint32_t kSmallDomainRows = sizeof(T) == 1 ? 0 : 16u << 16;

// Kept out of line: inlined, it crowds the registers of the row loop below.
template <class T>
__attribute__((noinline)) VecResult small_domain_in_list(const TolvekVector& v, const KestrumSet& set, Owned bits,
                                                         Owned validity) {
  using U = std::make_unsigned_t<T>;
  constexpr uint32_t kValues = uint32_t{1} << (8 * sizeof(T));
  constexpr uint32_t kStretch = sizeof(T) == 1 ? 4096 : 65536;
  const uint32_t n = v.length;
  const T* data = static_cast<const T*>(v.data);
  const uint32_t* sel = v.selection;
  const uint8_t* q = validity.get();
  const bool direct = cmpfill::reads_shared_identity(v);
  auto value = [&](uint32_t i) -> uint32_t { return static_cast<U>(direct ? data[i] : data[sel[i]]); };
  std::vector<uint64_t> seen(kValues / 64), probed(kValues / 64), member(kValues / 64);
  const FilteredProbe probe(set, std::min(n, kValues));
  uint32_t unprobed = kValues;
  auto mark = [&](uint32_t x) { seen[x >> 6] |= uint64_t{1} << (x & 63); };
  // The 256 byte values: a stretch's values as bytes first, since setting
  // bits in the four words would chain every row to the one before it.
  uint8_t seen_bytes[sizeof(T) == 1 ? 257 : 1];
  for (uint32_t start = 0; start < n && unprobed > 0; start += kStretch) {
    const uint32_t end = start + std::min(kStretch, n - start);
    auto valid = [&](uint32_t i) { return q == nullptr || ((q[i >> 3] >> (i & 7)) & 1u) != 0; };
    if constexpr (sizeof(T) == 1) {
      std::memset(seen_bytes, 0, sizeof seen_bytes);
      for (uint32_t i = start; i < end; ++i) seen_bytes[valid(i) ? value(i) : 256] = 1;  // 256: the null rows
      for (uint32_t x = 0; x < 256; ++x) {
        if (seen_bytes[x] != 0) mark(x);
      }
    } else {
      for (uint32_t i = start; i < end; ++i) {
        if (valid(i)) mark(value(i));
      }
    }
    for (uint32_t w = 0; w < kValues / 64; ++w) {
      uint64_t fresh = seen[w] & ~probed[w];
      probed[w] |= fresh;
      for (; fresh != 0; fresh &= fresh - 1) {
        const uint32_t b = static_cast<uint32_t>(std::countr_zero(fresh));
        --unprobed;
        const T x = static_cast<T>(static_cast<U>(w * 64 + b));
        if (probe.contains(mix_hash(row_key(x)))) member[w] |= uint64_t{1} << b;
      }
    }
  }
  auto is_member = [&](uint32_t i) { return ((member[value(i) >> 6] >> (value(i) & 63)) & 1u) != 0; };
  if constexpr (sizeof(T) == 1) {
    if (direct) {
      uint8_t table[32];
      for (uint32_t k = 0; k < 32; ++k) table[k] = static_cast<uint8_t>(member[k / 8] >> (8 * (k % 8)));
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data);
      cmpfill::fill_blocks_then_rows(
          bits.get(), q, n, [&](size_t blocks) { return simd_byte_set(bytes, blocks, table, q, bits.get()); },
          is_member);
      return cmp_bool_result(std::move(bits), std::move(validity), n);
    }
  }
  cmpfill::fill_rows(bits.get(), q, 0, n, is_member);
  return cmp_bool_result(std::move(bits), std::move(validity), n);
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
  if constexpr (sizeof(T) <= 2) {
    if (n >= kSmallDomainRows<T>) return small_domain_in_list<T>(v, set, std::move(bits), std::move(validity));
  }
  const FilteredProbe probe(set, n);
  probe.with_test([&](auto holds) {
    for (uint32_t start = 0; start < n; start += kBatch) {
      const uint32_t count = std::min(kBatch, n - start);
      for (uint32_t j = 0; j < count; ++j) keys[j] = row_key(data[sel[start + j]]);
      simd_hash_i64(keys, hashes, count);
      for (uint32_t j = 0; j < count; ++j) {
        const uint32_t i = start + j;
        if (q != nullptr && !bit_at(q, i)) continue;
        if (holds(hashes[j])) set_bit(bits.get(), i);
      }
    }
  });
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
