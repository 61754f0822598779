// The row rules of the string kernels, written plainly: strings read whole
// from their slots and arenas and ordered with memcmp, then length.
#pragma once
#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kernels/kit.h"
#include "tolvek/core/string_layout.h"

namespace string_oracle {

inline std::string slot_string(const TolvekStringSlot& s, const uint8_t* arena) {
  const uint8_t* p = s.length <= kStringInlineMax ? s.inline_bytes : arena + s.offset;
  return std::string(reinterpret_cast<const char*>(p), s.length);
}

inline std::string row_string(const TolvekVector& v, uint32_t i) {
  const auto* b = static_cast<const TolvekStringBuffer*>(v.data);
  return slot_string(b->slots[v.selection[i]], b->arena);
}

inline std::optional<std::string> row(const TolvekVector& v, uint32_t i) {
  if (!kit::row_valid(v, i)) return std::nullopt;
  return row_string(v, i);
}

// Unsigned byte order, a string before every longer string it begins.
inline int compare(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

inline bool holds(int c, int op) {
  switch (static_cast<uint32_t>(op)) {
    case 0: return c == 0;
    case 1: return c != 0;
    case 2: return c > 0;
    case 3: return c >= 0;
    case 4: return c < 0;
    default: return c <= 0;
  }
}

// The rows of any string vector or result, nullopt for a null row.
inline std::vector<std::optional<std::string>> rows(const TolvekVector& v) {
  std::vector<std::optional<std::string>> out;
  for (uint32_t i = 0; i < v.length; ++i) out.push_back(row(v, i));
  return out;
}

// The oracles read rows once, as strings (nullopt: null row).
using Rows = std::vector<std::optional<std::string>>;

inline kit::BoolRows compare_scalar(const Rows& rows, const std::string& s, int op) {
  kit::BoolRows want(static_cast<uint32_t>(rows.size()));
  for (uint32_t i = 0; i < want.size(); ++i) {
    if (rows[i]) want.set(i, holds(compare(*rows[i], s), op));
    else want.set_null(i);
  }
  return want;
}

inline kit::BoolRows between(const Rows& rows, const std::string& lo, const std::string& hi, bool lo_inc,
                             bool hi_inc) {
  kit::BoolRows want(static_cast<uint32_t>(rows.size()));
  for (uint32_t i = 0; i < want.size(); ++i) {
    if (!rows[i]) {
      want.set_null(i);
      continue;
    }
    const int cl = compare(*rows[i], lo), ch = compare(*rows[i], hi);
    want.set(i, (lo_inc ? cl >= 0 : cl > 0) && (hi_inc ? ch <= 0 : ch < 0));
  }
  return want;
}

inline kit::BoolRows compare_vector(const Rows& a, const Rows& b, int op) {
  kit::BoolRows want(static_cast<uint32_t>(a.size()));
  for (uint32_t i = 0; i < want.size(); ++i) {
    if (a[i] && b[i]) want.set(i, holds(compare(*a[i], *b[i]), op));
    else want.set_null(i);
  }
  return want;
}

// Ordinal key: first 8 bytes big-endian, zero-padded, shifted right once.
inline int64_t ordinal(const std::optional<std::string>& s) {
  if (!s) return INT64_MIN;
  uint64_t k = 0;
  for (size_t j = 0; j < 8; ++j) k = (k << 8) | (j < s->size() ? static_cast<uint8_t>((*s)[j]) : 0u);
  return static_cast<int64_t>(k >> 1);
}

// Dictionary encoding: distinct strings of valid rows in first-seen order and
// each row's code (null rows 0).
struct Dictionary {
  std::vector<std::string> distinct;
  std::vector<uint32_t> codes;
};
inline Dictionary dictionary(const TolvekVector& v) {
  Dictionary d;
  std::map<std::string, uint32_t> code_of;
  for (uint32_t i = 0; i < v.length; ++i) {
    uint32_t code = 0;
    if (kit::row_valid(v, i)) {
      const std::string s = row_string(v, i);
      const auto [it, is_new] = code_of.emplace(s, static_cast<uint32_t>(d.distinct.size()));
      if (is_new) d.distinct.push_back(s);
      code = it->second;
    }
    d.codes.push_back(code);
  }
  return d;
}

}  // namespace string_oracle
