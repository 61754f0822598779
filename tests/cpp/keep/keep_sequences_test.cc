// The keep under long seeded sequences of requests and releases, its rules
// checked after every step; threads releasing at once; and the request sets
// of reads of several shapes in turn, whose pages must be found again.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "keep_testing.h"
#include "system_calls.h"
#include "testing/sanitizer.h"
#include "tolvek/core/block_keep.h"
#include "tolvek/core/vector_alloc.h"

namespace keep_test {
namespace {

struct Held {
  void* p;
  uint64_t bytes;
  uint64_t tag;
};

// The first and last word of a held block carry its tag: a block handed out
// twice, or moved or unmapped while held, shows as another tag or a fault.
void tag(const Held& h) {
  std::memcpy(h.p, &h.tag, sizeof h.tag);
  std::memcpy(static_cast<char*>(h.p) + h.bytes - sizeof h.tag, &h.tag, sizeof h.tag);
}

bool tagged(const Held& h) {
  uint64_t first;
  uint64_t last;
  std::memcpy(&first, h.p, sizeof first);
  std::memcpy(&last, static_cast<const char*>(h.p) + h.bytes - sizeof last, sizeof last);
  return first == h.tag && last == h.tag;
}

// Batches of up to 80 requests of 128 KiB to 16 MiB, each batch of one kind of
// size (small, large, or both, in turn at random), released in a random order
// while the next batch comes, so that what is held at once passes the bound
// now and then. Returns 0, or the step at which a rule broke (its rule
// printed), or -1 when a block lost its tag.
long random_sequence(uint64_t seed, long steps) {
  std::mt19937_64 rng(seed);
  std::vector<Held> held;
  std::vector<void*> pointers;
  uint64_t next_tag = seed << 32;
  long step = 0;
  while (step < steps) {
    const int kind = static_cast<int>(rng() % 3);
    const size_t batch = 1 + rng() % 80;
    for (size_t i = 0; i < batch && step < steps; ++i, ++step) {
      const bool release = !held.empty() && (held.size() > 120 || rng() % 2 == 0);
      if (release) {
        const size_t at = rng() % held.size();
        if (!tagged(held[at])) return -1;
        tolvek_free(held[at].p);
        held[at] = held.back();
        held.pop_back();
      } else {
        const uint64_t low = kind == 1 ? kMiB : 128 * kKiB;
        const uint64_t high = kind == 0 ? kMiB : 16 * kMiB;
        const uint64_t bytes = low + rng() % (high - low + 1);
        Held h{tolvek_malloc(bytes), bytes, ++next_tag};
        if (h.p == nullptr) return step + 1;
        tag(h);
        held.push_back(h);
      }
      pointers.clear();
      for (const Held& h : held) pointers.push_back(h.p);
      if (const char* why = broken_rule(pointers)) {
        std::fprintf(stderr, "seed %llu, step %ld: %s\n", static_cast<unsigned long long>(seed), step, why);
        return step + 1;
      }
    }
  }
  for (const Held& h : held) {
    if (!tagged(h)) return -1;
    tolvek_free(h.p);
  }
  tolvek_release_unused();
  return broken_rule({}) != nullptr || tolvek_kept_bytes() != 0 ? steps + 1 : 0;
}

TEST(KeepSequences, RandomRequestsKeepEveryRuleAtEveryStep) {
  std::vector<std::function<long()>> bodies;
  for (uint64_t seed = 1; seed <= 10; ++seed) {
    bodies.push_back([seed] {
      tolvek_testing_set_keep_idle_ms(seed % 2 == 0 ? 1 : 0);  // idle drops too, on the even seeds
      // Under AddressSanitizer every kept block is poisoned and unpoisoned whole.
      return random_sequence(seed, testing_support::kAddressSanitizer ? 10000 : 100000);
    });
  }
  const auto results = testing_support::run_in_children<long>(bodies);
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], std::optional<long>(0)) << "seed " << i + 1;
}

