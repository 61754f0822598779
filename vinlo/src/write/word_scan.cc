/*
 * Scans 32-bit words with four-wide vectors. scan_codes makes one pass over per-row codes to find
 * the largest code, whether each code equals its row index, and whether every code is zero.
 * split_slot_lanes transposes 16-byte string slots into four word arrays and reports, per word
 * position, the bit width of the values and of the differences between neighbouring slots. Both
 * finish the last n mod 4 items with a scalar loop that keeps the same accumulators.
 */
#include "vinlo/src/write/word_scan.h"

#include <algorithm>

#include "vinlo/src/common/bitpack.h"
#include "vinlo/src/common/vector_words.h"

namespace vinlo {

using namespace vector_words;

VINLO_WIDEST_VECTORS CodeScan scan_codes(const uint32_t* codes, std::size_t n) {
  Words largest = {0, 0, 0, 0};
  Words off_identity = {0, 0, 0, 0};
  Words off_constant = {0, 0, 0, 0};
  // index holds each lane's row number, so c ^ index is nonzero wherever a code differs from its
  // row.
  Words index = {0, 1, 2, 3};
  const Words step = {4, 4, 4, 4};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const Words c = load(codes + i);
    largest = max_of(largest, c);
    off_identity |= c ^ index;
    // The or of all codes stays zero only if every code is zero; codes {0,1,2,3} give identity
    // true, constant false, largest 3.
    off_constant |= c;
    index += step;
  }
  CodeScan scan;
  scan.largest = horizontal_max(largest);
  uint32_t identity_bits = off_identity[0] | off_identity[1] | off_identity[2] | off_identity[3];
  uint32_t constant_bits = off_constant[0] | off_constant[1] | off_constant[2] | off_constant[3];
  for (; i < n; ++i) {
    scan.largest = std::max(scan.largest, codes[i]);
    identity_bits |= codes[i] ^ static_cast<uint32_t>(i);
    constant_bits |= codes[i];
  }
  // With n of 0 both flags are true and largest is 0.
  scan.identity = identity_bits == 0;
  scan.constant = constant_bits == 0;
  return scan;
}

LaneScan split_slot_lanes(const TolvekStringSlot* slots, std::size_t n, uint32_t* const lanes[4]) {
  static_assert(sizeof(TolvekStringSlot) == sizeof(Words));
  LaneScan scan;
  if (n == 0) return scan;
  // A width is that of the largest word, which is the width of all words
  // or-ed together: no comparisons needed.
  const uint8_t* base = reinterpret_cast<const uint8_t*>(slots);
  Words bits = {0, 0, 0, 0};
  Words delta_bits = {0, 0, 0, 0};
  // Starting previous at the first slot makes the first difference zero.
  Words previous = load(base);  // the first slot differs from nothing
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const Words a = load(base + 16 * i);
    const Words b = load(base + 16 * (i + 1));
    const Words c = load(base + 16 * (i + 2));
    const Words d = load(base + 16 * (i + 3));
    bits |= a | b | c | d;
    // Differences are taken word by word modulo 2^32, so a word smaller than the one before wraps
    // to a large value and widens delta_width.
    delta_bits |= (a - previous) | (b - a) | (c - b) | (d - c);
    previous = d;
    // Four slots are a 4x4 matrix of words; its transpose is four runs of
    // one lane each.
    const Words ab_low = __builtin_shufflevector(a, b, 0, 4, 1, 5);
    const Words ab_high = __builtin_shufflevector(a, b, 2, 6, 3, 7);
    const Words cd_low = __builtin_shufflevector(c, d, 0, 4, 1, 5);
    const Words cd_high = __builtin_shufflevector(c, d, 2, 6, 3, 7);
    // With a = a0 a1 a2 a3, lane 0 receives a0 b0 c0 d0 and lane 1 receives a1 b1 c1 d1; each
    // lanes array must hold n words.
    store(lanes[0] + i, __builtin_shufflevector(ab_low, cd_low, 0, 1, 4, 5));
    store(lanes[1] + i, __builtin_shufflevector(ab_low, cd_low, 2, 3, 6, 7));
    store(lanes[2] + i, __builtin_shufflevector(ab_high, cd_high, 0, 1, 4, 5));
    store(lanes[3] + i, __builtin_shufflevector(ab_high, cd_high, 2, 3, 6, 7));
  }
  for (; i < n; ++i) {
    const Words s = load(base + 16 * i);
    bits |= s;
    delta_bits |= s - previous;
    previous = s;
    for (int w = 0; w < 4; ++w) lanes[w][i] = s[w];
  }
  for (int w = 0; w < 4; ++w) {
    scan.width[w] = bits_required(bits[w]);
    scan.delta_width[w] = bits_required(delta_bits[w]);
  }
  return scan;
}

}  // namespace vinlo
