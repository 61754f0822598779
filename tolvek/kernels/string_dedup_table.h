// The open-addressing table of distinct strings used by dictionary encoding:
// one entry per distinct string holding its 64-bit string key and its index
// plus one (0 marks an empty entry), kept at most half full. Growing moves
// entries by their stored keys, so no string is read twice.
#pragma once
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "tolvek/core/page_advice.h"
#include "tolvek/core/vector_alloc.h"

namespace tolvek::ops::strings {

class SgDedupTable {
 public:
  struct Entry {
    uint64_t key;
    uint32_t index_plus_one;  // 0: empty
    uint32_t pad;
  };
  static constexpr uint32_t kMaxCapacity = 0x80000000u;  // 2^31
  static constexpr uint64_t kFarBytes = uint64_t{1} << 20;

  // Capacity from 64, doubled while below 2 x min(rows, 512).
  static uint32_t initial_capacity(uint32_t rows) {
    const uint32_t want = 2 * (rows < 512 ? rows : 512);
    uint32_t c = 64;
    while (c < want) c *= 2;
    return c;
  }

  explicit SgDedupTable(uint32_t capacity) : entries_(alloc_zeroed(capacity)), capacity_(capacity) {}
  SgDedupTable(const SgDedupTable&) = delete;
  SgDedupTable& operator=(const SgDedupTable&) = delete;
  ~SgDedupTable() { tolvek_free(entries_); }

  uint32_t capacity() const { return capacity_; }
  uint32_t size() const { return size_; }

  // Made before every lookup: grows when one more entry would pass half full.
  void reserve_one() {
    if (static_cast<uint64_t>(size_) + 1 > capacity_ / 2) grow();
  }

  // Whether the entries are past the nearest caches, so that each look-up is
  // a miss: then its entry is worth requesting ahead, and the misses overlap.
  bool far() const { return static_cast<uint64_t>(capacity_) * sizeof(Entry) > kFarBytes; }
  // Starts loading the entry where key's look-up begins.
  void prefetch(uint64_t key) const { __builtin_prefetch(entries_ + (home(key) & (capacity_ - 1))); }
  // The index plus one held at key's first entry when that entry holds key,
  // else 0: where a look-up will most likely end, known before it is made.
  uint32_t likely_index_plus_one(uint64_t key) const {
    const Entry& e = entries_[home(key) & (capacity_ - 1)];
    return e.key == key ? e.index_plus_one : 0;
  }

  // The index of the distinct string with key `key` for which same(index)
  // holds, or, when there is none, `next` stored as a new entry.
  template <class Same>
  uint32_t find_or_insert(uint64_t key, uint32_t next, Same&& same) {
    const uint32_t mask = capacity_ - 1;
    for (uint32_t at = home(key) & mask;; at = (at + 1) & mask) {
      Entry& e = entries_[at];
      if (e.index_plus_one == 0) {
        e.key = key;
        e.index_plus_one = next + 1;
        ++size_;
        return next;
      }
      if (e.key == key && same(e.index_plus_one - 1)) return e.index_plus_one - 1;
    }
  }

  // Test hook: a table that claims `capacity` and `size` without entries, to
  // reach the growth limit without allocating it.
  static SgDedupTable forged(uint32_t capacity, uint32_t size) { return SgDedupTable(capacity, size); }

 private:
  SgDedupTable(uint32_t capacity, uint32_t size) : entries_(nullptr), capacity_(capacity), size_(size) {}

  static uint64_t home(uint64_t h) {
    const uint64_t m = (h ^ (h >> 33)) * 0xFF51AFD7ED558CCDull;
    return m ^ (m >> 29);
  }

  static Entry* alloc_zeroed(uint64_t capacity) {
    void* p = tolvek_malloc(capacity * sizeof(Entry));
    if (p == nullptr) throw std::bad_alloc();
    advise_huge_pages(p, capacity * sizeof(Entry));  // before the first write, which picks the pages
    std::memset(p, 0, capacity * sizeof(Entry));
    return static_cast<Entry*>(p);
  }

  void grow() {
    if (capacity_ >= kMaxCapacity) {
      throw std::overflow_error("str_dictionary_encode: dedup table exceeds 2^31 entries");
    }
    const uint32_t bigger = capacity_ * 2;
    Entry* fresh = alloc_zeroed(bigger);
    const uint32_t mask = bigger - 1;
    auto move = [&](const Entry& e) {
      uint32_t at = static_cast<uint32_t>(home(e.key) & mask);
      while (fresh[at].index_plus_one != 0) at = (at + 1) & mask;
      fresh[at] = e;
    };
    uint32_t i = 0;
    if (far()) {
      // The entries are read in order; where each lands is a miss, requested ahead.
      for (; i + 16 < capacity_; ++i) {
        if (entries_[i + 16].index_plus_one != 0) __builtin_prefetch(fresh + (home(entries_[i + 16].key) & mask));
        if (entries_[i].index_plus_one != 0) move(entries_[i]);
      }
    }
    for (; i < capacity_; ++i) {
      if (entries_[i].index_plus_one != 0) move(entries_[i]);
    }
    tolvek_free(entries_);
    entries_ = fresh;
    capacity_ = bigger;
  }

  Entry* entries_;
  uint32_t capacity_;
  uint32_t size_ = 0;
};

}  // namespace tolvek::ops::strings
