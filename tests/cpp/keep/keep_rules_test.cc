// The keep's rules, each case in a process of its own (keep_testing.h): which
// kept block serves a request, the bound, when kept memory goes back, and
// which pointers the table takes for mapped blocks.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "keep_testing.h"
#include "system_calls.h"
#include "testing/sanitizer.h"
#include "tolvek/core/block_keep.h"
#include "tolvek/core/vector_alloc.h"

namespace keep_test {
namespace {

// A request takes the smallest kept block that holds it with at most half the
// request to spare, whole, or one an eighth smaller at most, grown by the
// kernel with its pages; anything else is left for a request of its own size,
// and a block is handed out once. Each kept block is filled with its own byte,
// so that the request shows whose pages it got.
TEST(KeepRules, ARequestTakesTheSmallestKeptBlockNearItsSize) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  struct Case {
    const char* what;
    std::vector<uint64_t> kept;  // released in this order before the request
    uint64_t request;
    int taken;  // the index of the kept block whose pages the request gets, or -1
  };
  const Case cases[] = {
      {"the same size", {8 * kMiB}, 8 * kMiB, 0},
      {"a page less", {8 * kMiB}, 8 * kMiB - page, 0},
      {"half the request to spare", {12 * kMiB}, 8 * kMiB, 0},
      {"a page more than half to spare", {12 * kMiB + page}, 8 * kMiB, -1},
      {"the whole request to spare", {16 * kMiB}, 8 * kMiB, -1},
      {"the smallest that holds it", {11 * kMiB, 9 * kMiB, 10 * kMiB}, 8 * kMiB + page, 1},
      {"the smallest of its class", {8 * kMiB + 3 * page, 8 * kMiB + page, 8 * kMiB + 2 * page}, 8 * kMiB, 1},
      {"not one too small", {7 * kMiB, 9 * kMiB}, 8 * kMiB, 1},
      {"another class", {256 * kKiB, 384 * kKiB}, 300 * kKiB, 1},
      {"the smallest blocks", {128 * kKiB}, 128 * kKiB, 0},
      {"a page too small: grown", {8 * kMiB}, 8 * kMiB + page, 0},
      {"an eighth too small: grown", {7 * kMiB}, 8 * kMiB, 0},
      {"more than an eighth too small", {7 * kMiB - page}, 8 * kMiB, -1},
  };
  std::vector<std::function<int()>> bodies;
  for (const Case& c : cases) {
    bodies.push_back([&c]() -> int {
      if (broken_rule({}) != nullptr) return 1;
      std::vector<unsigned char*> blocks;
      for (size_t i = 0; i < c.kept.size(); ++i) {
        blocks.push_back(static_cast<unsigned char*>(tolvek_malloc(c.kept[i])));
        std::memset(blocks.back(), static_cast<int>(i + 1), c.kept[i]);
      }
      for (unsigned char* p : blocks) tolvek_free(p);
      auto* got = static_cast<unsigned char*>(tolvek_malloc(c.request));
      if (got == nullptr) return 2;
      if (got[0] != c.taken + 1) return 3;
      const uint64_t real = tolvek_real_size(got);
      if (c.taken >= 0 && real != std::max(c.request, c.kept[static_cast<size_t>(c.taken)])) return 4;
      if (c.taken < 0 && real != c.request) return 4;
      std::memset(got, 1, c.request);
      // Handed out once: a second request of the size gets another block.
      void* second = tolvek_malloc(c.request);
      if (second == nullptr || second == got) return 5;
      if (broken_rule({got, second}) != nullptr) return 6;
      tolvek_free(got);
      tolvek_free(second);
      return broken_rule({}) != nullptr ? 7 : 0;
    });
  }
  const auto results = in_children(bodies);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(results[i], std::optional<int>(0)) << cases[i].what;
}

// Among kept blocks of one size the highest address comes first, for a
// request that takes one whole and for one that grows it, whatever order they
// were released in: a batch that releases its buffers in the order it took
// them gets each back where it was.
TEST(KeepRules, AmongBlocksOfOneSizeTheHighestAddressComesFirst) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  struct Case {
    const char* what;
    std::vector<int> released;  // the order of release, by rank of address, highest 0
    uint64_t request;           // each request, four times
  };
  const Case cases[] = {
      {"released highest first", {0, 1, 2, 3}, 8 * kMiB},
      {"released lowest first", {3, 2, 1, 0}, 8 * kMiB},
      {"released in no order", {2, 0, 3, 1}, 8 * kMiB},
      {"grown, released highest first", {0, 1, 2, 3}, 8 * kMiB + page},
      {"grown, released lowest first", {3, 2, 1, 0}, 8 * kMiB + page},
  };
  std::vector<std::function<int()>> bodies;
  for (const Case& c : cases) {
    bodies.push_back([&c]() -> int {
      std::vector<unsigned char*> blocks;
      for (int i = 0; i < 4; ++i) blocks.push_back(static_cast<unsigned char*>(tolvek_malloc(8 * kMiB)));
      std::sort(blocks.begin(), blocks.end(), std::greater<>());
      for (size_t i = 0; i < blocks.size(); ++i) std::memset(blocks[i], static_cast<int>(i + 1), 8 * kMiB);
      for (int rank : c.released) tolvek_free(blocks[static_cast<size_t>(rank)]);
      if (broken_rule({}) != nullptr) return 1;
      // Each request gets the pages of the highest block still kept.
      std::vector<void*> got;
      for (int i = 0; i < 4; ++i) {
        auto* p = static_cast<unsigned char*>(tolvek_malloc(c.request));
        if (p == nullptr) return 2;
        if (p[0] != i + 1) return 3 + i;
        got.push_back(p);
      }
      if (broken_rule(got) != nullptr) return 8;
      for (void* p : got) tolvek_free(p);
      return 0;
    });
  }
  const auto results = in_children(bodies);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(results[i], std::optional<int>(0)) << cases[i].what;
}

