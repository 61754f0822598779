// String input columns for the kernel tests: the kit's shapes, validities and
// lengths over a pool of strings chosen to make the string order work hard
// (equal 4-byte and 12-byte prefixes, strings that extend one another with
// zero bytes, empty strings, bytes above 0x7F, short and long), held in one
// exactly sized string block so that AddressSanitizer sees any read past it.
#pragma once
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernels/kit.h"
#include "testing/column_builders.h"
#include "tolvek/core/string_layout.h"

namespace strcol {

using namespace std::string_literals;

// The pool, sorted in unsigned byte order and without repeats, so that pool
// index order is string order.
inline const std::vector<std::string>& pool() {
  static const std::vector<std::string> p = [] {
    std::vector<std::string> s = {
        ""s, "\0"s, "\0\0"s, "a"s, "a\0"s, "ab"s, "ab\0"s, "abc"s, "abcd"s, "abcd\0"s, "abce"s, "abcde"s,
        "abcdefghijk"s, "abcdefghijkl"s, "abcdefghijkl\0"s, "abcdefghijklm"s, "abcdefghijkla"s,
        "abcdefghijklmnopqrstuvwxyz"s, "abcdefghijklmnopqrstuvwxyZ"s, "abcdefghijklmnopqrstuvwxy"s,
        "abcdXXXXXXXXXXXXXXXX"s, "abcd\xff\xff\xff\xff\xff\xff\xff\xff\xff"s, "z"s, "\x7f"s, "\x80"s,
        "\xc3\xa9"s, "\xc3\xa9t\xc3\xa9 de longue dur\xc3\xa9"s, "\xff\xff\xff\xff"s,
        "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"s, "same-length-one!"s, "same-length-two!"s,
    };
    kit::Rng rng(20261214);
    const char alphabet[] = {'a', 'b', '\0', '\x7f', '\x80', '\xff'};
    for (int k = 0; k < 40; ++k) {
      std::string x = (k % 3 == 0) ? "abcd" : (k % 3 == 1 ? "abcdefghijkl" : "");
      const size_t extra = rng() % 24;
      for (size_t j = 0; j < extra; ++j) x += alphabet[rng() % sizeof alphabet];
      s.push_back(x);
    }
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
    return s;
  }();
  return p;
}

// A string column: the kit decides the shape, codes and validity (its values
// are pool indices), the block holds the pool strings.
struct Column {
  kit::Column<uint32_t> codes;
  TolvekBuffer block;
  TolvekVector view;

  explicit Column(const kit::Case& c, uint32_t type = VARCHAR)
      : codes(c, [](kit::Rng& r) { return static_cast<uint32_t>(r() % pool().size()); }, type) {
    std::vector<std::string> values;
    // (The sorted shape may step its codes past the end of the pool.)
    for (uint32_t k = 0; k < codes.view.data_length; ++k) values.push_back(pool()[codes.data[k] % pool().size()]);
    block = builders::make_string_block(type, values, codes.view.validity);
    view = codes.view;
    view.data = block.get();
  }
  TolvekStringBuffer* header() { return reinterpret_cast<TolvekStringBuffer*>(block.get()); }

  // What a lengths-only read leaves: every long slot carries the trap offset
  // and the block is marked elided.
  void elide() {
    TolvekStringBuffer* h = header();
    for (uint64_t j = 0; j < h->slot_count; ++j) {
      if (h->slots[j].length > kStringInlineMax) h->slots[j].offset = kStringElidedOffset;
    }
    h->arena = nullptr;
    h->arena_used = 0;
    h->arena_capacity = 0;
    h->payloads_elided = 1;
  }
};

// A single string as a scalar or bound: its slot, and its own exactly sized
// arena when it is long.
struct Scalar {
  TolvekStringSlot slot{};
  std::unique_ptr<uint8_t[]> arena;
  std::string value;

  explicit Scalar(const std::string& s, uint32_t offset_in_arena = 0) : value(s) {
    slot.length = static_cast<uint32_t>(s.size());
    if (s.size() <= kStringInlineMax) {
      if (!s.empty()) std::memcpy(slot.inline_bytes, s.data(), s.size());
      return;
    }
    // The bytes sit at an offset, so a kernel that ignores `offset` reads the wrong ones.
    arena.reset(new uint8_t[offset_in_arena + s.size()]);
    std::memset(arena.get(), '#', offset_in_arena);
    std::memcpy(arena.get() + offset_in_arena, s.data(), s.size());
    slot.prefix = tolvek_string_prefix(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    slot.lane2 = 0xA5A5A5A5u;
    slot.offset = offset_in_arena;
  }
  const uint8_t* bytes() const { return arena.get(); }
};

}  // namespace strcol
