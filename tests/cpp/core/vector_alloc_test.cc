// The allocator reads its trace settings once per process, so these checks run
// the probe program in a fresh process with the variables they need.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "tolvek/core/vector_alloc.h"
#include "tolvek/runtime/mem_hooks.h"

namespace {

// status stays -1 when popen fails.
struct ProbeRun {
  std::string out;  // stdout and stderr, interleaved as written
  int status = -1;
};

// env -u removes the three trace variables from the inherited environment before the caller's
// assignments are added, so an outer setting cannot change a result. 2>&1 merges the trace output
// into out, and status is pclose's wait status, so 0 means exit 0.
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

// Parsed from "block <ptr> <real>" lines: the pointer as the probe printed it and the block's real
// size.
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

// The search resumes one past each hit, so overlapping occurrences are each counted.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// Only the 70000-byte block is at or over the real-size threshold, so there is one charge and one
// uncharge, both of its real size. Freeing the small block or nullptr uncharges nothing.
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
  // Scans requests downward from 65535 to 65501 and keeps the first whose real size reaches 65536,
  // freeing the rest.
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

// A probe with no hook definitions still runs to "done 1". The hooked probe charges and uncharges
// exactly the real size once each.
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

  // Setting MIN and MAX both to the 70000 block's real size narrows the window to that one block.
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
  // At least two newlines between the header and the end line means at least one backtrace line.
  EXPECT_GE(count_of(out.substr(head, end - head), "\n"), 2u);
}

// Each probe run makes three blocks, and each traced block gives a malloc and a free record: 6
// when all are traced. MAX 100000 keeps the 1000 and 70000 blocks for 4. MIN above MAX gives 0.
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

// Budget 1 lets one allocation through and fails the next; -1 turns failure off.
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

// A zero-byte block is below the threshold, so it is neither charged nor uncharged.
TEST(CoreAllocator, ZeroByteRequestIsServedAndReleasedNormally) {
  tolvek_runtime_reset_counters();
  void* p = tolvek_malloc(0);
  EXPECT_NE(p, nullptr);  // glibc's answer for 0
  tolvek_free(p);
  EXPECT_EQ(tolvek_runtime_charge_calls() + tolvek_runtime_uncharge_calls(), 0u);
}
