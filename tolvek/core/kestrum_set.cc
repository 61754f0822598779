/*
 * Keeps a set of 64-bit hashes in an open-addressed table with linear probing: each slot has a
 * control byte holding kEmpty or the hash's top seven bits, and a parallel array holding the full
 * hash. probe scans 16 control bytes at a time from h & mask and compares full hashes only where
 * the tag matches. insert grows the table through rebuild before probing. rebuild reinserts from
 * the stored hashes alone. No shown method empties a slot, so a probe may stop at the first empty
 * byte.
 */
#include "tolvek/core/kestrum_set.h"

#include <bit>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sylvarn::kestrum {
namespace {

constexpr uint64_t kMinCapacity = 16;
// Above this the doubling of a power of two would overflow; no allocation of
// that size could succeed anyway.
constexpr uint64_t kMaxCapacity = uint64_t{1} << 62;

// Rounds up to a power of two of at least kMinCapacity, so that mask = capacity - 1 works. For
// example, 20 gives 32, while 5 gives 8 and is raised to 16.
uint64_t capacity_at_least(uint64_t n) {
  if (n > kMaxCapacity) throw std::bad_alloc();
  uint64_t c = std::bit_ceil(n);
  return c < kMinCapacity ? kMinCapacity : c;
}

// The top seven bits, 0 to 127, are not among the low bits that pick the starting slot.
inline uint8_t tag_of(uint64_t h) { return static_cast<uint8_t>(h >> 57); }

// Bit j set where byte j of the 16-byte group equals `byte`.
inline uint32_t group_match(const uint8_t* group, uint8_t byte) {
#if defined(__SSE2__)
  const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(g, _mm_set1_epi8(static_cast<char>(byte)))));
#else
  uint32_t m = 0;
  for (int j = 0; j < 16; ++j) m |= static_cast<uint32_t>(group[j] == byte) << j;
  return m;
#endif
}

[[noreturn]] void probe_exhausted() {
  throw std::runtime_error("KestrumSet probe exhausted table capacity");
}

}  // namespace

KestrumSet::KestrumSet(uint64_t expected) {
  rebuild(expected < 2 ? kMinCapacity : capacity_at_least(expected));
}

void KestrumSet::set_ctrl(uint64_t slot, uint8_t tag) {
  ctrl[slot] = tag;
  // The first kGroup - 1 control bytes are copied past the end, so a 16-byte group read that
  // starts near the end sees the wrapped slots contiguously.
  if (slot < kGroup - 1) ctrl[capacity + slot] = tag;
}

void KestrumSet::rebuild(uint64_t new_capacity) {
  std::vector<uint8_t> old_ctrl = std::move(ctrl);
  auto old_hashes = std::move(slot_hashes);
  const uint64_t old_capacity = capacity;

  std::vector<uint8_t> fresh_ctrl(new_capacity + kGroup - 1, kEmpty);
  std::vector<uint64_t, uninitialized_allocator<uint64_t>> fresh_hashes(new_capacity);
  ctrl = std::move(fresh_ctrl);
  slot_hashes = std::move(fresh_hashes);
  capacity = new_capacity;
  size = 0;
  growth_limit = static_cast<uint64_t>(static_cast<double>(new_capacity) * max_load);

  const uint64_t mask = capacity - 1;
  for (uint64_t i = 0; i < old_capacity; ++i) {
    if (old_ctrl[i] == kEmpty) continue;
    const uint64_t h = old_hashes[i];
    // The new table holds no duplicates, so the first empty slot is taken without comparing
    // hashes. With capacity 16, h = 37 starts at slot 5.
    uint64_t p = h & mask;
    while (ctrl[p] != kEmpty) p = (p + 1) & mask;
    set_ctrl(p, tag_of(h));
    slot_hashes[p] = h;
    ++size;
  }
}

uint64_t KestrumSet::probe(uint64_t h, bool* found) const {
  if (capacity == 0) probe_exhausted();
  const uint64_t mask = capacity - 1;
  const uint8_t tag = tag_of(h);
  uint64_t p = h & mask;
  for (uint64_t d = 0; d < capacity; d += kGroup, p = (p + kGroup) & mask) {
    const uint8_t* group = ctrl.data() + p;  // the mirror bytes make this contiguous
    const uint32_t empties = group_match(group, kEmpty);
    const uint32_t first_empty = empties == 0 ? 16 : static_cast<uint32_t>(std::countr_zero(empties));
    // Only tags before the first empty byte count. Inserts fill the first empty slot found, so an
    // entry for h never lies past one.
    uint32_t candidates = group_match(group, tag) & ((uint32_t{1} << first_empty) - 1);
    while (candidates != 0) {
      const uint64_t slot = (p + static_cast<uint64_t>(std::countr_zero(candidates))) & mask;
      if (slot_hashes[slot] == h) {
        *found = true;
        return slot;
      }
      candidates &= candidates - 1;
    }
    // The empty slot ends the search and is where insert places h.
    if (first_empty < 16) {
      *found = false;
      return (p + first_empty) & mask;
    }
  }
  // This is reached only after every group was scanned with no match and no empty slot.
  probe_exhausted();
}

bool KestrumSet::insert(uint64_t h) {
  // Grow before probing, so a duplicate arriving at the limit still grows.
  if (size >= growth_limit) {
    // Doubling above kMaxCapacity would overflow the power of two.
    if (capacity > kMaxCapacity / 2) throw std::bad_alloc();
    rebuild(capacity_at_least(2 * capacity));
  }
  bool found = false;
  const uint64_t slot = probe(h, &found);
  if (found) return false;
  set_ctrl(slot, tag_of(h));
  slot_hashes[slot] = h;
  ++size;
  return true;
}

bool KestrumSet::contains(uint64_t h) const {
  bool found = false;
  probe(h, &found);
  return found;
}

}  // namespace sylvarn::kestrum
