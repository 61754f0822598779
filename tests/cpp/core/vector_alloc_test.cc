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

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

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
  const uint64_t real = tolvek_real_size(big);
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
    if (tolvek_real_size(q) >= 65536) {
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

// A released block of 128 KiB or more is kept and serves the next request it
// holds, counted as released while it is kept. A block far larger than the
// request is left for a request of its own size while what is mapped leaves
// room under the keep's bound, and serves in part, the rest kept, once it
// does not.
TEST(CoreAllocator, AKeptBlockServesARequestItHolds) {
  if (testing_support::kAddressSanitizer) GTEST_SKIP() << "blocks go back at once under AddressSanitizer";
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  tolvek_testing_give_back_kept_blocks();
  tolvek_runtime_reset_counters();
  void* first = tolvek_malloc(40 * kMiB);
  ASSERT_NE(first, nullptr);
  const uint64_t real = tolvek_real_size(first);
  EXPECT_EQ(real, 40 * kMiB);
  std::memset(first, 0xab, 40 * kMiB);
  tolvek_free(first);
  EXPECT_EQ(tolvek_testing_kept_bytes(), real);

  // Near its size: the whole block. A block is handed out once.
  void* again = tolvek_malloc(40 * kMiB - 4096);
  EXPECT_EQ(again, first);
  EXPECT_EQ(tolvek_real_size(again), real);
  void* other = tolvek_malloc(40 * kMiB - 4096);
  EXPECT_NE(other, again);
  tolvek_free_now(other);
  tolvek_free(again);
  // Far smaller, with room under the bound: mapped afresh.
  void* apart = tolvek_malloc(10 * kMiB);
  EXPECT_NE(apart, first);
  EXPECT_EQ(tolvek_testing_kept_bytes(), real);
  tolvek_free_now(apart);
  // Far smaller once 210 MiB more are held: the block's first pages, the
  // rest kept.
  void* held = tolvek_malloc(210 * kMiB);
  EXPECT_EQ(tolvek_testing_kept_bytes(), real);
  void* part = tolvek_malloc(10 * kMiB);
  EXPECT_EQ(part, first);
  EXPECT_EQ(tolvek_real_size(part), 10 * kMiB);
  EXPECT_EQ(tolvek_testing_kept_bytes(), 30 * kMiB);
  for (void* p : {held, part}) tolvek_free(p);
  tolvek_testing_give_back_kept_blocks();
  // Kept or not, every block is charged while held and uncharged once released.
  EXPECT_EQ(tolvek_runtime_charge_calls(), 6u);
  EXPECT_EQ(tolvek_runtime_uncharge_calls(), 6u);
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

// One thread making the large requests of reads of other shapes in turn,
// each touching every page it asked for and releasing them as the reads do:
// from the third loop on, every request is served from what the loops before
// released, and no page is faulted in afresh. Each case in a process of its
// own, which starts with nothing kept, and where a keep gone wrong harms no
// other test.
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
RequestSet row_group(double scale) {
  const uint64_t sizes[] = {33548536, 22377072, 16768320, 8391408, 8384160, 5012351, 4194312, 4194312,
                            4194304,  4194304,  2097208,  1773701, 524288,  262144,  262144,  262144};
  RequestSet set;
  for (uint64_t n : sizes) set.push_back({static_cast<uint64_t>(static_cast<double>(n) * scale), 0});
  for (int i = 0; i < static_cast<int>(std::size(sizes)); ++i) set.push_back({0, i});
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

TEST(CoreAllocator, RequestSetsInTurnKeepEverySetsMemory) {
  if (testing_support::kAddressSanitizer) GTEST_SKIP() << "blocks go back at once under AddressSanitizer";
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

// Whether [p, p + bytes) is mapped in this process at all.
bool mapped(void* p, uint64_t bytes) {
  std::vector<unsigned char> pages(bytes / 4096 + 1);
  return mincore(p, bytes, pages.data()) == 0;
}

// Kept memory goes back once it has waited longer than the keep's set time,
// judged at the next call for a large block, and at once on request.
TEST(CoreAllocator, IdleAndAskedForKeptMemoryGoesBack) {
  if (testing_support::kAddressSanitizer) GTEST_SKIP() << "blocks go back at once under AddressSanitizer";
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  const auto outcomes = testing_support::run_in_children<int>({
      [] {
        tolvek_testing_set_keep_idle_ms(50);
        void* old_block = tolvek_malloc(8 * kMiB);
        void* young = tolvek_malloc(2 * kMiB);
        std::memset(old_block, 1, 8 * kMiB);
        tolvek_free(old_block);
        if (tolvek_testing_kept_bytes() != 8 * kMiB) return 1;
        usleep(200 * 1000);
        tolvek_free(young);  // a call for a large block: the old one has waited too long
        if (tolvek_testing_kept_bytes() != 2 * kMiB) return 2;
        return mapped(old_block, 8 * kMiB) ? 3 : 0;
      },
      [] {
        void* a = tolvek_malloc(8 * kMiB);
        void* b = tolvek_malloc(kMiB / 4);
        tolvek_free(a);
        tolvek_free(b);
        if (tolvek_testing_kept_bytes() != 8 * kMiB + kMiB / 4) return 1;
        tolvek_release_unused();
        if (tolvek_testing_kept_bytes() != 0) return 2;
        return mapped(a, 8 * kMiB) || mapped(b, kMiB / 4) ? 3 : 0;
      },
  });
  EXPECT_EQ(outcomes[0], std::optional<int>(0)) << "set time";
  EXPECT_EQ(outcomes[1], std::optional<int>(0)) << "on request";
}

// The allocator keeps 256 MiB at most, and gives back the oldest first: of
// nine blocks of 33 MiB released one after another, the last seven are kept
// and the end of the one before them, up to the bound.
TEST(CoreAllocator, KeepsAt256MiBTheLastReleased) {
  if (testing_support::kAddressSanitizer) GTEST_SKIP() << "blocks go back at once under AddressSanitizer";
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  constexpr uint64_t kBlock = 33 * kMiB;
  tolvek_testing_give_back_kept_blocks();
  std::vector<void*> blocks;
  for (int i = 0; i < 9; ++i) {
    blocks.push_back(tolvek_malloc(kBlock));
    ASSERT_NE(blocks.back(), nullptr);
  }
  for (void* p : blocks) tolvek_free(p);
  EXPECT_EQ(tolvek_testing_kept_bytes(), 256 * kMiB);
  // Taken back, all the same size here: the seven newest.
  std::vector<void*> again;
  for (int i = 0; i < 7; ++i) again.push_back(tolvek_malloc(kBlock));
  EXPECT_EQ(tolvek_testing_kept_bytes(), 256 * kMiB - 7 * kBlock);
  std::vector<void*> newest(blocks.begin() + 2, blocks.end());
  std::sort(newest.begin(), newest.end());
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, newest);
  for (void* p : again) tolvek_free_now(p);
}