// What is kept stays within the bound: the floor, or what the process held at
// once within the idle time when more; the oldest go first.
TEST(KeepRules, TheBoundIsTheFloorOrWhatWasHeldAtOnce) {
  constexpr uint64_t kFloor = tolvek_keep::kKeepFloor;
  const auto results = in_children({
      // Released one at a time, none near another: within the floor, the
      // newest kept, the older gone to make room for it.
      [] {
        const uint64_t sizes[] = {kFloor / 8, kFloor / 4, kFloor / 2, kFloor / 4 * 3};
        void* last = nullptr;
        for (uint64_t n : sizes) {
          last = tolvek_malloc(n);
          if (last == nullptr) return 1;
          tolvek_free(last);
        }
        if (tolvek_kept_bytes() != kFloor / 4 * 3) return 2;
        if (broken_rule({}) != nullptr) return 3;
        void* again = tolvek_malloc(kFloor / 4 * 3);
        if (again != last) return 4;
        tolvek_free(again);
        return 0;
      },
      // Nine blocks of an eighth of the floor held at once: all kept, and
      // all found again by the next nine requests.
      [] {
        std::vector<void*> blocks;
        for (int i = 0; i < 9; ++i) blocks.push_back(tolvek_malloc(kFloor / 8));
        for (void* p : blocks) tolvek_free(p);
        if (tolvek_kept_bytes() != 9 * (kFloor / 8)) return 1;
        if (broken_rule({}) != nullptr) return 2;
        std::vector<void*> again;
        for (int i = 0; i < 9; ++i) again.push_back(tolvek_malloc(kFloor / 8));
        if (tolvek_kept_bytes() != 0) return 3;
        std::sort(blocks.begin(), blocks.end());
        std::sort(again.begin(), again.end());
        if (again != blocks) return 4;
        for (void* p : again) tolvek_free(p);
        return 0;
      },
      // Held past the floor and asked for again after a pause: the bound
      // is judged again only where a request finds nothing near, so every
      // block is found.
      [] {
        tolvek_testing_set_keep_idle_ms(100);
        std::vector<void*> blocks;
        for (int i = 0; i < 9; ++i) blocks.push_back(tolvek_malloc(kFloor / 8));
        for (void* p : blocks) tolvek_free(p);
        usleep(300 * 1000);
        std::vector<void*> again;
        for (int i = 0; i < 9; ++i) again.push_back(tolvek_malloc(kFloor / 8));
        std::sort(blocks.begin(), blocks.end());
        std::sort(again.begin(), again.end());
        if (again != blocks) return 1;
        for (void* p : again) tolvek_free(p);
        // A request near nothing dates them; past the idle time from then,
        // the next such request gives them back, and the most held at once is
        // what is held then.
        void* small = tolvek_malloc(2 * kMiB);
        usleep(300 * 1000);
        void* other = tolvek_malloc(20 * kMiB);
        if (tolvek_kept_bytes() != 0) return 2;
        tolvek_free(small);
        tolvek_free(other);
        return broken_rule({}) != nullptr ? 3 : 0;
      },
  });
  EXPECT_EQ(results[0], std::optional<int>(0)) << "one at a time";
  EXPECT_EQ(results[1], std::optional<int>(0)) << "held at once";
  EXPECT_EQ(results[2], std::optional<int>(0)) << "held past the floor, after a pause";
}

