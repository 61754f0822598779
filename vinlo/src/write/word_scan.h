// Passes over arrays of 32-bit words that the encoder makes for every column
// of every row group: each reads its input once, in vector registers where
// the processor has them, with results identical to the row-by-row rules.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tolvek/core/string_layout.h"

namespace vinlo {

// What one pass over selection codes finds.
struct CodeScan {
  uint32_t largest = 0;   // 0 for no codes
  bool identity = true;   // codes[i] == i for every i
  bool constant = true;   // every code is 0
};

CodeScan scan_codes(const uint32_t* codes, std::size_t n);

// What splitting slots into their four lanes of words finds, per lane: the
// bit width of its largest word and of its largest wrapping difference from
// the previous slot's word (the first slot differs by 0).
struct LaneScan {
  unsigned width[4] = {0, 0, 0, 0};
  unsigned delta_width[4] = {0, 0, 0, 0};
};

// Writes word w of slot i to lanes[w][i].
LaneScan split_slot_lanes(const TolvekStringSlot* slots, std::size_t n, uint32_t* const lanes[4]);

}  // namespace vinlo
