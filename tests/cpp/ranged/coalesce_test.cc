// The merge rule of planned ranges: gap bytes against useful bytes, touching
// and overlapping ranges, the length cap, and a deterministic order.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "vinlo/src/read/ranged_read.h"

namespace {

using vinlo::ByteRange;
using vinlo::FetchPolicy;

std::string show(const std::vector<ByteRange>& ranges) {
  std::string out;
  for (const ByteRange& r : ranges) {
    out += "[" + std::to_string(r.offset) + "," + std::to_string(r.offset + r.length) + ")";
  }
  return out;
}

struct Case {
  const char* what;
  std::vector<ByteRange> in;  // offset, length
  FetchPolicy policy;
  const char* expected;
};

TEST(Coalesce, Cases) {
  const Case cases[] = {
      {"empty", {}, {0.25, 0}, ""},
      {"gap within the ratio: 0.25 x 200 is not below 50", {{0, 100}, {150, 100}}, {0.25, 0},
       "[0,250)"},
      {"gap beyond the ratio", {{0, 100}, {150, 100}}, {0.2, 0}, "[0,100)[150,250)"},
      {"NaN ratio splits at every gap", {{0, 100}, {150, 100}}, {NAN, 0}, "[0,100)[150,250)"},
      {"NaN ratio still merges touching ranges", {{0, 100}, {100, 100}}, {NAN, 0}, "[0,200)"},
      {"touching ranges merge at ratio 0", {{0, 100}, {100, 100}}, {0.0, 0}, "[0,200)"},
      {"touching ranges split at the cap", {{0, 100}, {100, 100}}, {0.0, 150}, "[0,100)[100,200)"},
      {"touching ranges exactly at the cap", {{0, 100}, {100, 50}}, {0.0, 150}, "[0,150)"},
      {"a range inside the run ignores the cap", {{0, 300}, {10, 10}}, {0.0, 100}, "[0,300)"},
      {"a single range longer than the cap stays whole", {{500, 1000}}, {0.0, 10}, "[500,1500)"},
      {"overlapping ranges merge at ratio 0", {{0, 100}, {50, 100}}, {0.0, 0}, "[0,150)"},
      {"unsorted input", {{300, 10}, {0, 10}, {10, 10}}, {0.0, 0}, "[0,20)[300,310)"},
      {"gap counted over the whole run", {{0, 10}, {20, 10}, {40, 100}}, {0.5, 0}, "[0,140)"},
      // After [0,10) [20,30): U 20, G 10, ratio 0.5 bridges; then [100,110):
      // U 30, G 80, 15 < 80 splits.
      {"the run's history decides", {{0, 10}, {20, 10}, {100, 10}}, {0.5, 0}, "[0,30)[100,110)"},
      {"a split starts a fresh run", {{0, 10}, {100, 10}, {115, 10}}, {0.3, 0},
       "[0,10)[100,125)"},
      {"equal offsets past the cap split", {{0, 50}, {0, 10}, {0, 30}}, {0.0, 20},
       "[0,10)[0,30)[0,50)"},
  };
  for (const Case& c : cases) {
    std::vector<ByteRange> out = {{1, 1}};  // cleared first
    vinlo::coalesce(c.in, c.policy, &out);
    EXPECT_EQ(show(out), c.expected) << c.what;
  }
}

// Ranges with equal offsets come out in the same order whatever order they
// went in, so a capped plan is the same on every run.
TEST(Coalesce, EqualOffsetsAreOrderedByLength) {
  std::vector<ByteRange> a = {{0, 40}, {0, 10}, {50, 5}, {0, 25}};
  std::vector<ByteRange> b = {{0, 25}, {50, 5}, {0, 40}, {0, 10}};
  // With a cap of 20 the shortest first range decides where the runs split.
  std::vector<ByteRange> out_a, out_b;
  vinlo::coalesce(a, FetchPolicy{1.0, 20}, &out_a);
  vinlo::coalesce(b, FetchPolicy{1.0, 20}, &out_b);
  EXPECT_EQ(show(out_a), show(out_b));
  EXPECT_EQ(show(out_a), "[0,10)[0,25)[0,40)[50,55)");
}

}  // namespace