// The bound remembers what was held at once in two windows of the idle time
// at least, each ended where a request finds nothing near: the most held
// within the idle time always counts, a most held is forgotten one window
// after its own, and a block counts as held only once it is mapped. Blocks of
// 100 MiB, never written, so that what is held passes the floor.
TEST(KeepRules, TheBoundRemembersWhatWasHeldWithinTheIdleTime) {
  constexpr uint64_t kBlock = 100 * kMiB;
  // Held at once, then released: n blocks of `bytes`.
  auto hold_at_once = [](int n, uint64_t bytes) {
    std::vector<void*> blocks;
    for (int i = 0; i < n; ++i) blocks.push_back(tolvek_malloc(bytes));
    for (void* p : blocks) tolvek_free(p);
    return blocks;
  };
  // A request that finds nothing near, not kept after it: where idleness is
  // judged.
  auto judge = [] { tolvek_free_now(tolvek_malloc(kMiB)); };
  const auto results = in_children({
      // 800 MiB held, then 500 of it again half the idle time later: a
      // request after the idle time from the first still keeps the 500 MiB,
      // which the next read finds whole.
      [&]() -> int {
        tolvek_testing_set_keep_idle_ms(200);
        hold_at_once(8, kBlock);
        judge();
        usleep(100 * 1000);
        std::vector<void*> again = hold_at_once(5, kBlock);
        usleep(120 * 1000);
        judge();
        if (broken_rule({}) != nullptr) return 1;
        std::vector<void*> third;
        for (int i = 0; i < 5; ++i) third.push_back(tolvek_malloc(kBlock));
        std::sort(again.begin(), again.end());
        std::sort(third.begin(), third.end());
        if (third != again) return 2;
        for (void* p : third) tolvek_free(p);
        return 0;
      },
      // Each block (of a size of its own) taken and released alone, round
      // after round past the idle time: none is idle, but what was held at
      // once is forgotten after two windows, and the blocks past the floor go.
      [&]() -> int {
        tolvek_testing_set_keep_idle_ms(100);
        std::vector<void*> blocks;
        for (uint64_t i = 0; i < 8; ++i) blocks.push_back(tolvek_malloc(kBlock + i * kMiB));
        for (void* p : blocks) tolvek_free(p);
        judge();
        if (tolvek_kept_bytes() != 8 * kBlock + 28 * kMiB) return 1;
        for (int round = 0; round < 3; ++round) {
          usleep(120 * 1000);
          for (uint64_t i = 0; i < 8; ++i) tolvek_free(tolvek_malloc(kBlock + i * kMiB));
          judge();
        }
        if (tolvek_kept_bytes() > tolvek_keep::kKeepFloor) return 2;
        return broken_rule({}) != nullptr ? 3 : 0;
      },
      // A request the system refused raises the bound by nothing: 15 blocks
      // of 20 MiB and then 15 of 41 MiB held at once leave the 41 MiB ones
      // kept, the bound what was held at once.
      [&]() -> int {
        refuse_maps_over(kMiB << 10);
        uint64_t bytes = 0;
        if (tolvek_keep::map_block(uint64_t{32} << 30, &bytes) != nullptr) return 1;
        refuse_maps_over(0);
        if (broken_rule({}) != nullptr) return 2;
        hold_at_once(15, 20 * kMiB);
        std::vector<void*> large = hold_at_once(15, 41 * kMiB);
        if (tolvek_kept_bytes() != 15 * 41 * kMiB) return 3;
        std::sort(large.begin(), large.end());
        std::vector<void*> again;
        for (int i = 0; i < 15; ++i) again.push_back(tolvek_malloc(41 * kMiB));
        std::sort(again.begin(), again.end());
        if (again != large) return 4;
        for (void* p : again) tolvek_free(p);
        return broken_rule({}) != nullptr ? 5 : 0;
      },
  });
  EXPECT_EQ(results[0], std::optional<int>(0)) << "the most held within the idle time";
  EXPECT_EQ(results[1], std::optional<int>(0)) << "forgotten after two windows";
  EXPECT_EQ(results[2], std::optional<int>(0)) << "a refused request";
}

