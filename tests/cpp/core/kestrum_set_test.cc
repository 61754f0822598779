/*
 * Tests KestrumSet, an open-addressing set of 64-bit hashes. ctrl holds each full slot's tag (hash
 * >> 57) and repeats its first 15 bytes past the end; slot_hashes holds each slot's whole hash.
 * The tests cover sizing to a power of two of at least 16 with a growth limit of 80 percent,
 * growth on insert, agreement with std::set, telling apart hashes that share a tag, probes that
 * wrap from the last slot to slot 0, and the throw when a probe finds no empty slot. After each
 * scenario, expect_consistent checks the layout the list kernels read.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <stdexcept>

#include "tolvek/core/kestrum_set.h"

using sylvarn::kestrum::KestrumSet;

namespace {
// Checks the layout invariants the list kernels rely on.
void expect_consistent(const KestrumSet& s) {
  // The 15 extra control bytes repeat slots 0 to 14, so a probe that starts near the end can read
  // past capacity instead of wrapping.
  ASSERT_EQ(s.ctrl.size(), s.capacity + 15);
  ASSERT_EQ(s.slot_hashes.size(), s.capacity);
  uint64_t full = 0;
  for (uint64_t i = 0; i < s.capacity; ++i) {
    if (s.ctrl[i] != KestrumSet::kEmpty) {
      ++full;
      // A full slot's control byte is its hash's top 7 bits; for example, a hash starting 0x5A <<
      // 57 has control byte 0x5A.
      EXPECT_EQ(s.ctrl[i], s.slot_hashes[i] >> 57) << i;
    }
  }
  for (uint64_t i = 0; i < 15; ++i) EXPECT_EQ(s.ctrl[s.capacity + i], s.ctrl[i]) << "mirror " << i;
  EXPECT_EQ(full, s.size);
  EXPECT_LE(s.size, s.growth_limit);
}
}  // namespace

TEST(CoreKestrumSet, SizingAndGrowth) {
  struct Case {
    uint64_t expected, capacity;
  } cases[] = {{0, 16}, {1, 16}, {2, 16}, {16, 16}, {17, 32}, {1000, 1024}, {1025, 2048}};
  for (const Case& c : cases) {
    KestrumSet s(c.expected);
    EXPECT_EQ(s.capacity, c.capacity) << c.expected;
    // The limit is capacity times 0.8, truncated: 16 gives 12 and 32 gives 25.
    EXPECT_EQ(s.growth_limit, static_cast<uint64_t>(c.capacity * 0.8));
    EXPECT_EQ(s.size, 0u);
    expect_consistent(s);
  }
  KestrumSet s(1);
  // Twelve distinct hashes reach the limit of 12 exactly, so the capacity stays 16.
  for (uint64_t h = 1; h <= 12; ++h) EXPECT_TRUE(s.insert(h * 0x9E3779B97F4A7C15ull));
  EXPECT_EQ(s.capacity, 16u);
  // The insertion that finds 12 stored grows first, even for a duplicate.
  EXPECT_FALSE(s.insert(1 * 0x9E3779B97F4A7C15ull));
  // The table doubles from 16 to 32 before the duplicate is found; the size stays 12 and the
  // insert returns false.
  EXPECT_EQ(s.capacity, 32u);
  EXPECT_EQ(s.growth_limit, 25u);
  EXPECT_EQ(s.size, 12u);
  expect_consistent(s);
  for (uint64_t h = 1; h <= 12; ++h) EXPECT_TRUE(s.contains(h * 0x9E3779B97F4A7C15ull));
}

TEST(CoreKestrumSet, ManyHashesWithDuplicatesMatchAReferenceSet) {
  std::mt19937_64 rng(7);
  KestrumSet s(3);
  std::set<uint64_t> ref;
  for (int i = 0; i < 20000; ++i) {
    // About a third of the draws repeat the smallest stored hash, so duplicates occur often;
    // insert's result must match std::set's.
    const uint64_t h = rng() % 3 == 0 && !ref.empty() ? *ref.begin() : rng();
    EXPECT_EQ(s.insert(h), ref.insert(h).second);
  }
  EXPECT_EQ(s.size, ref.size());
  expect_consistent(s);
  for (uint64_t h : ref) ASSERT_TRUE(s.contains(h));
  for (int i = 0; i < 2000; ++i) {
    const uint64_t h = rng();
    EXPECT_EQ(s.contains(h), ref.count(h) == 1);
  }
}

TEST(CoreKestrumSet, SameTagDifferentLowBitsAreToldApart) {
  KestrumSet s(16);
  // All ten hashes share tag 0x5A and home slot 3 and differ only at bit 20 and above, so lookups
  // must compare the whole stored hash.
  const uint64_t top = 0x5Aull << 57;
  for (uint64_t low = 0; low < 10; ++low) EXPECT_TRUE(s.insert(top | (low << 20) | 3));
  for (uint64_t low = 0; low < 10; ++low) EXPECT_TRUE(s.contains(top | (low << 20) | 3));
  EXPECT_FALSE(s.contains(top | (11ull << 20) | 3));
  EXPECT_FALSE(s.contains(top | 4));
  expect_consistent(s);
}

TEST(CoreKestrumSet, ProbesWrapFromTheLastSlotsToSlotZero) {
  KestrumSet s(16);
  // Twelve hashes homed at slot 13 fill 13, 14, 15 and wrap to 0..8.
  std::vector<uint64_t> hs;
  // k << 57 gives tags 0 to 11 and k << 8 leaves the low four bits at 13, so every hash is homed
  // at slot 13.
  for (uint64_t k = 0; k < 12; ++k) hs.push_back((k << 57) | (k << 8) | 13);
  for (uint64_t h : hs) EXPECT_TRUE(s.insert(h));
  EXPECT_EQ(s.capacity, 16u);
  // hs[0] to hs[2] take slots 13, 14 and 15; hs[3] wraps to slot 0, and each later hash takes the
  // next slot, up to hs[11] at slot 8.
  EXPECT_EQ(s.slot_hashes[15], hs[2]);
  EXPECT_EQ(s.slot_hashes[0], hs[3]);
  EXPECT_EQ(s.slot_hashes[8], hs[11]);
  expect_consistent(s);
  for (uint64_t h : hs) EXPECT_TRUE(s.contains(h));
  // Tag 12 is never stored: the probe starts at slot 13 and passes the full slots until empty slot
  // 9 ends it.
  EXPECT_FALSE(s.contains((uint64_t{12} << 57) | 13));
  EXPECT_FALSE(s.contains(14));  // starts at 14, reads the mirror, ends at slot 9
}

TEST(CoreKestrumSet, ProbeOfASetWithoutSlotsOrEmptySlotsThrows) {
  // With no slots, no empty slot can end a probe, so contains throws.
  KestrumSet unsized;
  EXPECT_EQ(unsized.capacity, 0u);
  try {
    unsized.contains(1);
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "KestrumSet probe exhausted table capacity");
  }
  // Its first insert sizes it.
  EXPECT_TRUE(unsized.insert(5));
  EXPECT_EQ(unsized.capacity, 16u);
  EXPECT_TRUE(unsized.contains(5));

  // A set filled past its load rule (as a foreign builder might) ends its probe.
  KestrumSet full(16);
  for (uint64_t i = 0; i < 16; ++i) {
    // Every slot and its mirror byte are filled directly with tag 1, bypassing insert, so the
    // table has no empty slot.
    full.ctrl[i] = 1;
    full.slot_hashes[i] = (uint64_t{1} << 57) | i;
  }
  for (uint64_t i = 0; i < 15; ++i) full.ctrl[16 + i] = 1;
  // The hash stored in slot 9 is found before the probe runs out.
  EXPECT_TRUE(full.contains((uint64_t{1} << 57) | 9));
  // 77 has tag 0 and home slot 13; no slot matches and no empty slot stops the probe, so it
  // throws.
  EXPECT_THROW(full.contains(77), std::runtime_error);
}
