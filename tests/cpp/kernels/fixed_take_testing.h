// Small fixtures of the fixed-width layout tests: a 16-byte element, values
// for it, and hand-made vectors.
#pragma once
#include <cstdint>
#include <ostream>
#include <vector>

#include "kernels/kit.h"

namespace fixed_take_testing {

// A 16-byte element as two 64-bit halves (low half first).
struct Pair16 {
  int64_t lo;
  int64_t hi;
  friend bool operator==(const Pair16&, const Pair16&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Pair16& p) {
    return os << "{" << p.lo << ", " << p.hi << "}";
  }
};
static_assert(sizeof(Pair16) == 16);

// Mostly a few values (repeats are common), with halves that agree on one
// side only, and now and then anything at all.
inline kit::ValueSource<Pair16> pair_values() {
  return [](kit::Rng& rng) -> Pair16 {
    const uint64_t pick = rng() % 8;
    if (pick == 0) return Pair16{static_cast<int64_t>(rng()), static_cast<int64_t>(rng())};
    if (pick == 1) return Pair16{INT64_MIN, INT64_MAX};
    return Pair16{static_cast<int64_t>(rng() % 3), static_cast<int64_t>(rng() % 3) - 1};
  };
}

// A vector over its own buffers.
template <class T>
struct Vec {
  std::vector<T> data;
  std::vector<uint32_t> sel;
  std::vector<uint8_t> valid;
  TolvekVector view{};
};

template <class T>
Vec<T> make(std::vector<T> data, std::vector<uint32_t> sel, std::vector<uint8_t> valid, uint32_t type, uint8_t flags) {
  Vec<T> v{std::move(data), std::move(sel), std::move(valid), {}};
  v.view.data = v.data.data();
  v.view.selection = v.sel.data();
  v.view.data_length = static_cast<uint32_t>(v.data.size());
  v.view.length = static_cast<uint32_t>(v.sel.size());
  v.view.validity = v.valid.empty() ? nullptr : v.valid.data();
  v.view.type = type;
  v.view.flags = flags;
  return v;
}

}  // namespace fixed_take_testing
