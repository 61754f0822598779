// Every system call the keep makes, refused in turn: a mapping (of a block,
// of a table leaf), an unmapping, a resize, advice. Whichever is refused, a
// request gets a block or null, never a block another holds; the books stay
// whole; and what a refused unmapping left goes back with the next.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "keep_testing.h"
#include "system_calls.h"
#include "testing/sanitizer.h"
#include "tolvek/core/block_keep.h"
#include "tolvek/core/vector_alloc.h"

namespace keep_test {
namespace {

// The keep's rules over the blocks held: a request whose table leaf could not
// be mapped was served by malloc instead, which the keep does not hold.
bool books_hold(const std::vector<void*>& held) {
  std::vector<void*> mapped;
  for (void* p : held) {
    if (tolvek_keep::find_block(p) != nullptr) mapped.push_back(p);
  }
  return broken_rule(mapped) == nullptr;
}

// Requests and releases that take every path of the keep: fresh mappings,
// a kept block grown for a request an eighth larger, a kept block found
// again, blocks given way to the bound and to idleness, one released at
// once, and everything given back. Returns 0, or the number of the check that
// failed.
int every_path() {
  std::vector<void*> held;
  auto take = [&](uint64_t bytes) -> bool {
    void* p = tolvek_malloc(bytes);
    if (p == nullptr) return books_hold(held);  // refused: allowed
    std::memset(p, 0x5a, bytes);
    held.push_back(p);
    return books_hold(held);
  };
  auto give = [&](size_t i, bool now) -> bool {
    if (i >= held.size()) return true;
    void* p = held[i];
    held.erase(held.begin() + static_cast<long>(i));
    (now ? tolvek_free_now : tolvek_free)(p);
    return books_hold(held);
  };
  // A kept block grown for a request a little larger.
  if (!take(64 * kMiB) || !give(0, false) || !take(72 * kMiB) || !give(0, false)) return 11;
  tolvek_release_unused();
  if (!take(8 * kMiB) || !take(200 * kKiB) || !take(100 * kMiB)) return 1;
  if (!give(0, false) || !take(8 * kMiB)) return 2;  // found again
  if (!give(1, true)) return 3;                      // released at once
  if (!take(170 * kMiB) || !give(0, false) || !give(0, false)) return 4;  // past the floor
  if (!take(30 * kMiB) || !take(60 * kMiB)) return 5;                      // room made under the bound
  tolvek_testing_set_keep_idle_ms(1);
  usleep(20 * 1000);
  if (!give(0, false) || !take(3 * kMiB)) return 6;  // idle blocks go
  tolvek_testing_set_keep_idle_ms(0);
  for (void* p : held) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    if (bytes[0] != 0x5a) return 7;
  }
  while (!held.empty()) {
    if (!give(held.size() - 1, false)) return 8;
  }
  tolvek_release_unused();
  if (broken_rule({}) != nullptr) return 9;
  // What a refused unmapping kept goes back with the next release of all.
  refuse_nth_call(0);
  tolvek_release_unused();
  return tolvek_kept_bytes() == 0 && broken_rule({}) == nullptr ? 0 : 10;
}

TEST(KeepRefusals, EverySystemCallRefusedInTurn) {
  // Its children run all at once, one thread each. Under ThreadSanitizer each
  // held up to 1.5 GB with the shadow of the pages it wrote, 19 GB together.
  if (testing_support::kThreadSanitizer) GTEST_SKIP() << "its children need some 20 GB under ThreadSanitizer";
  // How many calls the paths make, in a process like those below.
  const auto counted = in_children({[] {
    reset_calls();
    const int failed = every_path();
    return failed != 0 ? -failed
                       : static_cast<int>(calls(Call::kMmap) + calls(Call::kMunmap) + calls(Call::kMremap) +
                                          calls(Call::kMadvise));
  }});
  ASSERT_TRUE(counted[0].has_value());
  ASSERT_GT(*counted[0], 10) << "the paths failed unrefused: " << *counted[0];
  const int total = *counted[0];
  std::vector<std::function<int()>> bodies;
  for (int nth = 1; nth <= total; ++nth) {
    bodies.push_back([nth] {
      refuse_nth_call(nth);
      const int failed = every_path();
      return failed != 0 ? failed : refused() ? 0 : 100;
    });
  }
  const auto results = in_children(bodies);
  for (int nth = 1; nth <= total; ++nth) {
    EXPECT_EQ(results[static_cast<size_t>(nth - 1)], std::optional<int>(0)) << "call " << nth << " refused";
  }
}

// A kept block an eighth smaller than a request at most is grown for it by the
// kernel: what was written there is still there. Where the kernel refuses (the
// block is no longer one mapping), the request gets fresh pages and the block
// stays kept, as it was.
TEST(KeepRefusals, AKeptBlockIsGrownAndARefusedMoveChangesNothing) {
  const auto results = in_children({[]() -> int {
    const uint64_t a_bytes = 64 * kMiB;
    const uint64_t b_bytes = 72 * kMiB;
    const uint64_t c_bytes = 80 * kMiB;
    auto* a = static_cast<unsigned char*>(tolvek_malloc(a_bytes));
    std::memset(a, 7, a_bytes);
    tolvek_free(a);
    auto* b = static_cast<unsigned char*>(tolvek_malloc(b_bytes));
    if (b == nullptr || b[0] != 7 || b[a_bytes - 1] != 7 || b[b_bytes - 1] != 0) return 1;  // a's pages
    if (tolvek_kept_bytes() != 0 || broken_rule({b}) != nullptr) return 2;
    tolvek_free(b);
    // Two mappings now: advice on its middle alone splits it.
    madvise(b + b_bytes / 4, b_bytes / 2, MADV_HUGEPAGE);
    refuse_spanning_moves(true);
    auto* c = static_cast<unsigned char*>(tolvek_malloc(c_bytes));
    refuse_spanning_moves(false);
    if (c == nullptr || spanning_moves_refused() != 1) return 3;
    if (c[0] != 0 || c[c_bytes - 1] != 0) return 4;  // fresh pages
    if (tolvek_kept_bytes() != b_bytes || broken_rule({c}) != nullptr) return 5;
    auto* again = static_cast<unsigned char*>(tolvek_malloc(b_bytes));  // b, kept as it was
    if (again != b || b[0] != 7) return 6;
    tolvek_free(again);
    tolvek_free(c);
    return 0;
  }});
  EXPECT_EQ(results[0], std::optional<int>(0));
}

// Huge-page advice is given on the whole block, redzones and all, so that it
// stays one mapping: grown for a request an eighth larger where the kernel
// moves one mapping per call, it keeps its pages.
TEST(KeepRefusals, HugePageAdviceLeavesABlockOneMapping) {
  const auto results = in_children({[]() -> int {
    auto* a = static_cast<unsigned char*>(tolvek_malloc(64 * kMiB));
    std::memset(a, 7, 64 * kMiB);
    if (!tolvek_keep::advise_huge_pages(a)) return 1;
    if (broken_rule({a}) != nullptr) return 2;
    tolvek_free(a);
    refuse_spanning_moves(true);
    auto* b = static_cast<unsigned char*>(tolvek_malloc(72 * kMiB));
    refuse_spanning_moves(false);
    if (b == nullptr || spanning_moves_refused() != 0) return 3;
    if (b[0] != 7 || b[64 * kMiB - 1] != 7) return 4;  // a's pages
    tolvek_free(b);
    return 0;
  }});
  EXPECT_EQ(results[0], std::optional<int>(0));
}

// A refused unmapping keeps the block's address range the keep's, its pages
// given back at once, and tries again when blocks next go back.
TEST(KeepRefusals, ARefusedUnmappingGivesThePagesBackAndTriesAgain) {
  const auto results = in_children({[]() -> int {
    void* p = tolvek_malloc(16 * kMiB);
    std::memset(p, 1, 16 * kMiB);
    tolvek_free(p);
    reset_calls();
    refuse_nth_call(1);
    tolvek_release_unused();
    if (!refused() || calls(Call::kMunmap) != 1) return 1;
    if (tolvek_kept_bytes() != 16 * kMiB) return 2;  // still the keep's
    unsigned char resident = 1;
    if (mincore(p, 4096, &resident) != 0 || (resident & 1) != 0) return 3;  // its pages gone
    if (broken_rule({}) != nullptr) return 4;
    tolvek_release_unused();
    if (tolvek_kept_bytes() != 0 || any_page_mapped(p, 16 * kMiB)) return 5;
    return broken_rule({}) != nullptr ? 6 : 0;
  }});
  EXPECT_EQ(results[0], std::optional<int>(0));
}

}  // namespace
}  // namespace keep_test
