// Forks of a process whose other threads are inside the library, as a
// multiprocessing worker is forked from a threaded program: each child does
// the library's work once and exits. A lock that a thread of the parent held
// at the fork stays held in the child by a thread the child does not have, so
// a child that needs it never exits; the case fails when the child's time is
// up, and the fork count at which it hung says how often that happens. The
// locks are those of the logical-type registry, the shared buffers, a read
// (the codecs' per-thread contexts) and the allocator's keep of released
// blocks; and the initialisations of the library's first calls, which a child
// would find half done by a thread it does not have.
//
// Locks join the fork list, and first calls happen, once per process: each
// case runs in a fresh process of this binary, which also ends a case whose
// fork never returns (two locks taken in opposite orders by fork and by a
// thread) when its time is up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "testing/column_builders.h"
#include "testing/sanitizer.h"
#include "tolvek/core/logical_type.h"
#include "tolvek/core/ops_table.h"
#include "tolvek/core/row_hash.h"
#include "tolvek/core/sentinels.h"
#include "tolvek/core/vector_alloc.h"
#include "tolvek/kernels/compare_simd.h"
#include "tolvek/kernels/simd_dispatch.h"
#include "vinlo/src/common/bitpack_unpack_avx2.h"
#include "vinlo/src/read/read_ops.h"
#include "vinlo/src/write/file_writer.h"

