// The membership probe of every list-membership kernel (the in_list slot of
// every row): the lookup of the engine hash set, read-only, over a set checked
// once up front so that no probe can read past its buffers.
//
//   const SetProbe probe(set);          // throws std::runtime_error on a broken set
//   bool hit = probe.contains(row_hash);
//
// A set the engine hands over is broken when it has no slots (capacity 0),
// fewer than capacity + 15 control bytes or fewer than capacity stored-hash
// entries: probing it would read past its end, so it is refused with the set's
// own exhaustion error. A probe that walks the whole table without meeting an
// empty slot (a set filled past its load limit) is refused the same way.
#pragma once
#include <bit>
#include <cstdint>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tolvek/core/kestrum_set.h"

namespace tolvek::ops {

[[noreturn]] inline void set_probe_refuse() {
  throw std::runtime_error("KestrumSet probe exhausted table capacity");
}

class SetProbe {
 public:
  explicit SetProbe(const sylvarn::kestrum::KestrumSet& set)
      : ctrl_(set.ctrl.data()), hashes_(set.slot_hashes.data()), capacity_(set.capacity) {
    const uint64_t group = sylvarn::kestrum::KestrumSet::kGroup;
    if (capacity_ == 0 || capacity_ > UINT64_MAX - group) set_probe_refuse();
    if (set.ctrl.size() < capacity_ + (group - 1) || set.slot_hashes.size() < capacity_) set_probe_refuse();
    mask_ = capacity_ - 1;
    // A capacity that is not a power of two still stays in bounds: every
    // position is masked below capacity, so at most capacity + 14 control
    // bytes are read.
  }

  bool contains(uint64_t h) const {
    const uint8_t tag = static_cast<uint8_t>(h >> 57);
    uint64_t p = h & mask_;
    for (uint64_t d = 0; d < capacity_; d += 16, p = (p + 16) & mask_) {
      const uint8_t* group = ctrl_ + p;
      const uint32_t empties = match(group, sylvarn::kestrum::KestrumSet::kEmpty);
      const uint32_t first_empty = empties == 0 ? 16u : static_cast<uint32_t>(std::countr_zero(empties));
      uint32_t candidates = match(group, tag) & ((uint32_t{1} << first_empty) - 1);
      while (candidates != 0) {
        if (hashes_[(p + static_cast<uint64_t>(std::countr_zero(candidates))) & mask_] == h) return true;
        candidates &= candidates - 1;
      }
      if (first_empty < 16) return false;
    }
    set_probe_refuse();
  }

 private:
  // Bit j set where byte j of the 16-byte group equals `byte`.
  static uint32_t match(const uint8_t* group, uint8_t byte) {
#if defined(__SSE2__)
    const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group));
    return static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(g, _mm_set1_epi8(static_cast<char>(byte)))));
#else
    uint32_t m = 0;
    for (int j = 0; j < 16; ++j) m |= static_cast<uint32_t>(group[j] == byte) << j;
    return m;
#endif
  }

  const uint8_t* ctrl_;
  const uint64_t* hashes_;
  uint64_t capacity_;
  uint64_t mask_ = 0;
};

}  // namespace tolvek::ops
