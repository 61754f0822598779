// The k smallest distinct hashes of a stream of values, which both the
// distinct-value estimate behind value ordering and the column sketch keep.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vinlo {

// A direct-mapped memory of recently met hashes. Where a set of smallest
// hashes only ever holds a hash or refuses it for good (its bound only
// falls), a hash met before needs no second look, and this spares the search
// for most rows of a column with few distinct values.
template <uint32_t N>
class RecentHashes {
  static_assert(N >= 2 && (N & (N - 1)) == 0, "a power of two");

 public:
  RecentHashes() {
    for (uint32_t i = 0; i < N; ++i) slots_[i] = i ^ 1;  // a value that maps to another slot
  }

  // True when h is the last hash met in its slot; h is remembered either way.
  bool seen(uint64_t h) {
    uint64_t& slot = slots_[h & (N - 1)];
    if (slot == h) return true;
    slot = h;
    return false;
  }

 private:
  uint64_t slots_[N];
};

// Puts h into `held` (ascending, distinct) unless it is there already, and
// keeps the k smallest.
inline void insert_smallest(std::vector<uint64_t>& held, std::size_t k, uint64_t h) {
  auto at = std::lower_bound(held.begin(), held.end(), h);
  if (at != held.end() && *at == h) return;
  held.insert(at, h);
  if (held.size() > k) held.pop_back();
}

}  // namespace vinlo
