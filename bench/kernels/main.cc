// Runs every registered kernel case at an in-cache and an out-of-cache size and
// reports ns per row next to a memcpy of the same input bytes, measured in the
// same run. Output: a readable table on stdout and, with --tsv FILE, the
// figures that bench/kernel_peers/run.py joins with the numpy and pyarrow ones.
//
//   bench_kernels [--filter TEXT] [--tsv FILE] [--in-rows N] [--out-rows N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/kernels/bench_kernels.h"

namespace {
using Clock = std::chrono::steady_clock;

// Best time of one run of body, in ns: runs repeated until `budget_s` has
// passed (at least `min_runs`), so short in-cache runs average out noise.
double best_ns(const std::function<void()>& body, double budget_s, int min_runs) {
  body();  // warm up: page faults, first-use sentinels
  double best = 1e300;
  const auto start = Clock::now();
  for (int run = 0;; ++run) {
    // Batch short bodies so the clock's own cost does not count.
    int batch = 1;
    double ns = 0;
    for (;;) {
      const auto t0 = Clock::now();
      for (int k = 0; k < batch; ++k) body();
      ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
      if (ns > 20000 || batch >= (1 << 20)) break;
      batch *= 4;
    }
    best = std::min(best, ns / batch);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (run + 1 >= min_runs && elapsed > budget_s) break;
  }
  return best;
}

// A memcpy of `bytes` between buffers of the kernels' allocator (the memory
// the inputs and results live in), measured once per size: many cases read
// as many bytes per row.
double memcpy_ns(uint64_t bytes, double budget_s, int min_runs) {
  static std::map<uint64_t, double> measured;
  const auto known = measured.find(bytes);
  if (known != measured.end()) return known->second;
  const uint64_t n = std::max<uint64_t>(bytes, 1);
  auto src = tolvek::ops::kernel_buf<char>(n), dst = tolvek::ops::kernel_buf<char>(n);
  std::memset(src.get(), 1, n);
  std::memset(dst.get(), 0, n);
  const double ns = best_ns([&] { std::memcpy(dst.get(), src.get(), bytes); bench_kernels::keep(dst[0]); },
                            budget_s, min_runs);
  measured[bytes] = ns;
  return ns;
}
}  // namespace

int main(int argc, char** argv) {
  std::string filter, tsv_path;
  uint32_t in_rows = 4096, out_rows = 8u << 20;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--filter") filter = next();
    else if (a == "--tsv") tsv_path = next();
    else if (a == "--in-rows") in_rows = static_cast<uint32_t>(std::strtoul(next().c_str(), nullptr, 10));
    else if (a == "--out-rows") out_rows = static_cast<uint32_t>(std::strtoul(next().c_str(), nullptr, 10));
    else {
      std::fprintf(stderr, "usage: %s [--filter TEXT] [--tsv FILE] [--in-rows N] [--out-rows N]\n", argv[0]);
      return 2;
    }
  }
  std::vector<bench_kernels::Case> cases = bench_kernels::registry();
  // By family, and within a family in the order its file registers them:
  // cases that share a column follow each other, so a family can reuse it.
  std::stable_sort(cases.begin(), cases.end(), [](const auto& a, const auto& b) { return a.family < b.family; });
  FILE* tsv = tsv_path.empty() ? nullptr : std::fopen(tsv_path.c_str(), "w");
  if (!tsv_path.empty() && tsv == nullptr) {
    std::perror(tsv_path.c_str());
    return 1;
  }
  if (tsv) std::fprintf(tsv, "name\tfamily\tsize\trows\tns_per_row\tmemcpy_ns_per_row\tstreaming\n");
  std::printf("%-28s %-6s %10s %12s %14s %10s\n", "kernel", "size", "rows", "ns/row", "memcpy ns/row",
              "x memcpy");
  int ran = 0;
  for (const auto& c : cases) {
    if (!filter.empty() && c.name.find(filter) == std::string::npos && c.family.find(filter) == std::string::npos)
      continue;
    for (int out = 0; out < 2; ++out) {
      const uint32_t rows = out ? out_rows : in_rows;
      // Out of cache a run reads tens of megabytes: a few runs give a stable
      // best. In cache a run is microseconds: 50 ms hold thousands.
      const double budget = out ? 0.2 : 0.05;
      const int min_runs = out ? 3 : 10;
      const std::function<void()> body = c.prepare(rows);
      const double ns = best_ns(body, budget, min_runs) / rows;
      const double mc =
          memcpy_ns(static_cast<uint64_t>(c.bytes_per_row * rows), 2 * budget, 2 * min_runs) / rows;
      const char* size = out ? "out" : "in";
      std::printf("%-28s %-6s %10u %12.3f %14.3f %10.2f\n", c.name.c_str(), size, rows, ns, mc, mc / ns);
      if (tsv) {
        std::fprintf(tsv, "%s\t%s\t%s\t%u\t%.4f\t%.4f\t%d\n", c.name.c_str(), c.family.c_str(), size, rows, ns,
                     mc, c.streaming ? 1 : 0);
      }
      std::fflush(stdout);
    }
    ++ran;
  }
  if (tsv) std::fclose(tsv);
  if (ran == 0) std::printf("no kernel case matched\n");
  return 0;
}