// Runs `workers` threads of work(t, stop, lost) and one more of `check` (null
// while the keep's rules hold) for the time a threads test lasts: 1 when a
// block lost its tags, 2 when the check found a rule broken (printed), else 0.
int run_threads(int workers,
                const std::function<void(int, const std::atomic<bool>&, std::atomic<int>&)>& work,
                const std::function<const char*()>& check) {
  std::atomic<bool> stop{false};
  std::atomic<int> lost{0};
  std::atomic<const char*> broken{nullptr};
  std::vector<std::thread> threads;
  for (int t = 0; t < workers; ++t) threads.emplace_back([&, t] { work(t, stop, lost); });
  threads.emplace_back([&] {
    while (!stop.load(std::memory_order_relaxed) && broken.load() == nullptr) broken.store(check());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(testing_support::kAddressSanitizer ? 1500 : 700));
  stop.store(true);
  for (std::thread& t : threads) t.join();
  if (lost.load() != 0) return 1;
  if (const char* why = broken.load()) {
    std::fprintf(stderr, "%s\n", why);
    return 2;
  }
  return 0;
}

// Threads requesting and releasing at once keep the books whole, a request
// that finds nothing near reading the clock under the keep's lock: a block
// dated while another thread waited for the lock is never later than the time
// that thread read, so the kept blocks stay in the order of their dates,
// checked by a thread of its own as they work, and none is taken for idle
// (with an idle time of an hour, and a bound no request reaches, none goes
// back at all).
TEST(KeepSequences, ThreadsAtOnceKeepTheBooksInOrder) {
  const auto results = in_children({[]() -> int {
    tolvek_testing_set_keep_idle_ms(3600 * 1000);
    tolvek_testing_set_keep_bound(uint64_t{4} << 30);
    reset_calls();
    const int ran = run_threads(
        4,
        [](int t, const std::atomic<bool>& stop, std::atomic<int>& lost) {
          std::mt19937_64 rng(static_cast<uint64_t>(t) + 1);
          while (!stop.load(std::memory_order_relaxed)) {
            const uint64_t bytes = 128 * kKiB + rng() % (4 * kMiB);
            Held h{tolvek_malloc(bytes), bytes, rng()};
            if (h.p == nullptr) continue;
            tag(h);
            std::this_thread::yield();
            if (!tagged(h)) lost.fetch_add(1);
            tolvek_free(h.p);
          }
        },
        [] { return tolvek_keep::check_invariants(nullptr, 0); });
    if (ran != 0) return ran;
    return block_unmaps() != 0 ? 3 : 0;
  }});
  EXPECT_EQ(results[0], std::optional<int>(0));
}

// Eight threads taking blocks of sizes a few per cent apart (so that kept
// blocks are grown for each other), and releasing them, while another gives
// everything kept back every millisecond and checks the books: blocks are
// unmapped by one thread while others map the same ranges again. Each entry
// is written under the keep's lock alone, so ThreadSanitizer finds no race
// between an entry's thread before its munmap and the one whose mmap or
// mremap gets the range next, which only the kernel orders.
TEST(KeepSequences, EightThreadsTakeGrowAndReleaseWhileKeptBlocksGoBack) {
  const auto results = in_children({[]() -> int {
    reset_calls();
    const int ran = run_threads(
        8,
        [](int t, const std::atomic<bool>& stop, std::atomic<int>& lost) {
          std::mt19937_64 rng(static_cast<uint64_t>(t) + 1);
          std::vector<Held> held;
          while (!stop.load(std::memory_order_relaxed)) {
            if (held.size() < 3 && rng() % 3 != 0) {
              const uint64_t base = (128 * kKiB) << (rng() % 5);
              const uint64_t bytes = base + base / 32 * (rng() % 4);
              Held h{tolvek_malloc(bytes), bytes, rng()};
              if (h.p == nullptr) continue;
              tag(h);
              held.push_back(h);
            } else if (!held.empty()) {
              const size_t at = rng() % held.size();
              if (!tagged(held[at])) lost.fetch_add(1);
              tolvek_free(held[at].p);
              held[at] = held.back();
              held.pop_back();
            }
          }
          for (const Held& h : held) {
            if (!tagged(h)) lost.fetch_add(1);
            tolvek_free(h.p);
          }
        },
        [] {
          tolvek_release_unused();
          const char* why = tolvek_keep::check_invariants(nullptr, 0);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return why;
        });
    if (ran != 0) return ran;
    // The paths this test is for were taken: blocks grown, and given back.
    if (calls(Call::kMremap) == 0 || block_unmaps() == 0) return 3;
    tolvek_release_unused();
    return tolvek_kept_bytes() != 0 || broken_rule({}) != nullptr ? 4 : 0;
  }});
  EXPECT_EQ(results[0], std::optional<int>(0));
}

// One thread making the large requests of reads of several shapes in turn,
// each touching every page it asked for and releasing them as the reads do:
// from the third loop on, every request is served from what the loops before
// released, and no page is faulted in afresh.
struct Request {
  uint64_t bytes;  // a request of this size; 0: a release
  int of;          // a release: of the block of that request
};
using RequestSet = std::vector<Request>;

// A read's requests as the reader makes them (bench_read_patterns' files).
RequestSet eighth_of_2p22_strings_lz4() {
  return {{8388664, 0}, {16777216, 0}, {16777216, 0}, {0, 2}, {0, 1}, {15228933, 0},
          {0, 0},       {54799811, 0}, {0, 7},        {0, 5}};
}
RequestSet eighth_of_2p20_strings_zstd() {
  return {{2097208, 0}, {4194304, 0}, {4194304, 0}, {4194304, 0}, {0, 3}, {0, 2},
          {0, 1},       {3803482, 0}, {0, 0},       {4587584, 0}, {0, 9}, {0, 7}};
}
RequestSet third_of_2p20_strings_zstd() {
  return {{5592328, 0}, {4194304, 0}, {4194304, 0}, {4194304, 0},  {0, 3}, {0, 2},
          {0, 1},       {10154379, 0}, {0, 0},      {4587584, 0},  {0, 9}, {0, 7}};
}
// A row group of many columns: its buffers, held until the whole batch goes.
RequestSet row_group(double scale, int columns = 1) {
  const uint64_t sizes[] = {33548536, 22377072, 16768320, 8391408, 8384160, 5012351, 4194312, 4194312,
                            4194304,  4194304,  2097208,  1773701, 524288,  262144,  262144,  262144};
  RequestSet set;
  for (int c = 0; c < columns; ++c) {
    for (uint64_t n : sizes) set.push_back({static_cast<uint64_t>(static_cast<double>(n) * scale), 0});
  }
  const int requests = static_cast<int>(set.size());
  for (int i = 0; i < requests; ++i) set.push_back({0, i});
  return set;
}
// A wide row group: 64 columns of 256 KiB values and their 4 KiB bitmaps.
RequestSet wide_row_group() {
  RequestSet set;
  for (int c = 0; c < 64; ++c) set.push_back({256 * kKiB, 0});
  for (int i = 0; i < 64; ++i) set.push_back({0, i});
  return set;
}

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// The most faults of a loop from the third on.
long steady_faults(const std::vector<RequestSet>& sets, int loops) {
  long most = 0;
  for (int loop = 0; loop < loops; ++loop) {
    const long before = minor_faults();
    for (const RequestSet& set : sets) {
      std::vector<void*> held(set.size(), nullptr);
      for (size_t i = 0; i < set.size(); ++i) {
        if (set[i].bytes == 0) {
          tolvek_free(held[static_cast<size_t>(set[i].of)]);
          continue;
        }
        held[i] = tolvek_malloc(set[i].bytes);
        if (held[i] == nullptr) return -1;
        std::memset(held[i], static_cast<int>(i), set[i].bytes);
      }
    }
    if (loop >= 2) most = std::max(most, minor_faults() - before);
  }
  return most;
}

TEST(KeepSequences, RequestSetsInTurnFindTheirPagesAgain) {
  // Under AddressSanitizer or ThreadSanitizer the shadow of every page written faults too.
  if (testing_support::kAddressSanitizer) GTEST_SKIP() << "faults of shadow memory under AddressSanitizer";
  if (testing_support::kThreadSanitizer) GTEST_SKIP() << "faults of shadow memory under ThreadSanitizer";
  struct Case {
    const char* name;
    std::vector<RequestSet> sets;
  };
  std::vector<Case> cases = {
      {"the same read repeated", {eighth_of_2p22_strings_lz4()}},
      {"two part reads", {eighth_of_2p22_strings_lz4(), eighth_of_2p20_strings_zstd()}},
      {"three part reads",
       {eighth_of_2p22_strings_lz4(), eighth_of_2p20_strings_zstd(), third_of_2p20_strings_zstd()}},
      {"two part reads and a row group",
       {eighth_of_2p20_strings_zstd(), eighth_of_2p22_strings_lz4(), row_group(1.0)}},
      {"a row group held past the floor", {row_group(1.0, 3)}},
      {"a wide row group", {wide_row_group()}},
  };
  Case groups{"eight row groups a few per cent apart", {}};
  for (int g = 0; g < 8; ++g) groups.sets.push_back(row_group(1.0 + 0.01 * ((g * 5) % 8)));
  cases.push_back(groups);
  std::vector<std::function<long()>> bodies;
  for (const Case& c : cases) bodies.push_back([&c] { return steady_faults(c.sets, 6); });
  const auto faults = testing_support::run_in_children<long>(bodies);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(faults[i].has_value());
    // A page or two of the process's own (its stack, the kernel's books),
    // against thousands for a set faulted in afresh.
    EXPECT_LE(*faults[i], 16);
    EXPECT_GE(*faults[i], 0);
  }
}

}  // namespace
}  // namespace keep_test
