// The kernel benchmark's case registry. Each kernel family adds a file
// bench/kernels/<family>.cc that registers its cases with a static
// bench_kernels::Register; every file of this folder is compiled into the one
// bench_kernels binary, so no shared list needs editing. The peers (numpy,
// pyarrow.compute) of a case live in bench/kernel_peers/<family>.py under the
// same case name, and build the same data from the same generator.
//
//   static bench_kernels::Register r_sum({"i64_sum", "int64", 8.0, [](uint32_t rows) {
//     auto col = std::make_shared<bench_kernels::Int64Column>(rows, 1);
//     return [col] { int64_t s; bench_kernels::keep(g_ops_table().row(INT64)->sum_i64(col->view, &s)); };
//   }});
#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tolvek/core/column.h"
#include "tolvek/core/sentinels.h"
#include "tolvek/core/types.h"
#include "tolvek/core/vec_result.h"
#include "tolvek/kernels/kernel_results.h"

namespace bench_kernels {

struct Case {
  std::string name;      // the key the peers use too
  std::string family;    // for filtering
  double bytes_per_row;  // input bytes the kernel reads per row: the memcpy ceiling copies as many
  // Builds inputs of `rows` rows and returns the timed body (run many times).
  std::function<std::function<void()>(uint32_t rows)> prepare;
};

inline std::vector<Case>& registry() {
  static std::vector<Case> cases;
  return cases;
}

struct Register {
  explicit Register(Case c) { registry().push_back(std::move(c)); }
};

// Keeps a value alive past the optimiser.
template <class T>
inline void keep(const T& v) {
  asm volatile("" : : "g"(&v) : "memory");
}

// Frees a kernel result (the timed bodies release what they get).
inline void drop(VecResult r) { vec_result_free(r); }

// ---------------------------------------------------------------- data
// The generator the Python peers repeat (bench/kernel_peers/peer_data.py):
// splitmix64 of (seed << 32) + i.
inline uint64_t splitmix64(uint64_t x) {
  uint64_t z = x + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}
// Values in [-2^19, 2^19): sums, products and differences stay exact.
inline int64_t bench_i64(uint64_t seed, uint64_t i) {
  return static_cast<int64_t>(splitmix64((seed << 32) + i) >> 44) - (int64_t{1} << 19);
}

// A dense int64 column without nulls. Its buffer comes from the kernels'
// allocator, so large inputs sit on huge pages where the system gives them, as
// numpy's large arrays do: the peers then read through the same kind of memory.
struct Int64Column {
  tolvek::ops::KernelBuf<int64_t> buf;
  std::span<int64_t> values;
  TolvekVector view;
  Int64Column(uint32_t rows, uint64_t seed)
      : buf(tolvek::ops::kernel_buf<int64_t>(rows == 0 ? 1 : rows)), values(buf.get(), rows) {
    for (uint32_t i = 0; i < rows; ++i) values[i] = bench_i64(seed, i);
    view.data = values.data();
    view.selection = tolvek_identity_sel(rows);
    view.data_length = rows;
    view.length = rows;
    view.type = INT64;
    view.flags = SEL_IDENTITY | SEL_PERMUTATION;
  }
};

}  // namespace bench_kernels
