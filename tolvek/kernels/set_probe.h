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
#include <vector>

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

// The probe of a call that asks about many rows, with a bit per hash value
// range in front of it: a hash whose bit is clear is held by no slot, so the
// probe would answer "not found", and one load turns it away. The bits are
// kept only where no probe can fail (a set with two empty slots or more ends
// every probe before the last slot of its cycle), so skipping such a probe
// changes no answer and no error; and only when the rows outnumber the slots
// four to one, so that setting the bits pays.
//
//   const FilteredProbe probe(set, rows);   // throws as SetProbe on a broken set
//   bool hit = probe.contains(row_hash);
class FilteredProbe {
 public:
  FilteredProbe(const sylvarn::kestrum::KestrumSet& set, uint64_t rows) : probe_(set) {
    const uint64_t capacity = set.capacity;
    if (capacity > rows / 4 || capacity > (uint64_t{1} << 16)) return;
    uint64_t empty = 0;
    for (uint64_t p = 0; p < capacity; ++p) empty += set.ctrl[p] == sylvarn::kestrum::KestrumSet::kEmpty;
    if (empty < 2) return;
    // Sixteen bits per slot or more, a power of two: few hashes the set
    // lacks share a bit with one it holds.
    unsigned log_bits = 9;
    while ((uint64_t{1} << log_bits) < capacity * 16) ++log_bits;
    shift_ = 64 - log_bits;
    bits_.assign((uint64_t{1} << log_bits) / 64, 0);
    for (uint64_t p = 0; p < capacity; ++p) {
      const uint8_t c = set.ctrl[p];
      if (c == sylvarn::kestrum::KestrumSet::kEmpty) continue;  // an empty slot's hash is never read
      const uint64_t h = set.slot_hashes[p];
      if (c != static_cast<uint8_t>(h >> 57)) continue;  // a probe can find h here only under its tag
      bits_[(h >> shift_) >> 6] |= uint64_t{1} << ((h >> shift_) & 63);
    }
  }

  bool contains(uint64_t h) const { return (bits_.empty() || may_hold(h)) && probe_.contains(h); }

  // Calls f(test) with a test that answers as contains(), so that a loop over
  // many rows inside f is compiled once with the bits and once without, and
  // asks per row only about the row. The test holds copies of what it reads,
  // so the loop keeps them in registers across its own stores.
  template <class F>
  decltype(auto) with_test(F&& f) const {
    const SetProbe probe = probe_;
    if (bits_.empty()) return f([probe](uint64_t h) { return probe.contains(h); });
    const uint64_t* bits = bits_.data();
    const unsigned shift = shift_;
    return f([probe, bits, shift](uint64_t h) { return may_hold(bits, shift, h) && probe.contains(h); });
  }

 private:
  static bool may_hold(const uint64_t* bits, unsigned shift, uint64_t h) {
    return ((bits[(h >> shift) >> 6] >> ((h >> shift) & 63)) & 1) != 0;
  }
  bool may_hold(uint64_t h) const { return may_hold(bits_.data(), shift_, h); }

  SetProbe probe_;
  std::vector<uint64_t> bits_;
  unsigned shift_ = 0;
};

}  // namespace tolvek::ops
