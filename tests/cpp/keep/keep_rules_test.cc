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
        if (tolvek_testing_kept_bytes() != kFloor / 4 * 3) return 2;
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
        if (tolvek_testing_kept_bytes() != 9 * (kFloor / 8)) return 1;
        if (broken_rule({}) != nullptr) return 2;
        std::vector<void*> again;
        for (int i = 0; i < 9; ++i) again.push_back(tolvek_malloc(kFloor / 8));
        if (tolvek_testing_kept_bytes() != 0) return 3;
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
        if (tolvek_testing_kept_bytes() != 0) return 2;
        tolvek_free(small);
        tolvek_free(other);
        return broken_rule({}) != nullptr ? 3 : 0;
      },
  });
  EXPECT_EQ(results[0], std::optional<int>(0)) << "one at a time";
  EXPECT_EQ(results[1], std::optional<int>(0)) << "held at once";
  EXPECT_EQ(results[2], std::optional<int>(0)) << "held past the floor, after a pause";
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
        if (tolvek_testing_kept_bytes() != 8 * kMiB + 2 * kMiB + 512 * kKiB) return 1;
        if (tolvek_malloc(8 * kMiB) != a) return 2;  // found: nothing goes
        void* e = tolvek_malloc(40 * kMiB);          // nothing near: b is idle, c is dated
        if (tolvek_testing_kept_bytes() != 512 * kKiB) return 3;
        if (!gone_but_for(b, 2 * kMiB, e, 40 * kMiB)) return 4;
        usleep(200 * 1000);
        void* f = tolvek_malloc(60 * kMiB);  // nothing near: c is idle now
        if (tolvek_testing_kept_bytes() != 0) return 5;
        if (broken_rule({a, d, e, f}) != nullptr) return 6;
        for (void* p : {a, d, e, f}) tolvek_free(p);
        return 0;
      },
      [] {
        void* a = tolvek_malloc(8 * kMiB);
        void* b = tolvek_malloc(kMiB / 4);
        tolvek_free(a);
        tolvek_free(b);
        if (tolvek_testing_kept_bytes() != 8 * kMiB + kMiB / 4) return 1;
        tolvek_release_unused();
        if (tolvek_testing_kept_bytes() != 0) return 2;
        if (any_page_mapped(a, 8 * kMiB) || any_page_mapped(b, kMiB / 4)) return 3;
        return broken_rule({}) != nullptr ? 4 : 0;
      },
  });
  EXPECT_EQ(results[0], std::optional<int>(0)) << "idle time";
  EXPECT_EQ(results[1], std::optional<int>(0)) << "on request";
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
    if (tolvek_testing_kept_bytes() != 64 * 128 * kKiB) return 6;
    return broken_rule({}) != nullptr ? 7 : 0;
  }});
  EXPECT_EQ(results[0], std::optional<int>(0));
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
