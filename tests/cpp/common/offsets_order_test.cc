#include "vinlo/src/common/offsets_order.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "tolvek/kernels/simd_dispatch.h"

namespace vinlo {
namespace {

// Runs `body` on the processor's own pass (AVX2 where it has it) and on the
// portable one.
template <class Body>
void on_both_paths(Body&& body) {
  for (const bool portable : {false, true}) {
    SCOPED_TRACE(portable ? "portable pass" : "processor's pass");
    tolvek::ops::kernels_force_portable(portable);
    body();
  }
  tolvek::ops::kernels_force_portable(false);
}

// The rule offset by offset: none negative, none below the one before it
// (`previous` before the first), none past the elements.
bool in_order_one_by_one(const std::vector<int32_t>& offsets, int32_t previous,
                         uint32_t element_count) {
  int32_t before = previous;
  for (const int32_t value : offsets) {
    if (value < 0 || value < before || static_cast<uint32_t>(value) > element_count) return false;
    before = value;
  }
  return true;
}

// Lengths around the passes' blocks of 16 and 32 and steps of 4 and 8 after
// the first offset, so that a fault lies in every block, step and tail
// position of either.
std::vector<size_t> lengths() {
  std::vector<size_t> n;
  for (size_t i = 0; i <= 72; ++i) n.push_back(i);
  for (size_t i : {95, 96, 97, 98, 1000}) n.push_back(i);
  return n;
}

// Each kind of fault at one position of offsets 1, 3, 5, ... (after
// `previous`): the rest stay as they were, so that only that position can
// tell. A negative offset amid positive ones is in order as unsigned words.
enum class Fault { kDip, kNegative, kLowest, kPast };

std::vector<int32_t> with_fault(size_t n, size_t at, Fault fault, int32_t previous,
                                uint32_t* element_count) {
  std::vector<int32_t> offsets(n);  // exactly n: a read past them is caught
  for (size_t i = 0; i < n; ++i) offsets[i] = previous + 1 + 2 * static_cast<int32_t>(i);
  *element_count = static_cast<uint32_t>(offsets[n - 1]);
  switch (fault) {
    case Fault::kDip:
      offsets[at] = (at == 0 ? previous : offsets[at - 1]) - 1;
      break;
    case Fault::kNegative:
      offsets[at] = -1;
      break;
    case Fault::kLowest:
      offsets[at] = INT32_MIN;
      break;
    case Fault::kPast:  // the elements end before this offset
      *element_count = static_cast<uint32_t>(offsets[at]) - 1;
      break;
  }
  return offsets;
}

// In order, one element short, and each fault at each position.
void expect_the_rules_answers() {
  for (const int32_t previous : {0, 7}) {
    for (const size_t n : lengths()) {
      std::vector<int32_t> offsets(n);
      for (size_t i = 0; i < n; ++i) offsets[i] = previous + static_cast<int32_t>(i / 3);
      const uint32_t last = n == 0 ? 0 : static_cast<uint32_t>(offsets[n - 1]);
      EXPECT_TRUE(offsets_in_order(offsets.data(), n, previous, last)) << n;
      EXPECT_TRUE(in_order_one_by_one(offsets, previous, last)) << n;
      if (last > 0) {
        EXPECT_FALSE(offsets_in_order(offsets.data(), n, previous, last - 1)) << n;
      }
      for (size_t at = 0; at < n; ++at) {
        for (const Fault fault : {Fault::kDip, Fault::kNegative, Fault::kLowest, Fault::kPast}) {
          uint32_t element_count = 0;
          const std::vector<int32_t> faulty = with_fault(n, at, fault, previous, &element_count);
          ASSERT_FALSE(in_order_one_by_one(faulty, previous, element_count));
          EXPECT_FALSE(offsets_in_order(faulty.data(), n, previous, element_count))
              << "length " << n << ", fault " << static_cast<int>(fault) << " at " << at
              << ", after " << previous;
        }
      }
    }
  }
}

TEST(OffsetsOrder, BothPassesAgreeWithTheRuleForEveryFaultAtEveryPosition) {
  on_both_paths(expect_the_rules_answers);
}

TEST(OffsetsOrder, TheWholeRangeOfOffsetsAndElementCounts) {
  on_both_paths([] {
    std::vector<int32_t> top(37, INT32_MAX);
    top[0] = 0;
    top[1] = INT32_MAX - 1;
    EXPECT_TRUE(offsets_in_order(top.data(), top.size(), 0, UINT32_MAX));
    EXPECT_TRUE(offsets_in_order(top.data(), top.size(), 0, INT32_MAX));
    EXPECT_FALSE(offsets_in_order(top.data(), top.size(), 0, INT32_MAX - 1));
    const std::vector<int32_t> zeros(37, 0);
    EXPECT_TRUE(offsets_in_order(zeros.data(), zeros.size(), 0, 0));
    EXPECT_FALSE(offsets_in_order(zeros.data(), zeros.size(), 1, 0));
  });
}

}  // namespace
}  // namespace vinlo
