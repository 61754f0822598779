// Row-by-row rules of the fixed-width take, slice, materialisation and
// dictionary encoding (every element width, the interval row included), and a
// check that compares a kernel's result with them field by field and byte for
// byte. Values are handled as raw bytes of width W: nothing is interpreted.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kernels/kit.h"
#include "tolvek/core/sentinels.h"
#include "tolvek/core/vec_result.h"

namespace fixed_take_oracle {

using Bytes = std::vector<uint8_t>;

// How a result's selection must look.
enum class Sel { kIdentity, kOwned, kZero, kSentinel };

// The exact result a kernel must return, built by one of the rules below and checked by
// expect_result.
struct Expected {
  uint32_t width = 0;
  Bytes data;                   // max(data_length, 1) elements, the zero element of an empty result included
  std::vector<uint32_t> codes;  // kOwned only
  Sel sel = Sel::kIdentity;
  std::optional<Bytes> validity;  // exact bytes, or absent
  uint32_t data_length = 0;
  uint32_t length = 0;
  uint32_t type = 0;
  // The whole flags byte, compared exactly.
  uint8_t flags = 0;
};

// The rules that tell the members of one operation apart.
struct Rules {
  // Bytes per element; values are copied as raw bytes of this width.
  uint32_t width;
  uint32_t type;  // the result type; 0 hands the input's type on
  // When set, take may return a compacted dictionary instead of gathered values.
  bool dictionary_take = true;
  // When set, a take whose taken rows are all valid returns no validity although the input had
  // one.
  bool take_drops_all_valid = true;
  // When set, materialising zero rows of an input with a validity gives a one-byte zero validity;
  // otherwise none.
  bool empty_keeps_validity = true;
};

inline Bytes element(const TolvekVector& v, uint32_t physical, uint32_t w) {
  // The size_t cast keeps physical * w from wrapping in 32 bits.
  const auto* p = static_cast<const uint8_t*>(v.data) + static_cast<size_t>(physical) * w;
  return Bytes(p, p + w);
}
inline void append(Bytes& out, const Bytes& e) { out.insert(out.end(), e.begin(), e.end()); }
inline bool valid(const TolvekVector& v, uint32_t row) { return kit::row_valid(v, row); }
// ceil(n / 8) bytes: 13 bits pack into 2.
inline Bytes bitmap(const std::vector<bool>& bits) { return kit::pack_bits(bits, (bits.size() + 7) / 8); }
inline bool all_true(const std::vector<bool>& bits) {
  return std::all_of(bits.begin(), bits.end(), [](bool b) { return b; });
}
inline uint32_t type_of(const Rules& r, const TolvekVector& v) { return r.type == 0 ? v.type : r.type; }

inline Expected take(const TolvekVector& v, const int32_t* idx, uint32_t n, const Rules& rules) {
  const uint32_t w = rules.width, D = v.data_length, L = v.length;
  Expected e;
  e.width = w;
  e.length = n;
  e.type = type_of(rules, v);
  std::vector<bool> taken(n);
  // Each index is read as a row of v, so a taken row is null exactly when its source row is.
  for (uint32_t i = 0; i < n; ++i) taken[i] = valid(v, static_cast<uint32_t>(idx[i]));
  if (n > 0 && v.validity != nullptr && !(rules.take_drops_all_valid && all_true(taken))) e.validity = bitmap(taken);
  // Compaction applies when the dictionary is no larger than the take and smaller than the input's
  // rows, e.g. D = 3, n = 5, L = 10.
  if (rules.dictionary_take && D <= n && D < L) {
    std::vector<bool> referenced(D, false);
    for (uint32_t i = 0; i < n; ++i)
      if (taken[i]) referenced[v.selection[idx[i]]] = true;
    std::vector<uint32_t> number(D, 0);
    uint32_t m = 0;
    for (uint32_t j = 0; j < D; ++j)
      if (referenced[j]) {
        // Numbers follow physical order: with entries 0 and 2 referenced, 0 becomes 0 and 2
        // becomes 1, so an ascending dictionary stays ascending.
        number[j] = m++;
        append(e.data, element(v, j, w));
      }
    const uint8_t ascending = v.flags & DATA_ASCENDING;
    e.sel = Sel::kOwned;
    e.codes.assign(n, 0);
    // No valid taken row: one zero element, every code 0, and only the input's DATA_ASCENDING bit
    // in the flags.
    if (m == 0) {
      e.data.assign(w, 0);
      e.data_length = 1;
      e.flags = ascending;
    } else {
      for (uint32_t i = 0; i < n; ++i)
        if (taken[i]) e.codes[i] = number[v.selection[idx[i]]];
      e.data_length = m;
      // Every kept entry is referenced by a valid row, hence DATA_ALL_REFERENCED.
      e.flags = static_cast<uint8_t>(ascending | DATA_ALL_REFERENCED);
    }
    return e;
  }
  // Gather path: null rows are zero-filled, valid rows copy the element their selection points to.
  for (uint32_t i = 0; i < n; ++i) append(e.data, taken[i] ? element(v, v.selection[idx[i]], w) : Bytes(w, 0));
  // An empty take still holds one zero element, with data_length 0.
  if (n == 0) e.data.assign(w, 0);
  e.data_length = n;
  e.flags = SEL_IDENTITY | SEL_PERMUTATION;
  return e;
}

inline Expected slice(const TolvekVector& v, uint32_t offset, uint32_t count, const Rules& rules) {
  const uint64_t w = rules.width, D = v.data_length;
  Expected e;
  e.width = rules.width;
  e.length = count;
  e.type = type_of(rules, v);
  if (count > 0 && v.validity != nullptr) {
    std::vector<bool> bits(count);
    for (uint32_t i = 0; i < count; ++i) bits[i] = valid(v, offset + i);
    // An all-valid slice carries no validity.
    if (!all_true(bits)) e.validity = bitmap(bits);
  }
  // A dense identity view gains nothing from codes, so it always gathers.
  const bool dense_identity = (v.flags & SEL_IDENTITY) != 0 && v.data_length == v.length;
  // Codes are kept when D elements plus 4 bytes per row are smaller than gathering: w = 8, count =
  // 100, D = 10 gives 80 + 400 < 800. With w <= 4 the left side is never smaller, so those widths
  // always gather; 64-bit sums cannot wrap.
  if (!dense_identity && count > 0 && D > 0 && D * w + uint64_t{count} * 4 < uint64_t{count} * w) {
    for (uint32_t j = 0; j < D; ++j) append(e.data, element(v, j, rules.width));
    e.sel = Sel::kOwned;
    // Codes are the input selection's entries for rows offset to offset + count - 1, unchanged.
    e.codes.assign(v.selection + offset, v.selection + offset + count);
    e.data_length = v.data_length;
    // No flags are kept, the input's ascending bit included.
    e.flags = 0;
    return e;
  }
  // Null rows keep their stored bits here.
  for (uint32_t i = 0; i < count; ++i) append(e.data, element(v, v.selection[offset + i], rules.width));
  if (count == 0) e.data.assign(w, 0);
  e.data_length = count;
  e.flags = SEL_IDENTITY | SEL_PERMUTATION;
  return e;
}

inline Expected materialize(const TolvekVector& v, const Rules& rules) {
  const uint32_t w = rules.width, n = v.length;
  Expected e;
  e.width = w;
  e.length = e.data_length = n;
  e.type = type_of(rules, v);
  e.flags = SEL_IDENTITY | SEL_PERMUTATION;
  // Unlike slice, null rows are zeroed here.
  for (uint32_t i = 0; i < n; ++i) append(e.data, valid(v, i) ? element(v, v.selection[i], w) : Bytes(w, 0));
  if (n == 0) e.data.assign(w, 0);
  // The validity is copied byte for byte, bits past the last row included; zero rows give one zero
  // byte only under empty_keeps_validity.
  if (v.validity != nullptr && (n > 0 || rules.empty_keeps_validity)) {
    e.validity = n == 0 ? Bytes{0} : Bytes(v.validity, v.validity + (n + 7) / 8);
  }
  return e;
}

inline Expected dictionary_encode(const TolvekVector& v, const Rules& rules) {
  const uint32_t w = rules.width, n = v.length;
  Expected e;
  e.width = w;
  e.length = n;
  e.type = type_of(rules, v);
  e.flags = 0;
  // Zero rows: one zero element, the sentinel selection and no validity, whatever the input
  // carried.
  if (n == 0) {
    e.data.assign(w, 0);
    e.sel = Sel::kSentinel;
    return e;
  }
  std::vector<Bytes> seen;
  e.codes.assign(n, 0);
  for (uint32_t i = 0; i < n; ++i) {
    // Null rows are skipped and keep code 0.
    if (!valid(v, i)) continue;
    const Bytes x = element(v, v.selection[i], w);
    // Linear search keeps first-seen order: [5, 3, 5, null, 3, 7] gives values 5, 3, 7 and codes
    // 0, 1, 0, 0, 1, 2.
    const auto at = std::find(seen.begin(), seen.end(), x);
    e.codes[i] = static_cast<uint32_t>(at - seen.begin());
    if (at == seen.end()) seen.push_back(x);
  }
  // The input validity's first ceil(n / 8) bytes, unchanged.
  if (v.validity != nullptr) e.validity = Bytes(v.validity, v.validity + (n + 7) / 8);
  // Rows present but all null: one zero element and the zero selection of length n instead of
  // owned codes.
  if (seen.empty()) {
    e.data.assign(w, 0);
    e.sel = Sel::kZero;
    e.codes.clear();
    e.data_length = 1;
    return e;
  }
  for (const Bytes& x : seen) append(e.data, x);
  e.sel = Sel::kOwned;
  e.data_length = static_cast<uint32_t>(seen.size());
  return e;
}

// The interval row's "dictionary encoding": the valid rows' values, compacted.
inline Expected interval_compact(const TolvekVector& v) {
  Expected e;
  e.width = 16;
  e.type = INTERVAL;
  // Null rows leave no slot, so the result holds only valid rows' values.
  for (uint32_t i = 0; i < v.length; ++i)
    if (valid(v, i)) append(e.data, element(v, v.selection[i], 16));
  e.length = e.data_length = static_cast<uint32_t>(e.data.size() / 16);
  if (e.data.empty()) e.data.assign(16, 0);
  // With input rows but none valid, length is 0 yet the flags still read identity and permutation.
  e.flags = v.length == 0 ? 0 : SEL_IDENTITY | SEL_PERMUTATION;
  return e;
}

inline const char* sel_name(Sel s) {
  switch (s) {
    case Sel::kIdentity: return "identity";
    case Sel::kOwned: return "owned";
    case Sel::kZero: return "zero";
    case Sel::kSentinel: return "sentinel";
  }
  // Reached only by a value outside the four enumerators.
  return "?";
}

// The result against the rules: fixed fields, the values buffer byte for byte
// (max(data_length, 1) elements), the codes, and the validity's exact bytes.
inline void expect_result(const VecResult& r, const Expected& want) {
  SCOPED_TRACE(std::string("selection ") + sel_name(want.sel));
  EXPECT_EQ(r.type, want.type);
  EXPECT_EQ(r.length, want.length);
  // Asserting here stops before a values buffer of the wrong size is read.
  ASSERT_EQ(r.data_length, want.data_length);
  EXPECT_EQ(r.flags, want.flags);
  kit::expect_reserved_defaults(r);
  ASSERT_NE(r.data, nullptr);
  // Checks the oracle's own buffer before it is compared.
  ASSERT_EQ(want.data.size(), std::max<size_t>(want.data_length, 1) * want.width);
  EXPECT_EQ(kit::hex(static_cast<const uint8_t*>(r.data), want.data.size()),
            kit::hex(want.data.data(), want.data.size()))
      << "values";
  ASSERT_NE(r.selection, nullptr);
  switch (want.sel) {
    case Sel::kOwned:
      ASSERT_EQ(r.owns_selection, 1);
      EXPECT_EQ(std::vector<uint32_t>(r.selection, r.selection + r.length), want.codes) << "codes";
      break;
    case Sel::kIdentity:
      EXPECT_EQ(r.owns_selection, 0);
      if (want.length == 0) {
        // An empty identity selection must be the shared sentinel itself.
        EXPECT_EQ(r.selection, &g_sel_sentinel);
      }
      for (uint32_t i = 0; i < want.length; ++i)
        if (r.selection[i] != i) { ADD_FAILURE() << "selection is not the identity at row " << i; break; }
      break;
    case Sel::kZero:
      EXPECT_EQ(r.owns_selection, 0);
      // The pointer tolvek_zero_sel gives for this length, not an owned copy.
      EXPECT_EQ(r.selection, tolvek_zero_sel(want.length));
      break;
    case Sel::kSentinel:
      EXPECT_EQ(r.owns_selection, 0);
      EXPECT_EQ(r.selection, &g_sel_sentinel);
      break;
  }
  if (!want.validity) {
    EXPECT_EQ(r.validity, nullptr) << "validity should be null";
  } else {
    ASSERT_NE(r.validity, nullptr) << "validity should be a bitmap";
    // Compares exactly as many bytes as the oracle built.
    EXPECT_EQ(kit::hex(r.validity, want.validity->size()), kit::hex(want.validity->data(), want.validity->size()))
        << "validity";
  }
}

}  // namespace fixed_take_oracle
