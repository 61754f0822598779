// The allocator reads its trace settings once per process, so these checks run
// the probe program in a fresh process with the variables they need.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <fstream>
#include <functional>
#include <optional>

#include "testing/child_process.h"
#include "testing/sanitizer.h"
#include "tolvek/core/vector_alloc.h"
#include "tolvek/runtime/mem_hooks.h"

namespace {

struct ProbeRun {
  std::string out;  // stdout and stderr, interleaved as written
  int status = -1;
};

ProbeRun run_probe(const std::string& env, const char* probe, const std::string& args) {
  const std::string cmd = "env -u SYLVARN_FREE_TRACE -u SYLVARN_FREE_TRACE_MIN -u SYLVARN_FREE_TRACE_MAX " +
                          env + " " + probe + " " + args + " 2>&1";
  ProbeRun r;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  r.status = pclose(f);
  return r;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "key value" lines of a probe's report.
std::map<std::string, unsigned long long> report(const std::string& text) {
  std::map<std::string, unsigned long long> m;
  for (const std::string& line : lines_of(text)) {
    std::istringstream in(line);
    std::string key;
    unsigned long long value;
    if (in >> key >> value) m[key] = value;
  }
  return m;
}

struct Block {
  std::string ptr;
  unsigned long long real;
};

std::vector<Block> blocks_of(const std::string& text) {
  std::vector<Block> blocks;
  for (const std::string& line : lines_of(text)) {
    std::istringstream in(line);
    std::string tag;
    Block b;
    if (in >> tag >> b.ptr >> b.real && tag == "block") blocks.push_back(b);
  }
  return blocks;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(CoreAllocator, ChargesAndUnchargesRealSizeOfLargeBlocksOnly) {
  tolvek_runtime_reset_counters();
  void* small = tolvek_malloc(100);
  void* big = tolvek_malloc(70000);
  ASSERT_NE(small, nullptr);
  ASSERT_NE(big, nullptr);
  const uint64_t real = malloc_usable_size(big);
  EXPECT_EQ(tolvek_runtime_charge_calls(), 1u);
  EXPECT_EQ(tolvek_runtime_charged_bytes(), real);
  tolvek_free(small);
  EXPECT_EQ(tolvek_runtime_uncharge_calls(), 0u);
  tolvek_free(big);
  EXPECT_EQ(tolvek_runtime_uncharge_calls(), 1u);
  EXPECT_EQ(tolvek_runtime_uncharged_bytes(), real);
  tolvek_free(nullptr);
  EXPECT_EQ(tolvek_runtime_uncharge_calls(), 1u);
}

TEST(CoreAllocator, ThresholdIsOnRealSizeNotRequestedSize) {
  // Find a request below 65,536 whose block is 65,536 or more; glibc rounds
  // requests up, so one exists just below the threshold.
  void* p = nullptr;
  uint64_t req = 0;
  for (uint64_t n = 65535; n > 65500 && p == nullptr; --n) {
    void* q = tolvek_malloc(n);
    if (malloc_usable_size(q) >= 65536) {
      p = q;
      req = n;
    } else {
      tolvek_free(q);
    }
  }
  if (p == nullptr) GTEST_SKIP() << "allocator returns exact sizes here";
  tolvek_runtime_reset_counters();
  tolvek_free(p);
  EXPECT_EQ(tolvek_runtime_uncharge_calls(), 1u) << "request " << req;
  EXPECT_GE(tolvek_runtime_uncharged_bytes(), 65536u);
}

TEST(CoreAllocator, NothingAccountedWhenNoImageDefinesTheHooks) {
  ProbeRun r = run_probe("", CORE_ALLOC_PROBE_NOHOOKS, "account");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(report(r.out)["done"], 1u) << r.out;

  ProbeRun with = run_probe("", CORE_ALLOC_PROBE, "account");
  auto m = report(with.out);
  EXPECT_EQ(m["charge_calls"], 1u) << with.out;
  EXPECT_EQ(m["uncharge_calls"], 1u);
  EXPECT_EQ(m["charged"], m["real"]);
  EXPECT_EQ(m["uncharged"], m["real"]);
}

TEST(CoreAllocator, TraceCoversExactlyTheWindowOnAllocationAndRelease) {
  // Real sizes in this process's allocator, then a window of exactly one size.
  ProbeRun sizes = run_probe("", CORE_ALLOC_PROBE, "sizes");
  ASSERT_EQ(sizes.status, 0) << sizes.out;
  ProbeRun plain = run_probe("", CORE_ALLOC_PROBE, "cycle 1000 70000 200000");
  std::vector<Block> blocks = blocks_of(plain.out);
  ASSERT_EQ(blocks.size(), 3u) << plain.out;
  EXPECT_EQ(count_of(plain.out, "TRACE"), 0u);

  const std::string window = std::to_string(blocks[1].real);
  ProbeRun traced = run_probe("SYLVARN_FREE_TRACE=1 SYLVARN_FREE_TRACE_MIN=" + window +
                                  " SYLVARN_FREE_TRACE_MAX=" + window,
                              CORE_ALLOC_PROBE, "cycle 1000 70000 200000");
  ASSERT_EQ(traced.status, 0) << traced.out;
  blocks = blocks_of(traced.out);
  ASSERT_EQ(blocks.size(), 3u);
  const std::string& out = traced.out;
  EXPECT_EQ(count_of(out, "TOLVEK_MALLOC TRACE: ptr="), 1u) << out;
  EXPECT_EQ(count_of(out, "TOLVEK_FREE TRACE: ptr="), 1u) << out;
  EXPECT_EQ(count_of(out, "TOLVEK_MALLOC TRACE: ptr=" + blocks[1].ptr + " req=70000 size=" + window + "\n"), 1u)
      << out;
  EXPECT_EQ(count_of(out, "TOLVEK_FREE TRACE: ptr=" + blocks[1].ptr + " size=" + window + "\n"), 1u);
  EXPECT_EQ(count_of(out, "\n-- end TOLVEK_MALLOC TRACE --\n"), 1u);
  EXPECT_EQ(count_of(out, "\n-- end TOLVEK_FREE TRACE --\n"), 1u);
  // Each record carries a backtrace between its header and its end line.
  const size_t head = out.find("TOLVEK_MALLOC TRACE: ptr=");
  const size_t end = out.find("-- end TOLVEK_MALLOC TRACE --");
  EXPECT_GE(count_of(out.substr(head, end - head), "\n"), 2u);
}

TEST(CoreAllocator, TraceSwitchAndBounds) {
  struct Case {
    std::string env;
    size_t records;  // malloc + free records over the three blocks
  } cases[] = {
      {"SYLVARN_FREE_TRACE=0", 6},  // any non-empty value enables
      {"SYLVARN_FREE_TRACE=", 0},
      {"SYLVARN_FREE_TRACE_MIN=0", 0},                                   // bounds alone do nothing
      {"SYLVARN_FREE_TRACE=1 SYLVARN_FREE_TRACE_MIN=100000", 2},         // only the 200000 block
      {"SYLVARN_FREE_TRACE=1 SYLVARN_FREE_TRACE_MAX=100000", 4},
      {"SYLVARN_FREE_TRACE=1 SYLVARN_FREE_TRACE_MIN=abc", 6},            // not a number: 0
      {"SYLVARN_FREE_TRACE=1 SYLVARN_FREE_TRACE_MIN=9000 SYLVARN_FREE_TRACE_MAX=10", 0},
  };
  for (const Case& c : cases) {
    ProbeRun r = run_probe(c.env, CORE_ALLOC_PROBE, "cycle 1000 70000 200000");
    EXPECT_EQ(r.status, 0) << c.env;
    EXPECT_EQ(count_of(r.out, "TOLVEK_MALLOC TRACE: ") + count_of(r.out, "TOLVEK_FREE TRACE: "), c.records)
        << c.env << "\n" << r.out;
  }
}

TEST(CoreAllocator, FaultInjectionFailsAfterTheBudget) {
  tolvek_testing_set_alloc_failure(1);
  void* first = tolvek_malloc(16);
  void* second = tolvek_malloc(16);
  tolvek_testing_set_alloc_failure(-1);
  void* third = tolvek_malloc(16);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  tolvek_free(first);
  tolvek_free(third);
}

TEST(CoreAllocator, ZeroByteRequestIsServedAndReleasedNormally) {
  tolvek_runtime_reset_counters();
  void* p = tolvek_malloc(0);
  EXPECT_NE(p, nullptr);  // glibc's answer for 0
  tolvek_free(p);
  EXPECT_EQ(tolvek_runtime_charge_calls() + tolvek_runtime_uncharge_calls(), 0u);
}

TEST(CoreAllocator, ReleasedLargeBlockServesOnlyARequestItFits) {
  if (testing_support::kAddressSanitizer) GTEST_SKIP() << "blocks go back at once under AddressSanitizer";
  constexpr uint64_t kBig = 40u << 20;
  tolvek_testing_give_back_kept_blocks();
  tolvek_runtime_reset_counters();
  void* first = tolvek_malloc(kBig);
  ASSERT_NE(first, nullptr);
  const uint64_t real = malloc_usable_size(first);
  std::memset(first, 0xab, kBig);
  tolvek_free(first);

  // Far smaller: the kept block would be mostly waste.
  void* small = tolvek_malloc(kBig / 4);
  EXPECT_NE(small, first);
  // Larger than the block: it cannot serve.
  void* larger = tolvek_malloc(real + 1);
  EXPECT_NE(larger, first);
  void* again = tolvek_malloc(kBig - 4096);
  EXPECT_EQ(again, first);
  EXPECT_EQ(malloc_usable_size(again), real);
  // A block is handed out once.
  void* other = tolvek_malloc(kBig - 4096);
  EXPECT_NE(other, again);

  for (void* p : {small, larger, again, other}) tolvek_free(p);
  // Kept or not, every block is charged while held and uncharged once released.
  EXPECT_EQ(tolvek_runtime_charge_calls(), 5u);
  EXPECT_EQ(tolvek_runtime_uncharge_calls(), 5u);
  EXPECT_EQ(tolvek_runtime_charged_bytes(), tolvek_runtime_uncharged_bytes());
}

// A block kept for reuse stays in the address space; one released with
// tolvek_free_now does not. And a request the system cannot meet while
// blocks are kept gives them back and asks again, so that keeping blocks
// never makes an allocation fail. Each case in a process of its own, under
// an address-space limit of 32 MiB above what it holds with a 64 MiB block,
// releases the block and asks for 80 MiB.
TEST(CoreAllocator, KeptBlocksNeverMakeARequestFail) {
  if (testing_support::kAddressSanitizer) GTEST_SKIP() << "no address-space limit under AddressSanitizer";
  constexpr size_t kMiB = size_t{1} << 20;
  enum Outcome : int { kMet = 1, kRefused = 2 };
  auto under_limit = [](void (*release)(void*), bool system_asks) {
    return std::function<int()>([release, system_asks]() -> int {
      void* block = tolvek_malloc(64 * kMiB);
      if (block == nullptr) return 0;
      std::memset(block, 1, 64 * kMiB);
      std::ifstream status("/proc/self/status");
      std::string line;
      uint64_t vm_kib = 0;
      while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoull(line.substr(7));
      }
      const rlim_t limit = vm_kib * 1024 + 32 * kMiB;
      const rlimit lim{limit, limit};
      if (vm_kib == 0 || setrlimit(RLIMIT_AS, &lim) != 0) return 0;
      release(block);
      void* asked = system_asks ? std::malloc(80 * kMiB) : tolvek_malloc(80 * kMiB);
      return asked != nullptr ? kMet : kRefused;
    });
  };
  const auto outcomes = testing_support::run_in_children<int>({
      under_limit(tolvek_free, true),      // kept: the system has no room
      under_limit(tolvek_free_now, true),  // given back: it has
      under_limit(tolvek_free, false),     // kept, but given back when asked
  });
  EXPECT_EQ(outcomes[0], std::optional<int>(kRefused));
  EXPECT_EQ(outcomes[1], std::optional<int>(kMet));
  EXPECT_EQ(outcomes[2], std::optional<int>(kMet));
}

// A released block of 1 MiB or more is kept and serves the next request of
// its size, counted as released while it is kept. A request that no kept
// block serves first gives back the oldest kept blocks below 32 MiB, just
// enough to cover it, which glibc can carve it from; the rest stay kept for
// the requests that fit them, and a block of 32 MiB or more, which glibc could
// only unmap, stays kept however old.
TEST(CoreAllocator, AMissGivesBackJustEnoughOfTheOldestBlocksGlibcCanReuse) {
  if (testing_support::kAddressSanitizer) GTEST_SKIP() << "blocks go back at once under AddressSanitizer";
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  tolvek_testing_give_back_kept_blocks();
  // This thread asking alone, whatever another test's threads asked before.
  for (int i = 0; i < 16; ++i) tolvek_free_now(tolvek_malloc(kMiB));
  tolvek_runtime_reset_counters();
  // Released oldest first: 48 MiB, 4 MiB, 8 MiB, 6 MiB.
  const uint64_t sizes[] = {48 * kMiB, 4 * kMiB, 8 * kMiB, 6 * kMiB};
  void* blocks[4];
  uint64_t real[4];
  uint64_t all = 0;
  for (int i = 0; i < 4; ++i) {
    blocks[i] = tolvek_malloc(sizes[i]);
    ASSERT_NE(blocks[i], nullptr);
    real[i] = malloc_usable_size(blocks[i]);
    all += real[i];
  }
  for (void* p : blocks) tolvek_free(p);
  EXPECT_EQ(tolvek_testing_kept_bytes(), all);
  EXPECT_EQ(tolvek_runtime_uncharged_bytes(), all);

  void* again = tolvek_malloc(8 * kMiB);
  EXPECT_EQ(again, blocks[2]);
  EXPECT_EQ(tolvek_testing_kept_bytes(), all - real[2]);
  tolvek_free(again);  // now the newest

  // 10 MiB fits no kept block: the 4 and the 6 MiB blocks, the oldest below
  // 32 MiB, cover it and go back; the 8 MiB block, newer, stays.
  void* miss = tolvek_malloc(10 * kMiB);
  ASSERT_NE(miss, nullptr);
  EXPECT_EQ(tolvek_testing_kept_bytes(), real[0] + real[2]);
  EXPECT_EQ(tolvek_malloc(8 * kMiB), blocks[2]);
  EXPECT_EQ(tolvek_malloc(48 * kMiB), blocks[0]);
  EXPECT_EQ(tolvek_testing_kept_bytes(), 0u);
  // Below two thirds of a MiB, which no kept block could serve: nothing goes back.
  tolvek_free(blocks[2]);
  void* tiny = tolvek_malloc(kMiB / 3);
  EXPECT_EQ(tolvek_testing_kept_bytes(), real[2]);
  for (void* p : {miss, blocks[0], tiny}) tolvek_free_now(p);
  tolvek_testing_give_back_kept_blocks();
}

// A miss gives blocks back only from a thread that has made the recent large
// requests alone: where threads request at once, the blocks one gives back
// are what the others ask for next, which glibc would fault in afresh. Any
// thread takes a kept block that fits, and a thread that goes on alone gives
// blocks back again after 16 large requests.
TEST(CoreAllocator, AMissGivesBackNothingWhileOtherThreadsRequest) {
  if (testing_support::kAddressSanitizer) GTEST_SKIP() << "blocks go back at once under AddressSanitizer";
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  tolvek_testing_give_back_kept_blocks();
  void* theirs = nullptr;
  std::thread([&] { theirs = tolvek_malloc(8 * kMiB); }).join();
  ASSERT_NE(theirs, nullptr);
  tolvek_free(theirs);
  const uint64_t kept = tolvek_testing_kept_bytes();
  EXPECT_EQ(kept, malloc_usable_size(theirs));

  // The first request since the other thread's: nothing goes back.
  void* other = tolvek_malloc(3 * kMiB);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(tolvek_testing_kept_bytes(), kept);
  tolvek_free_now(other);
  // 15 more, and the next is its 16th alone: that miss
  // gives the block back.
  for (int i = 0; i < 15; ++i) tolvek_free(tolvek_malloc(8 * kMiB));
  EXPECT_EQ(tolvek_testing_kept_bytes(), kept);
  other = tolvek_malloc(3 * kMiB);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(tolvek_testing_kept_bytes(), 0u);
  tolvek_free_now(other);
}

// The allocator keeps 256 MiB at most, and gives back the oldest first: of
// nine blocks of 33 MiB released one after another, the last seven are kept.
TEST(CoreAllocator, KeepsAt256MiBTheLastReleased) {
  if (testing_support::kAddressSanitizer) GTEST_SKIP() << "blocks go back at once under AddressSanitizer";
  constexpr uint64_t kBlock = uint64_t{33} << 20;
  tolvek_testing_give_back_kept_blocks();
  std::vector<void*> blocks;
  for (int i = 0; i < 9; ++i) {
    blocks.push_back(tolvek_malloc(kBlock));
    ASSERT_NE(blocks.back(), nullptr);
  }
  const uint64_t real = malloc_usable_size(blocks[0]);
  for (void* p : blocks) tolvek_free(p);
  EXPECT_EQ(tolvek_testing_kept_bytes(), 7 * real);
  EXPECT_LE(tolvek_testing_kept_bytes(), uint64_t{256} << 20);
  // Taken back smallest-fitting first, all the same size here: the seven
  // newest, never the two oldest.
  std::vector<void*> again;
  for (int i = 0; i < 7; ++i) again.push_back(tolvek_malloc(kBlock));
  EXPECT_EQ(tolvek_testing_kept_bytes(), 0u);
  for (void* p : again) {
    EXPECT_NE(p, blocks[0]);
    EXPECT_NE(p, blocks[1]);
    EXPECT_NE(std::find(blocks.begin() + 2, blocks.end(), p), blocks.end());
  }
  for (void* p : again) tolvek_free_now(p);
}
