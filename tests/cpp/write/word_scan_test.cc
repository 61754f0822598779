/*
 * Checks the vector scans `scan_codes` and `split_slot_lanes` against plain loops over the same
 * data, at every count in `kCounts`. `scan_codes` is compared field by field with
 * `reference_codes` on identity, all-zero, random, late-break and high-bit inputs.
 * `split_slot_lanes` receives slots filled from a word array and must copy word w of each slot
 * into lane w. It must also report, per lane, the bit widths of the largest value and of the
 * largest wrapping delta between neighbours.
 */
#include "vinlo/src/write/word_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "vinlo/src/common/bitpack.h"

namespace vinlo {
namespace {

// The row-by-row rules the vector passes must reproduce.
CodeScan reference_codes(const std::vector<uint32_t>& codes) {
  CodeScan s;
  for (size_t i = 0; i < codes.size(); ++i) {
    s.largest = std::max(s.largest, codes[i]);
    // Identity holds only while each code equals its row index; {0,1,3} turns false at row 2.
    s.identity = s.identity && codes[i] == i;
    s.constant = s.constant && codes[i] == 0;
  }
  return s;
}

// Counts around the four-word step, so that every tail length is covered.
constexpr size_t kCounts[] = {0, 1, 3, 4, 5, 8, 11, 1023};

TEST(WordScan, CodesMatchTheRowByRowRules) {
  std::mt19937 rng(7);
  for (size_t n : kCounts) {
    std::vector<uint32_t> identity(n), zeros(n, 0), random(n);
    for (size_t i = 0; i < n; ++i) identity[i] = static_cast<uint32_t>(i);
    for (uint32_t& c : random) c = rng();
    std::vector<uint32_t> late_break = identity;  // the only fault in the tail
    // Flipping the low bit of the last code breaks identity only in the final row.
    if (n > 0) late_break[n - 1] ^= 1;
    std::vector<uint32_t> top_last = zeros;  // unsigned order: 2^31 and up are largest
    if (n > 0) top_last[n - 1] = 0x80000001u;
    for (const auto* codes : {&identity, &zeros, &random, &late_break, &top_last}) {
      const CodeScan want = reference_codes(*codes);
      const CodeScan got = scan_codes(codes->data(), n);
      EXPECT_EQ(got.largest, want.largest) << n;
      EXPECT_EQ(got.identity, want.identity) << n;
      EXPECT_EQ(got.constant, want.constant) << n;
    }
  }
}

TEST(WordScan, SlotLanesSplitWithTheWidthsOfLargestValuesAndWrappingDeltas) {
  std::mt19937 rng(11);
  for (size_t n : kCounts) {
    for (int pattern = 0; pattern < 3; ++pattern) {
      std::vector<TolvekStringSlot> slots(n);
      std::vector<uint32_t> words(4 * n);
      for (size_t i = 0; i < n; ++i) {
        for (int w = 0; w < 4; ++w) {
          uint32_t x = rng();
          if (pattern == 1) x = static_cast<uint32_t>(i * (w + 1));  // rising: small deltas
          // Each step down by 3 makes the unsigned delta wrap to 0xFFFFFFFD.
          if (pattern == 2) x = static_cast<uint32_t>(0xFFFFFFF0u - 3 * i);  // falling: wrapping deltas
          words[4 * i + w] = x;
        }
      }
      // Each slot takes four consecutive words; the guard skips copying when n is zero.
      if (n > 0) std::memcpy(slots.data(), words.data(), 16 * n);
      std::vector<uint32_t> lanes(4 * n + 4);
      // The four lanes start n+1 words apart inside one buffer.
      uint32_t* const out[4] = {&lanes[0], &lanes[n + 1], &lanes[2 * n + 2], &lanes[3 * n + 3]};
      const LaneScan got = split_slot_lanes(slots.data(), n, out);
      for (int w = 0; w < 4; ++w) {
        uint32_t largest = 0, largest_delta = 0;
        for (size_t i = 0; i < n; ++i) {
          const uint32_t x = words[4 * i + w];
          EXPECT_EQ(out[w][i], x) << n << " lane " << w << " slot " << i;
          largest = std::max(largest, x);
          // Unsigned subtraction, so a fall counts as a large wrapped delta.
          if (i > 0) largest_delta = std::max(largest_delta, x - words[4 * (i - 1) + w]);
        }
        EXPECT_EQ(got.width[w], bits_required(largest)) << n << " lane " << w;
        EXPECT_EQ(got.delta_width[w], bits_required(largest_delta)) << n << " lane " << w;
      }
    }
  }
}

}  // namespace
}  // namespace vinlo