// Kept memory goes back once it has waited past the idle time, judged where a
// request finds nothing near its size: that request dates what was kept since
// the one before, and gives back what has waited longer than the idle time
// since it was dated. Never at a release, never at a request that finds its
// block: a read after a pause finds its blocks. All of it goes back when asked.
TEST(KeepRules, IdleMemoryGoesBackWhenARequestFindsNothingNear) {
  const auto results = in_children({
      [] {
        tolvek_testing_set_keep_idle_ms(50);
        void* a = tolvek_malloc(8 * kMiB);
        void* b = tolvek_malloc(2 * kMiB);
        void* c = tolvek_malloc(512 * kKiB);
        std::memset(a, 1, 8 * kMiB);
        tolvek_free(a);
        tolvek_free(b);
        void* d = tolvek_malloc(20 * kMiB);  // nothing near: a and b dated now
        usleep(200 * 1000);
        tolvek_free(c);  // a release: nothing goes
        if (tolvek_kept_bytes() != 8 * kMiB + 2 * kMiB + 512 * kKiB) return 1;
        if (tolvek_malloc(8 * kMiB) != a) return 2;  // found: nothing goes
        void* e = tolvek_malloc(40 * kMiB);          // nothing near: b is idle, c is dated
        if (tolvek_kept_bytes() != 512 * kKiB) return 3;
        if (!gone_but_for(b, 2 * kMiB, e, 40 * kMiB)) return 4;
        usleep(200 * 1000);
        void* f = tolvek_malloc(60 * kMiB);  // nothing near: c is idle now
        if (tolvek_kept_bytes() != 0) return 5;
        if (broken_rule({a, d, e, f}) != nullptr) return 6;
        for (void* p : {a, d, e, f}) tolvek_free(p);
        return 0;
      },
      [] {
        void* a = tolvek_malloc(8 * kMiB);
        void* b = tolvek_malloc(kMiB / 4);
        tolvek_free(a);
        tolvek_free(b);
        if (tolvek_kept_bytes() != 8 * kMiB + kMiB / 4) return 1;
        tolvek_release_unused();
        if (tolvek_kept_bytes() != 0) return 2;
        if (any_page_mapped(a, 8 * kMiB) || any_page_mapped(b, kMiB / 4)) return 3;
        return broken_rule({}) != nullptr ? 4 : 0;
      },
  });
  EXPECT_EQ(results[0], std::optional<int>(0)) << "idle time";
  EXPECT_EQ(results[1], std::optional<int>(0)) << "on request";
}

