// What a tolvek_malloc/tolvek_free pair of a large block costs on one thread,
// against a malloc/free pair of the same size in the same run: the pair
// alone, and the pair with a byte written to each page of the block between
// the two, which is what a read that fills its buffer pays when the block is
// mapped afresh. Each case runs in a child process of its own, so that what
// one case left in the allocators (glibc's mmap threshold moves as blocks are
// freed, and the vector allocator keeps blocks for reuse) is not what the next
// one finds. A case times many pairs after a few untimed ones and takes the
// best of several passes; it also counts the minor faults of its timed pairs.
// Before its untimed pairs a case may first allocate blocks of 128 to 256 KiB
// (sizes from a seeded generator) and release them all, so that the pairs
// find 0, 64 or 1,024 blocks released before them: what a keep of released
// blocks costs a pair when it holds many it cannot use.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench/process_memory.h"
#include "tolvek/core/vector_alloc.h"

namespace {

constexpr size_t kPage = 4096;
constexpr int kPasses = 5;
constexpr int kWarmPairs = 4;

struct Result {
  double ns_per_pair = 0;
  double faults_per_pair = 0;
};

// Keeps the compiler from taking a malloc/free pair with nothing between
// them out altogether.
inline void escape(void* p) { asm volatile("" : : "r"(p) : "memory"); }

template <bool kTolvek, bool kTouch>
void pair(size_t bytes) {
  auto* p = static_cast<char*>(kTolvek ? tolvek_malloc(bytes) : std::malloc(bytes));
  if (p == nullptr) std::abort();
  escape(p);
  if constexpr (kTouch) {
    for (size_t at = 0; at < bytes; at += kPage) p[at] = 1;
    escape(p);
  }
  if constexpr (kTolvek) tolvek_free(p);
  else std::free(p);
}

// `count` blocks of 128 to 256 KiB allocated, then all released.
template <bool kTolvek>
void release_blocks(int count) {
  std::mt19937_64 rng(7);
  std::vector<void*> blocks(static_cast<size_t>(count));
  for (void*& b : blocks) {
    const size_t bytes = (size_t{128} << 10) + rng() % ((size_t{128} << 10) + 1);
    b = kTolvek ? tolvek_malloc(bytes) : std::malloc(bytes);
    if (b == nullptr) std::abort();
    escape(b);
  }
  for (void* b : blocks) {
    if constexpr (kTolvek) tolvek_free(b);
    else std::free(b);
  }
}

template <bool kTolvek, bool kTouch>
Result run_case(size_t bytes, int pairs, int released) {
  release_blocks<kTolvek>(released);
  for (int i = 0; i < kWarmPairs; ++i) pair<kTolvek, kTouch>(bytes);
  Result best{1e300, 0};
  for (int pass = 0; pass < kPasses; ++pass) {
    const long faults = bench::minor_faults();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < pairs; ++i) pair<kTolvek, kTouch>(bytes);
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    const double ns = took.count() / pairs;
    if (ns < best.ns_per_pair) best = {ns, static_cast<double>(bench::minor_faults() - faults) / pairs};
  }
  return best;
}

// The case run in a child process, its result read back through a pipe.
template <bool kTolvek, bool kTouch>
Result in_child(size_t bytes, int pairs, int released) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  const pid_t child = fork();
  if (child < 0) std::exit(1);
  if (child == 0) {
    close(fds[0]);
    const Result r = run_case<kTolvek, kTouch>(bytes, pairs, released);
    const bool written = write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  Result r;
  const bool read_all = read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
  close(fds[0]);
  int status = 0;
  if (!read_all || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_alloc: a case of %zu bytes failed\n", bytes);
    std::exit(1);
  }
  return r;
}

template <bool kTouch>
void row(const char* what, size_t bytes, int pairs, int released) {
  const Result base = in_child<false, kTouch>(bytes, pairs, released);
  const Result ours = in_child<true, kTouch>(bytes, pairs, released);
  const bool mib = bytes % (size_t{1} << 20) == 0;
  std::printf("  %4zu %s %-13s released %4d  tolvek %8.1f ns  malloc %8.1f ns  %6.3f of malloc/free's speed"
              "  faults %.1f, %.1f\n",
              mib ? bytes >> 20 : bytes >> 10, mib ? "MiB" : "KiB", what, released, ours.ns_per_pair,
              base.ns_per_pair, base.ns_per_pair / ours.ns_per_pair, ours.faults_per_pair, base.faults_per_pair);
  std::fflush(stdout);
}

// A case with its pages touched: as many pages a pass whatever the size.
int touched_pairs(size_t bytes) { return std::max<int>(16, static_cast<int>((size_t{2048} << 20) / bytes)); }

}  // namespace

int main() {
  std::printf("bench_alloc: a tolvek_malloc/tolvek_free pair on one thread against malloc/free of the same\n"
              "  size, each case in a fresh process, best of %d passes; ratio > 1: tolvek's pair is faster;\n"
              "  faults: minor faults per pair (tolvek's, malloc's); \"pages touched\": a byte written to\n"
              "  each page of the block between the two calls; \"released N\": N blocks of 128 to 256 KiB\n"
              "  allocated and all released before the case's first pair, by the same allocator\n",
              kPasses);
  constexpr size_t kKiB = 1024;
  constexpr size_t kMiB = 1024 * kKiB;
  for (int released : {0, 64, 1024}) {
    for (size_t bytes : {128 * kKiB, 256 * kKiB, 512 * kKiB, 768 * kKiB, 1 * kMiB, 2 * kMiB, 4 * kMiB, 8 * kMiB}) {
      row<false>("pair alone", bytes, 20000, released);
    }
    row<true>("pages touched", 128 * kKiB, touched_pairs(128 * kKiB), released);
  }
  for (size_t bytes : {1 * kMiB, 2 * kMiB, 4 * kMiB, 8 * kMiB}) {
    row<true>("pages touched", bytes, touched_pairs(bytes), 0);
  }
  return 0;
}