namespace {

constexpr int kForks = 50;
constexpr int kThreads = 3;
// Far beyond what a child's work takes, even under a sanitizer on a busy machine.
constexpr auto kChildTime = std::chrono::seconds(10);
// Far beyond what a case takes, its children's time included.
constexpr auto kCaseTime = std::chrono::seconds(30);

// Set in the environment of the fresh process that runs a case.
constexpr char kFreshProcess[] = "VINLO_FORK_TEST_FRESH";

// Waits up to `limit` for `pid` to end; past it, kills it (its process group
// when it leads one) and returns false.
bool wait_for(pid_t pid, std::chrono::seconds limit, int* status, bool group = false) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pid_t done = 0;
  while ((done = waitpid(pid, status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (done != 0) return true;
  kill(group ? -pid : pid, SIGKILL);
  waitpid(pid, status, 0);
  return false;
}

bool in_fresh_process() { return std::getenv(kFreshProcess) != nullptr; }

// Runs the current test again in a fresh process of this binary (which finds
// in_fresh_process() true), and fails it when that process fails or is still
// running after kCaseTime. Its failures are printed as it runs.
void run_in_fresh_process() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // its children are killed with it
    setenv(kFreshProcess, "1", 1);
    execl("/proc/self/exe", "fork_test_case", filter.c_str(), "--gtest_brief=1", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0) << "fork failed: " << std::strerror(errno);
  int status = 0;
  const bool ended = wait_for(pid, kCaseTime, &status, true);
  ASSERT_TRUE(ended) << "the case's process did not end within " << kCaseTime.count()
                     << " s: a fork that never returned, or a wait for a child that did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the case failed in its process (above), wait status " << status;
}

// Descriptors in the registry before the threads start: each look-up walks
// them under the registry's lock, so that a fork often finds it held.
constexpr uint32_t kKnownTypes = 2000;

LogicalType type_with(uint32_t dimension) {
  LogicalType d{};
  d.kind = 3;
  d.unit = 1;
  d.dimension = dimension;
  return d;
}

constexpr uint32_t kFileRows = 4096;

// A small file that every read reads: an int64 column with a logical type,
// which a read interns, and a string column, both large enough for zstd.
const std::vector<uint8_t>& small_file() {
  static const std::vector<uint8_t> file = [] {
    std::vector<int64_t> values(kFileRows);
    std::vector<std::optional<std::string>> words(kFileRows);
    for (uint32_t i = 0; i < kFileRows; ++i) {
      values[i] = int64_t{i} * 7919 % 1000;
      words[i] = "word " + std::to_string(i % 97);
    }
    const LogicalType* logical = logical_type_intern(type_with(0));
    CxxMorsel m = builders::morsel({{"v", builders::dense<int64_t>(INT64, values, {}, logical)},
                                    {"s", builders::strings(VARCHAR, words)}});
    vinlo::WriteOptions o;
    o.codec = vinlo::CODEC_ZSTD;
    o.zstd_level = 3;
    std::vector<uint8_t> out;
    if (!vinlo::write_morsel(m, o, &out).ok()) out.clear();
    return out;
  }();
  return file;
}

bool read_small_file() {
  const std::vector<uint8_t>& file = small_file();
  CxxMorsel m;
  if (!vinlo::read_morsel(file.data(), file.size(), 0, vinlo::ReadOptions{}, &m).ok()) return false;
  return m.columns.size() == 2 && m.columns[0].view.length == kFileRows &&
         builders::read_values<int64_t>(m.columns[0].view)[kFileRows - 1] == int64_t{kFileRows - 1} * 7919 % 1000;
}

// What the threads and the forks share. A thread that grows a shared buffer
// says first to how many rows, so that a child asks for as many.
struct Shared {
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> growing[3]{};  // identity selection, zero selection, zero validity
  std::atomic<int> announced{0};       // growths begun
  std::atomic<int> forking{0};         // forks begun
  std::atomic<int> forked{0};          // forks done
  std::atomic<int> growers_done{0};
};

// The work a thread repeats until stopped.
using Work = void (*)(Shared&, int thread);

void look_up_types(Shared& s, int thread) {
  uint32_t fresh = kKnownTypes + 1000000 * (thread + 1);
  for (uint32_t i = 0; !s.stop.load(std::memory_order_relaxed); ++i) {
    const uint32_t dimension = i % 64 == 0 ? fresh++ : (i * 2654435761u) % kKnownTypes;
    if (logical_type_intern(type_with(dimension))->dimension != dimension) std::abort();
  }
}

// Each thread grows one shared buffer step by step, one fork following each
// step's start, so that the forks meet the buffers while they grow.
void grow_shared_buffers(Shared& s, int thread) {
  const int first = thread == 2 ? 14 : 11;  // the validity bitmap starts at 8,192 rows
  const int last = thread == 2 ? 27 : 23;
  for (int k = first; k <= last && !s.stop.load(); ++k) {
    const uint32_t n = uint32_t{1} << k;
    s.growing[thread].store(n);
    const int mine = s.announced.fetch_add(1);
    if (thread == 0 && tolvek_identity_sel(n)[n - 1] != n - 1) std::abort();
    if (thread == 1 && tolvek_zero_sel(n)[n - 1] != 0) std::abort();
    if (thread == 2 && tolvek_zero_validity(n)[(n - 1) / 8] != 0) std::abort();
    while (!s.stop.load() && s.forked.load() <= mine) std::this_thread::yield();
  }
  s.growers_done.fetch_add(1);
}

// Large blocks allocated and released, which the allocator keeps for reuse.
void allocate_blocks(Shared& s, int) {
  while (!s.stop.load(std::memory_order_relaxed)) {
    void* p = tolvek_malloc(uint64_t{3} << 19);  // 1.5 MiB
    if (p == nullptr) std::abort();
    std::memset(p, 1, 4096);
    tolvek_free(p);
  }
}

// A thread that holds a shared buffer's lock while it allocates a block the
// allocator keeps, as the fork comes. Thread 0 grows the identity selection,
// filling each larger buffer under its lock for milliseconds, and a fork
// follows each growth's start: fork waits for that lock. Meanwhile thread 1
// grows the zero selection, whose lock fork has yet to take, and allocates
// under it. A fork that took the allocator's lock before the buffers' would
// hold it while it waits, and then wait for thread 1, which waits for it.
void grow_while_another_grows(Shared& s, int thread) {
  if (thread == 0 || thread == 1) {
    for (int round = 0; round < 4 && !s.stop.load(); ++round) {
      if (thread == 0) {
        const uint32_t n = uint32_t{1} << (20 + round);  // 4 MiB to 32 MiB, filled in 3 ms to 25 ms
        s.growing[0].store(n);
        s.announced.fetch_add(1);
        if (tolvek_identity_sel(n)[n - 1] != n - 1) std::abort();
      } else {
        // Spun, not slept: a thread that sleeps may wake too late on a busy machine.
        while (!s.stop.load() && s.forking.load() <= round) {
        }
        const auto fork_waits = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
        while (std::chrono::steady_clock::now() < fork_waits) {
        }
        const uint32_t n = uint32_t{1} << (18 + round);  // 1 MiB to 8 MiB
        s.growing[1].store(n);
        if (tolvek_zero_sel(n)[n - 1] != 0) std::abort();
      }
      while (!s.stop.load() && s.forked.load() <= round) std::this_thread::yield();
    }
  }
  s.growers_done.fetch_add(1);
}

// Every lock joins the fork list on its first use, and fork takes locks of
// one rank in the list's order, newest first: here the zero selection's lock
// joins first, the identity selection's next, the allocator's last, so that a
// fork would meet them in the order that deadlocks above were they of one rank.
void list_buffers_before_allocator() {
  if (tolvek_zero_sel(1)[0] != 0 || tolvek_identity_sel(1)[0] != 0) std::abort();
  void* p = tolvek_malloc(uint64_t{2} << 20);
  if (p == nullptr) std::abort();
  tolvek_free(p);
}

void read_files(Shared& s, int) {
  while (!s.stop.load(std::memory_order_relaxed)) {
    if (!read_small_file()) std::abort();
  }
}

// The child's work: each thing the threads do, once, and a block as large as
// the allocator keeps for reuse. Its exit status says which part went wrong.
int child_work(const Shared& s) {
  const LogicalType* known = logical_type_intern(type_with(7));
  const LogicalType* fresh = logical_type_intern(type_with(4000000 + static_cast<uint32_t>(getpid() % 1000)));
  if (known->dimension != 7 || fresh == known) return 2;
  const uint32_t identity = std::max(s.growing[0].load(), 1u), zero = std::max(s.growing[1].load(), 1u),
                 validity = std::max(s.growing[2].load(), 1u);
  if (tolvek_identity_sel(identity)[identity - 1] != identity - 1) return 3;
  if (tolvek_zero_sel(zero)[zero - 1] != 0) return 3;
  if (tolvek_zero_validity(validity)[(validity - 1) / 8] != 0) return 3;
  if (!read_small_file()) return 4;
  void* block = tolvek_malloc(uint64_t{2} << 20);
  if (block == nullptr) return 5;
  std::memset(block, 1, uint64_t{2} << 20);
  tolvek_free(block);
  return 0;
}

struct Row {
  const char* name;
  Work work;
  bool paced;                  // each fork waits for a thread to begin a step of its work
  void (*prepare)() = nullptr;  // the process's first use of the library
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

struct Tally {
  int forks = 0;
  int hung_at = -1;  // the fork whose child did not finish in time
  int failed = 0;    // children that finished with a wrong result
  int last_status = 0;
};

// Forks while `row`'s threads work; stops at the first child that hangs.
Tally fork_while(const Row& row) {
  Shared s;
  std::vector<std::thread> threads;
  // A thread whose work is done waits for the stop: a child forked after it
  // ended but before it was joined would hold it as a thread never joined,
  // which ThreadSanitizer reports as leaked when the child exits.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&s, work = row.work, t] {
      work(s, t);
      while (!s.stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  Tally tally;
  for (int i = 0; i < kForks; ++i) {
    if (row.paced) {
      // Spun: a thread that yields may not run again for milliseconds.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (s.announced.load() <= i && s.growers_done.load() < kThreads &&
             std::chrono::steady_clock::now() < until) {
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    s.forking.store(i + 1);
    const pid_t pid = fork();
    if (pid == 0) _exit(child_work(s));
    s.forked.store(i + 1);
    if (pid < 0) {
      ADD_FAILURE() << "fork failed: " << std::strerror(errno);
      break;
    }
    ++tally.forks;
    int status = 0;
    if (!wait_for(pid, kChildTime, &status)) {
      tally.hung_at = i;
      break;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++tally.failed;
      tally.last_status = status;
    }
  }
  s.stop.store(true);
  for (std::thread& t : threads) t.join();
  return tally;
}

class ForkWhileThreadsWork : public ::testing::TestWithParam<Row> {};

TEST_P(ForkWhileThreadsWork, EveryChildFinishesItsWork) {
  // The sanitizer's own allocator takes no lock around fork: a child can find
  // it held by a thread of the parent and wait in malloc for ever.
  if (testing_support::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe";
  if (!in_fresh_process()) return run_in_fresh_process();
  if (GetParam().prepare != nullptr) GetParam().prepare();
  ASSERT_FALSE(small_file().empty());
  for (uint32_t d = 0; d < kKnownTypes; ++d) logical_type_intern(type_with(d));
  const Tally tally = fork_while(GetParam());
  EXPECT_EQ(tally.forks, kForks);
  EXPECT_EQ(tally.hung_at, -1) << "the child of fork " << tally.hung_at << " of " << kForks
                               << " did not finish within " << kChildTime.count() << " s";
  EXPECT_EQ(tally.failed, 0) << "last wait status " << tally.last_status;
}

INSTANTIATE_TEST_SUITE_P(Locks, ForkWhileThreadsWork,
                         ::testing::Values(Row{"LogicalTypes", look_up_types, false},
                                           Row{"SharedBuffers", grow_shared_buffers, true},
                                           Row{"Reads", read_files, false},
                                           Row{"KeptBlocks", allocate_blocks, false},
                                           Row{"AllocationUnderSharedBuffer", grow_while_another_grows, true,
                                               list_buffers_before_allocator}),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// First calls: a thread makes the process's first call of a kind while
// another forks, and the child makes the call itself. The call's initialiser
// is slowed down through the library's test hook, so that the fork comes
// while it runs.
constexpr auto kSlowInitialiser = std::chrono::milliseconds(300);

// The initialiser the hook slows, and the process in which it does: a child
// runs it at full speed.
std::atomic<const char*> g_slowed{nullptr};
std::atomic<pid_t> g_slowed_in{0};
std::atomic<bool> g_slowed_started{false};

}  // namespace

extern "C" void tolvek_testing_first_call(const char* what) {
  const char* slowed = g_slowed.load();
  if (slowed == nullptr || std::strcmp(what, slowed) != 0 || getpid() != g_slowed_in.load()) return;
  g_slowed_started.store(true);
  std::this_thread::sleep_for(kSlowInitialiser);
}

namespace {

bool cpu_has(const char* feature) {
  __builtin_cpu_init();
  if (std::strcmp(feature, "avx2") == 0) return __builtin_cpu_supports("avx2");
  return __builtin_cpu_supports("fma");
}

struct FirstCall {
  const char* name;
  const char* initialiser;  // as it names itself to tolvek::first_call_starts
  bool (*call)();           // true when the call's answer is right
  bool after_avx2 = false;  // its initialiser runs only on a processor with AVX2
};

void PrintTo(const FirstCall& row, std::ostream* os) { *os << row.name; }

class ForkDuringFirstCall : public ::testing::TestWithParam<FirstCall> {};

TEST_P(ForkDuringFirstCall, ChildMakesTheCall) {
  if (testing_support::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe";
  const FirstCall& row = GetParam();
  if (row.after_avx2 && !cpu_has("avx2")) GTEST_SKIP() << "the processor lacks AVX2";
  if (!in_fresh_process()) return run_in_fresh_process();

  g_slowed_in.store(getpid());
  g_slowed.store(row.initialiser);
  std::atomic<bool> called{false};
  std::atomic<bool> forked{false};
  std::thread first([&] {
    if (!row.call()) std::abort();
    called.store(true);
    // Until the fork has returned, which may wait for a lock this call holds:
    // a child forked after this thread ended but before it was joined would
    // hold it as a thread never joined, which ThreadSanitizer reports as
    // leaked when the child exits.
    while (!forked.load()) std::this_thread::yield();
  });
  const auto until = std::chrono::steady_clock::now() + kChildTime;
  while (!g_slowed_started.load() && !called.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  const pid_t pid = fork();
  if (pid == 0) _exit(row.call() ? 0 : 2);
  forked.store(true);
  int status = 0;
  const bool ended = pid > 0 && wait_for(pid, kChildTime, &status);
  first.join();
  ASSERT_GT(pid, 0) << "fork failed: " << std::strerror(errno);
  EXPECT_TRUE(g_slowed_started.load()) << "this process had made the call before: the fork raced no first call";
  ASSERT_TRUE(ended) << "the child forked during the first call did not finish within " << kChildTime.count()
                     << " s";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

INSTANTIATE_TEST_SUITE_P(
    Initialisers, ForkDuringFirstCall,
    ::testing::Values(
        FirstCall{"KernelTable", "kernel table", [] { return g_ops_table().has(INT64, kSlotAdd); }},
        FirstCall{"TraceSettings", "trace settings", [] {
                    void* p = tolvek_malloc(8);
                    tolvek_free(p);
                    return p != nullptr;
                  }},
        FirstCall{"Avx2Check", "avx2 check", [] { return tolvek::ops::kernels_use_avx2() == cpu_has("avx2"); }},
        FirstCall{"FmaCheck", "fma check",
                  [] { return tolvek::ops::kernels_use_avx2_fma() == (cpu_has("avx2") && cpu_has("fma")); }, true},
        FirstCall{"Avx512Check", "avx512 check",
                  [] {
                    const bool avx512 = tolvek::ops::compare_isa_supported(tolvek::ops::CompareIsa::kAvx512);
                    return !avx512 || cpu_has("avx2");
                  }},
        FirstCall{"HashAvx2Check", "hash avx2 check",
                  [] {
                    uint64_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8}, out[8] = {}, again[8] = {};
                    simd_hash_i64(in, out, 8);
                    simd_hash_i64(in, again, 8);
                    return std::memcmp(out, again, sizeof out) == 0 && out[0] != out[1];
                  }},
        FirstCall{"UnpackAvx2Check", "unpack avx2 check",
                  [] { return vinlo::unpack_avx2_available() == cpu_has("avx2"); }},
        FirstCall{"LogicalTypes", "logical types",
                  [] { return logical_type_intern(type_with(5))->dimension == 5; }}),
    [](const ::testing::TestParamInfo<FirstCall>& info) { return std::string(info.param.name); });

}  // namespace
