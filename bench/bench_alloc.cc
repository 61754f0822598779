// What a tolvek_malloc/tolvek_free pair of a large block costs on one thread,
// against a malloc/free pair of the same size in the same run: the pair
// alone, and the pair with a byte written to each page of the block between
// the two, which is what a read that fills its buffer pays when the block is
// mapped afresh. Each case runs in a child process of its own, so that what
// one case left in the allocators (glibc's mmap threshold moves as blocks are
// freed, and the vector allocator keeps blocks for reuse) is not what the next
// one finds. A case times many pairs after a few untimed ones and takes the
// best of several passes; it also counts the minor faults of its timed pairs.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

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

template <bool kTolvek, bool kTouch>
Result run_case(size_t bytes, int pairs) {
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
Result in_child(size_t bytes, int pairs) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  const pid_t child = fork();
  if (child < 0) std::exit(1);
  if (child == 0) {
    close(fds[0]);
    const Result r = run_case<kTolvek, kTouch>(bytes, pairs);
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
void row(const char* what, size_t bytes, int pairs) {
  const Result base = in_child<false, kTouch>(bytes, pairs);
  const Result ours = in_child<true, kTouch>(bytes, pairs);
  std::printf("  %zu MiB %-13s  tolvek %8.1f ns  malloc %8.1f ns  %6.3f of malloc/free's speed"
              "  faults %.1f, %.1f\n",
              bytes >> 20, what, ours.ns_per_pair, base.ns_per_pair, base.ns_per_pair / ours.ns_per_pair,
              ours.faults_per_pair, base.faults_per_pair);
  std::fflush(stdout);
}

}  // namespace

int main() {
  std::printf("bench_alloc: a tolvek_malloc/tolvek_free pair on one thread against malloc/free of the same\n"
              "  size, each case in a fresh process, best of %d passes; ratio > 1: tolvek's pair is faster;\n"
              "  faults: minor faults per pair (tolvek's, malloc's); \"pages touched\": a byte written to\n"
              "  each page of the block between the two calls\n",
              kPasses);
  for (size_t mib : {1, 2, 4, 8}) {
    const size_t bytes = mib << 20;
    row<false>("pair alone", bytes, 20000);
    row<true>("pages touched", bytes, std::max<int>(16, static_cast<int>(2048 / mib)));
  }
  return 0;
}