// A block's age counts from the first request after its release that finds
// nothing near, never from the release: after a pause of any length the
// first such request keeps it, and one a little past the idle time after
// that gives it back. The clock is read there alone, under the keep's lock:
// a request that finds its block, and a release, read none.
TEST(KeepRules, AnAgeCountsFromTheFirstRequestThatFindsNothingNear) {
  const auto results = in_children({
      [] {
        tolvek_testing_set_keep_idle_ms(300);
        void* a = tolvek_malloc(8 * kMiB);
        tolvek_free(a);
        usleep(450 * 1000);
        tolvek_free_now(tolvek_malloc(20 * kMiB));  // nothing near: a dated now
        if (tolvek_kept_bytes() != 8 * kMiB) return 1;
        usleep(420 * 1000);
        tolvek_free_now(tolvek_malloc(20 * kMiB));  // past the idle time: a goes
        if (tolvek_kept_bytes() != 0) return 2;
        return broken_rule({}) != nullptr ? 3 : 0;
      },
      [] {
        void* a = tolvek_malloc(8 * kMiB);
        reset_clock_reads();
        tolvek_free(a);
        a = tolvek_malloc(8 * kMiB);  // found
        tolvek_free(a);
        if (clock_reads() != 0) return 1;
        void* b = tolvek_malloc(20 * kMiB);  // nothing near
        if (clock_reads() != 1) return 2;
        if (clock_reads_unlocked() != 0) return 3;
        tolvek_free(b);
        return 0;
      },
  });
  EXPECT_EQ(results[0], std::optional<int>(0)) << "dated after a pause";
  EXPECT_EQ(results[1], std::optional<int>(0)) << "where the clock is read";
}

// The table tells held mapped blocks from every other pointer: blocks side by
// side (two may start in one 256 KiB), a pointer inside a block, a pointer
// malloc returned, a kept block.
TEST(KeepRules, OnlyAHeldBlocksStartIsFound) {
  const auto results = in_children({[]() -> int {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    std::vector<void*> blocks;
    for (int i = 0; i < 64; ++i) blocks.push_back(tolvek_malloc(128 * kKiB));
    for (void* p : blocks) {
      tolvek_keep::BlockEntry* e = tolvek_keep::find_block(p);
      if (e == nullptr || e->bytes != 128 * kKiB || tolvek_real_size(p) != 128 * kKiB) return 1;
      if (tolvek_keep::find_block(static_cast<char*>(p) + page) != nullptr) return 2;
    }
    void* small = std::malloc(1000);
    if (tolvek_keep::find_block(small) != nullptr) return 3;
    std::free(small);
    if (broken_rule(blocks) != nullptr) return 4;
    void* last = blocks.back();
    blocks.pop_back();
    tolvek_free(last);
    if (tolvek_keep::find_block(last) != nullptr) return 5;  // kept now
    for (void* p : blocks) tolvek_free(p);
    if (tolvek_kept_bytes() != 64 * 128 * kKiB) return 6;
    return broken_rule({}) != nullptr ? 7 : 0;
  }});
  EXPECT_EQ(results[0], std::optional<int>(0));
}

