// Test helpers for every layer: build columns and batches from C++ values with
// buffers owned the way real columns own them (tolvek_malloc + TolvekFree in a
// VectorOwner), and read any column back into per-row values for comparison.
//
//   auto c = builders::dense<int32_t>(INT32, {1, 2, 3}, {true, false, true});
//   auto s = builders::strings(VARCHAR, {"a", std::nullopt, "a string of 13+ bytes"});
//   auto m = builders::morsel({{"c", c}, {"s", s}});
//   EXPECT_EQ(builders::read_values<int32_t>(c.view)[1], std::nullopt);
#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tolvek/core/column.h"
#include "tolvek/core/logical_type.h"
#include "tolvek/core/sentinels.h"
#include "tolvek/core/string_layout.h"
#include "tolvek/core/types.h"
#include "tolvek/core/vec_result.h"
#include "tolvek/core/vector_alloc.h"

namespace builders {

// 16-byte values (two's complement little-endian / two lanes / raw bytes).
struct Int128Value {
  uint64_t lo = 0;
  uint64_t hi = 0;
  bool operator==(const Int128Value&) const = default;
};
struct IntervalValue {
  int64_t months = 0;
  int64_t micros = 0;
  bool operator==(const IntervalValue&) const = default;
};
using UuidValue = std::array<uint8_t, 16>;

inline Int128Value int128_from(int64_t v) {
  return Int128Value{static_cast<uint64_t>(v), v < 0 ? UINT64_MAX : 0};
}

// ---------------------------------------------------------------- buffers

// A block from tolvek_malloc (at least 8 bytes, zero-filled), owned.
inline TolvekBuffer alloc_buffer(uint64_t bytes) {
  const uint64_t n = bytes < 8 ? 8 : bytes;
  void* p = tolvek_malloc(n);
  if (p == nullptr) throw std::bad_alloc();
  std::memset(p, 0, n);
  return tolvek_adopt(p);
}

// A validity bitmap for `valid` (1 = valid), padded with zero bytes to a
// multiple of 8; null when `valid` is empty (no bitmap: every row valid).
inline TolvekBuffer make_validity(const std::vector<bool>& valid) {
  if (valid.empty()) return nullptr;
  TolvekBuffer b = alloc_buffer((valid.size() + 63) / 64 * 8);
  for (size_t i = 0; i < valid.size(); ++i) {
    if (valid[i]) b[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return b;
}

template <class T>
inline std::vector<bool> validity_of(const std::vector<std::optional<T>>& values) {
  std::vector<bool> valid(values.size());
  bool any_null = false;
  for (size_t i = 0; i < values.size(); ++i) {
    valid[i] = values[i].has_value();
    any_null |= !valid[i];
  }
  if (!any_null) valid.clear();
  return valid;
}

// A shared owner and a column over it. The view is the owner's view.
inline CxxColumn column_from(VectorOwner&& owner) {
  auto shared = std::make_shared<VectorOwner>(std::move(owner));
  CxxColumn c;
  c.view = shared->view;
  c.owner = std::move(shared);
  return c;
}

// Fills the shape fields of a view: dense when codes is empty, else the given
// codes as an owned selection (a constant uses the shared zero selection).
inline void set_dense_shape(VectorOwner& o, uint32_t length) {
  o.view.selection = tolvek_identity_sel(length);
  o.view.data_length = length;
  o.view.length = length;
  o.view.flags = SEL_IDENTITY | SEL_PERMUTATION;
}

inline void set_codes_shape(VectorOwner& o, uint32_t data_length, const std::vector<uint32_t>& codes) {
  TolvekBuffer sel = alloc_buffer(codes.size() * 4);
  if (!codes.empty()) std::memcpy(sel.get(), codes.data(), codes.size() * 4);
  o.view.selection = reinterpret_cast<const uint32_t*>(sel.get());
  o.selection_buf = std::move(sel);
  o.view.data_length = data_length;
  o.view.length = static_cast<uint32_t>(codes.size());
  o.view.flags = 0;
}

inline void set_validity(VectorOwner& o, const std::vector<bool>& valid) {
  if (!valid.empty() && valid.size() != o.view.length) throw std::invalid_argument("validity size");
  o.validity_buf = make_validity(valid);
  o.view.validity = o.validity_buf.get();
}

// ---------------------------------------------------------------- fixed width

// Physical values `data` (trivially copyable T whose size is the item width).
template <class T>
inline VectorOwner owner_with_data(uint32_t type, const std::vector<T>& data, const LogicalType* logical) {
  VectorOwner o;
  o.data_buf = alloc_buffer(data.size() * sizeof(T));
  if (!data.empty()) std::memcpy(o.data_buf.get(), data.data(), data.size() * sizeof(T));
  o.view.data = o.data_buf.get();
  o.view.type = type;
  o.logical = logical;
  return o;
}

// Dense column: row i = values[i]; `valid` empty means no validity bitmap.
template <class T>
inline CxxColumn dense(uint32_t type, const std::vector<T>& values, const std::vector<bool>& valid = {},
                       const LogicalType* logical = nullptr) {
  VectorOwner o = owner_with_data(type, values, logical);
  set_dense_shape(o, static_cast<uint32_t>(values.size()));
  set_validity(o, valid);
  return column_from(std::move(o));
}

// Dense column from optionals (nullopt = null row, physical value T{}).
template <class T>
inline CxxColumn dense_nullable(uint32_t type, const std::vector<std::optional<T>>& values,
                                const LogicalType* logical = nullptr) {
  std::vector<T> data;
  for (const auto& v : values) data.push_back(v.value_or(T{}));
  return dense<T>(type, data, validity_of(values), logical);
}

// Constant column: `length` rows all reading `value` (data_length 1, zero selection).
template <class T>
inline CxxColumn constant(uint32_t type, const T& value, uint32_t length, const std::vector<bool>& valid = {},
                          const LogicalType* logical = nullptr) {
  VectorOwner o = owner_with_data(type, std::vector<T>{value}, logical);
  o.view.selection = tolvek_zero_sel(length);
  o.view.data_length = 1;
  o.view.length = length;
  o.view.flags = 0;
  set_validity(o, valid);
  return column_from(std::move(o));
}

// Dictionary column: row i = dict[codes[i]] through an owned selection.
template <class T>
inline CxxColumn dictionary(uint32_t type, const std::vector<T>& dict, const std::vector<uint32_t>& codes,
                            const std::vector<bool>& valid = {}, const LogicalType* logical = nullptr) {
  VectorOwner o = owner_with_data(type, dict, logical);
  set_codes_shape(o, static_cast<uint32_t>(dict.size()), codes);
  set_validity(o, valid);
  return column_from(std::move(o));
}

// FIXED_DIM_102 (or any fixed width given explicitly): raw bytes per row.
inline CxxColumn dense_raw(uint32_t type, uint64_t width, const std::vector<std::vector<uint8_t>>& rows,
                           const std::vector<bool>& valid = {}, const LogicalType* logical = nullptr) {
  std::vector<uint8_t> flat;
  for (const auto& r : rows) {
    if (r.size() != width) throw std::invalid_argument("dense_raw: row width");
    flat.insert(flat.end(), r.begin(), r.end());
  }
  VectorOwner o = owner_with_data(type, flat, logical);
  set_dense_shape(o, static_cast<uint32_t>(rows.size()));
  set_validity(o, valid);
  return column_from(std::move(o));
}

// ---------------------------------------------------------------- BOOL

inline TolvekBuffer make_bits(const std::vector<bool>& bits) {
  TolvekBuffer b = alloc_buffer((bits.size() + 63) / 64 * 8);
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) b[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return b;
}

inline CxxColumn bools(const std::vector<bool>& values, const std::vector<bool>& valid = {}) {
  VectorOwner o;
  o.data_buf = make_bits(values);
  o.view.data = o.data_buf.get();
  o.view.type = BOOL;
  set_dense_shape(o, static_cast<uint32_t>(values.size()));
  set_validity(o, valid);
  return column_from(std::move(o));
}

inline CxxColumn bools_dictionary(const std::vector<bool>& dict, const std::vector<uint32_t>& codes,
                                  const std::vector<bool>& valid = {}) {
  VectorOwner o;
  o.data_buf = make_bits(dict);
  o.view.data = o.data_buf.get();
  o.view.type = BOOL;
  set_codes_shape(o, static_cast<uint32_t>(dict.size()), codes);
  set_validity(o, valid);
  return column_from(std::move(o));
}

// ---------------------------------------------------------------- strings

// `values` as slots 0..n-1 of `h`; long strings are appended to its arena,
// which has room for them, in order.
inline void put_strings(TolvekStringBuffer* h, const std::vector<std::string>& values) {
  uint64_t at = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& s = values[i];
    TolvekStringSlot& slot = h->slots[i];
    std::memset(&slot, 0, sizeof slot);
    slot.length = static_cast<uint32_t>(s.size());
    if (s.size() <= kStringInlineMax) {
      if (!s.empty()) std::memcpy(slot.inline_bytes, s.data(), s.size());
    } else {
      slot.prefix = tolvek_string_prefix(reinterpret_cast<const uint8_t*>(s.data()), s.size());
      slot.lane2 = 0;
      slot.offset = static_cast<uint32_t>(at);
      std::memcpy(h->arena + at, s.data(), s.size());
      at += s.size();
    }
  }
}

// One string block (header, slots, arena in one tolvek_malloc block) holding
// `values` as slots 0..n-1; long strings are appended to the arena in order.
// `validity` is stored in the header (borrowed, may be null).
inline TolvekBuffer make_string_block(uint32_t type, const std::vector<std::string>& values,
                                      const uint8_t* validity = nullptr) {
  uint64_t arena_bytes = 0;
  for (const auto& s : values) {
    if (s.size() > kStringInlineMax) arena_bytes += s.size();
  }
  const uint64_t header = sizeof(TolvekStringBuffer);
  const uint64_t slot_bytes = values.size() * sizeof(TolvekStringSlot);
  TolvekBuffer block = alloc_buffer(header + slot_bytes + arena_bytes);
  auto* h = reinterpret_cast<TolvekStringBuffer*>(block.get());
  h->slots = reinterpret_cast<TolvekStringSlot*>(block.get() + header);
  h->arena = arena_bytes == 0 ? nullptr : block.get() + header + slot_bytes;
  h->slot_count = values.size();
  h->arena_used = arena_bytes;
  h->arena_capacity = arena_bytes;
  h->validity = const_cast<uint8_t*>(validity);
  h->reserved_flag = 0;
  h->payloads_elided = 0;
  h->type = type;
  put_strings(h, values);
  return block;
}

inline CxxColumn string_column_codes(uint32_t type, const std::vector<std::string>& dict,
                                     const std::vector<uint32_t>* codes, const std::vector<bool>& valid) {
  VectorOwner o;
  o.view.type = type;
  if (codes == nullptr) {
    set_dense_shape(o, static_cast<uint32_t>(dict.size()));
  } else {
    set_codes_shape(o, static_cast<uint32_t>(dict.size()), *codes);
  }
  set_validity(o, valid);
  o.data_buf = make_string_block(type, dict, o.validity_buf.get());
  o.view.data = o.data_buf.get();
  return column_from(std::move(o));
}

// Dense string column (VARCHAR, VARBINARY or an alias); nullopt = null row.
inline CxxColumn strings(uint32_t type, const std::vector<std::optional<std::string>>& values) {
  std::vector<std::string> data;
  for (const auto& v : values) data.push_back(v.value_or(std::string()));
  return string_column_codes(type, data, nullptr, validity_of(values));
}

inline CxxColumn strings_dictionary(uint32_t type, const std::vector<std::string>& dict,
                                    const std::vector<uint32_t>& codes, const std::vector<bool>& valid = {}) {
  return string_column_codes(type, dict, &codes, valid);
}

inline CxxColumn strings_constant(uint32_t type, const std::string& value, uint32_t length,
                                  const std::vector<bool>& valid = {}) {
  VectorOwner o;
  o.view.type = type;
  o.view.selection = tolvek_zero_sel(length);
  o.view.data_length = 1;
  o.view.length = length;
  set_validity(o, valid);
  o.data_buf = make_string_block(type, {value}, o.validity_buf.get());
  o.view.data = o.data_buf.get();
  return column_from(std::move(o));
}

// Turns every long slot of a string column into an elided one (offset
// 0xFFFFFFFF, no arena), as a lengths-only read produces it.
inline void elide_payloads(CxxColumn& c) {
  auto* h = reinterpret_cast<TolvekStringBuffer*>(const_cast<void*>(c.view.data));
  for (uint64_t i = 0; i < h->slot_count; ++i) {
    if (h->slots[i].length > kStringInlineMax) h->slots[i].offset = kStringElidedOffset;
  }
  h->arena = nullptr;
  h->arena_used = 0;
  h->arena_capacity = 0;
  h->payloads_elided = 1;
}

// Sets lane 2 (carried, never interpreted) of every long slot to `value`.
inline void set_long_lane2(CxxColumn& c, uint32_t value) {
  auto* h = reinterpret_cast<TolvekStringBuffer*>(const_cast<void*>(c.view.data));
  for (uint64_t i = 0; i < h->slot_count; ++i) {
    if (h->slots[i].length > kStringInlineMax) h->slots[i].lane2 = value;
  }
}

// ---------------------------------------------------------------- NULL_TYPE, ARRAY

// `length` rows, all null: data null, dense shape, and no bitmap unless
// `zero_bitmap` asks for an owned all-zero one.
inline CxxColumn null_column(uint32_t length, bool zero_bitmap = false) {
  VectorOwner o;
  o.view.type = NULL_TYPE;
  set_dense_shape(o, length);
  if (zero_bitmap) set_validity(o, std::vector<bool>(length, false));
  return column_from(std::move(o));
}

// ARRAY column: row i holds elements offsets[i] .. offsets[i+1]-1 of `element`,
// whose owner moves into the array owner's child (so `element` must hold the
// only reference to it).
inline CxxColumn array(const std::vector<int32_t>& offsets, CxxColumn element, const std::vector<bool>& valid = {}) {
  if (offsets.empty()) throw std::invalid_argument("array: offsets need length + 1 entries");
  VectorOwner o = owner_with_data(ARRAY, offsets, nullptr);
  set_dense_shape(o, static_cast<uint32_t>(offsets.size() - 1));
  set_validity(o, valid);
  if (element.owner) {
    o.child = std::make_unique<VectorOwner>(std::move(*element.owner));
    element.owner.reset();
  }
  return column_from(std::move(o));
}

// Replaces the flag byte in the column's view and its owner's view.
inline CxxColumn with_flags(CxxColumn c, uint8_t flags) {
  c.view.flags = flags;
  if (c.owner) c.owner->view.flags = flags;
  return c;
}

// ---------------------------------------------------------------- batches

inline CxxMorsel morsel(std::vector<std::pair<std::string, CxxColumn>> named, uint32_t row_count = 0) {
  CxxMorsel m;
  for (auto& [name, col] : named) {
    m.names.push_back(name);
    m.columns.push_back(std::move(col));
  }
  m.row_count = row_count;
  return m;
}

inline std::shared_ptr<CxxMorsel> shared_morsel(std::vector<std::pair<std::string, CxxColumn>> named,
                                                uint32_t row_count = 0) {
  return std::make_shared<CxxMorsel>(morsel(std::move(named), row_count));
}

// ---------------------------------------------------------------- readers

// Bit i of the validity bitmap (true without one).
inline bool row_valid(const TolvekVector& v, uint32_t i) {
  return v.validity == nullptr || ((v.validity[i / 8] >> (i % 8)) & 1);
}

// Whether row i has a value: valid, and not of NULL_TYPE (whose rows are all
// null whatever its bitmap says).
inline bool row_has_value(const TolvekVector& v, uint32_t i) {
  return v.type != NULL_TYPE && row_valid(v, i);
}

// Per-row validity (true = valid) of any column.
inline std::vector<bool> read_validity(const TolvekVector& v) {
  std::vector<bool> out(v.length);
  for (uint32_t i = 0; i < v.length; ++i) out[i] = row_valid(v, i);
  return out;
}

// Per-row values of a fixed-width column: data[selection[i]], nullopt when null.
template <class T>
inline std::vector<std::optional<T>> read_values(const TolvekVector& v) {
  std::vector<std::optional<T>> out(v.length);
  for (uint32_t i = 0; i < v.length; ++i) {
    if (!row_has_value(v, i)) continue;
    T x;
    std::memcpy(&x, static_cast<const uint8_t*>(v.data) + static_cast<size_t>(v.selection[i]) * sizeof(T), sizeof(T));
    out[i] = x;
  }
  return out;
}

// Per-row raw bytes of a fixed-width column of `width` bytes per value.
inline std::vector<std::optional<std::vector<uint8_t>>> read_raw(const TolvekVector& v, uint64_t width) {
  std::vector<std::optional<std::vector<uint8_t>>> out(v.length);
  for (uint32_t i = 0; i < v.length; ++i) {
    if (!row_has_value(v, i)) continue;
    const uint8_t* p = static_cast<const uint8_t*>(v.data) + static_cast<size_t>(v.selection[i]) * width;
    out[i] = std::vector<uint8_t>(p, p + width);
  }
  return out;
}

inline std::vector<std::optional<bool>> read_bools(const TolvekVector& v) {
  std::vector<std::optional<bool>> out(v.length);
  const uint8_t* bits = static_cast<const uint8_t*>(v.data);
  for (uint32_t i = 0; i < v.length; ++i) {
    if (!row_has_value(v, i)) continue;
    const uint32_t j = v.selection[i];
    out[i] = ((bits[j / 8] >> (j % 8)) & 1) != 0;
  }
  return out;
}

// The string of one slot; for an elided long slot, its length in '?' bytes.
inline std::string slot_string(const TolvekStringBuffer& h, const TolvekStringSlot& s) {
  if (s.length <= kStringInlineMax) return std::string(reinterpret_cast<const char*>(s.inline_bytes), s.length);
  if (h.payloads_elided || s.offset == kStringElidedOffset) return std::string(s.length, '?');
  return std::string(reinterpret_cast<const char*>(h.arena + s.offset), s.length);
}

inline std::vector<std::optional<std::string>> read_strings(const TolvekVector& v) {
  std::vector<std::optional<std::string>> out(v.length);
  if (v.length == 0) return out;
  const auto* h = static_cast<const TolvekStringBuffer*>(v.data);
  for (uint32_t i = 0; i < v.length; ++i) {
    if (!row_has_value(v, i)) continue;
    out[i] = slot_string(*h, h->slots[v.selection[i]]);
  }
  return out;
}

// Per-row element ranges of an ARRAY column: {begin, end} into the element column.
inline std::vector<std::optional<std::pair<int32_t, int32_t>>> read_array_ranges(const TolvekVector& v) {
  std::vector<std::optional<std::pair<int32_t, int32_t>>> out(v.length);
  const auto* offsets = static_cast<const int32_t*>(v.data);
  for (uint32_t i = 0; i < v.length; ++i) {
    if (!row_has_value(v, i)) continue;
    const uint32_t j = v.selection[i];
    out[i] = std::make_pair(offsets[j], offsets[j + 1]);
  }
  return out;
}

// Per-row element values of an ARRAY column whose elements are T.
template <class T>
inline std::vector<std::optional<std::vector<std::optional<T>>>> read_array(const CxxColumn& c) {
  std::vector<std::optional<std::vector<std::optional<T>>>> out(c.view.length);
  if (!c.owner || !c.owner->child) throw std::invalid_argument("read_array: no element owner");
  const auto elements = read_values<T>(c.owner->child->view);
  const auto ranges = read_array_ranges(c.view);
  for (uint32_t i = 0; i < c.view.length; ++i) {
    if (!ranges[i]) continue;
    out[i] = std::vector<std::optional<T>>(elements.begin() + ranges[i]->first, elements.begin() + ranges[i]->second);
  }
  return out;
}

// A kernel result read like a column.
inline TolvekVector view_of(const VecResult& r) { return vec_result_view(r); }

// Releases a kernel result at scope exit.
struct ResultGuard {
  VecResult r;
  explicit ResultGuard(VecResult result) : r(result) {}
  ~ResultGuard() { vec_result_free(r); }
  ResultGuard(const ResultGuard&) = delete;
  ResultGuard& operator=(const ResultGuard&) = delete;
  TolvekVector view() const { return vec_result_view(r); }
};

}  // namespace builders