// The rules check sees a held block's entry gone wrong: linked as if kept, or
// reaching over the start of another block. Each entry is set back before
// its block is released.
TEST(KeepRules, TheRulesCheckSeesABrokenEntry) {
  struct Case {
    const char* what;
    void (*spoil)(tolvek_keep::BlockEntry* first, tolvek_keep::BlockEntry* second);
  };
  const Case cases[] = {
      {"a held block on a list", [](tolvek_keep::BlockEntry* first,
                                    tolvek_keep::BlockEntry* second) { first->age_next = second; }},
      {"two blocks overlapping",
       [](tolvek_keep::BlockEntry* first, tolvek_keep::BlockEntry* second) {
         first->bytes = second->at - first->at + 128 * kKiB;
       }},
  };
  std::vector<std::function<int()>> bodies;
  for (const Case& c : cases) {
    bodies.push_back([&c]() -> int {
      std::vector<void*> held = {tolvek_malloc(kMiB), tolvek_malloc(kMiB)};
      std::sort(held.begin(), held.end());
      tolvek_keep::BlockEntry* first = tolvek_keep::find_block(held[0]);
      tolvek_keep::BlockEntry* second = tolvek_keep::find_block(held[1]);
      if (first == nullptr || second == nullptr || broken_rule(held) != nullptr) return 1;
      const uint64_t bytes = first->bytes;
      c.spoil(first, second);
      const char* why = broken_rule(held);
      first->bytes = bytes;
      first->age_next = nullptr;
      if (why == nullptr) return 2;
      if (broken_rule(held) != nullptr) return 3;
      for (void* p : held) tolvek_free(p);
      return 0;
    });
  }
  const auto results = in_children(bodies);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(results[i], std::optional<int>(0)) << cases[i].what;
}

// Whether malloc finds room for `bytes`; the block escapes, so that no
// compiler takes the call out.
bool system_allocates(uint64_t bytes) {
  void* p = std::malloc(bytes);
  asm volatile("" : : "r"(p) : "memory");
  const bool met = p != nullptr;
  std::free(p);
  return met;
}

// Kept blocks never make an allocation of the library's fail: a request the
// system refuses while blocks are kept gives them back and is asked again,
// both where the keep maps a block and where malloc serves a small one. Each
// case under an address-space limit a little above what the process holds
// with a 64 MiB block, which it then releases; and a block released with
// tolvek_free_now leaves the address space at once.
TEST(KeepRules, KeptBlocksNeverMakeARequestFail) {
  if (testing_support::kAddressSanitizer) GTEST_SKIP() << "no address-space limit under AddressSanitizer";
  enum Outcome : int { kMet = 1, kRefused = 2, kNotMapped = 3 };
  auto limited = [](uint64_t headroom, void (*release)(void*), std::function<int()> then) {
    return std::function<int()>([headroom, release, then]() -> int {
      void* block = tolvek_malloc(64 * kMiB);
      if (block == nullptr) return 0;
      std::memset(block, 1, 64 * kMiB);
      std::ifstream status("/proc/self/status");
      uint64_t vm_kib = 0;
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoull(line.substr(7));
      }
      const rlim_t limit = vm_kib * 1024 + headroom;
      const rlimit lim{limit, limit};
      if (vm_kib == 0 || setrlimit(RLIMIT_AS, &lim) != 0) return 0;
      release(block);
      return then();
    });
  };
  const auto results = in_children({
      // The system's own allocation finds the kept block in its way.
      limited(32 * kMiB, tolvek_free, [] { return system_allocates(80 * kMiB) ? kMet : kRefused; }),
      limited(32 * kMiB, tolvek_free_now, [] { return system_allocates(80 * kMiB) ? kMet : kRefused; }),
      // A block the keep maps: given back, then mapped (not a malloc block).
      limited(32 * kMiB, tolvek_free, [] {
        void* p = tolvek_malloc(80 * kMiB);
        if (p == nullptr) return kRefused;
        return tolvek_real_size(p) == 80 * kMiB ? kMet : kNotMapped;
      }),
      // Small blocks from malloc, past what the limit leaves.
      limited(2 * kMiB, tolvek_free, [] {
        for (int i = 0; i < 400; ++i) {
          if (tolvek_malloc(96 * kKiB) == nullptr) return kRefused;
        }
        return kMet;
      }),
  });
  EXPECT_EQ(results[0], std::optional<int>(kRefused)) << "kept, in the system's way";
  EXPECT_EQ(results[1], std::optional<int>(kMet)) << "released at once";
  EXPECT_EQ(results[2], std::optional<int>(kMet)) << "a mapped block asked again";
  EXPECT_EQ(results[3], std::optional<int>(kMet)) << "small blocks asked again";
}

}  // namespace
}  // namespace keep_test
