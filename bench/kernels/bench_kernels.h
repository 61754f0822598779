// The kernel benchmark's case registry. Each kernel family adds a file
// bench/kernels/<family>.cc that registers its cases with a static
// bench_kernels::Register; every file of this folder is compiled into the one
// bench_kernels binary, so no shared list needs editing. The peers (numpy,
// pyarrow.compute) of a case live in bench/kernel_peers/<family>.py under the
// same case name, and build the same data from the same generator.
//
//   static bench_kernels::Register r_sum({"i64_sum", "int64", 8.0, bench_kernels::kStreaming, [](uint32_t rows) {
//     auto col = std::make_shared<bench_kernels::Column<int64_t>>(rows, INT64, [](uint32_t i) { return ...; });
//     return [col] { int64_t s; bench_kernels::keep(g_ops_table().row(INT64)->sum_i64(col->view, &s)); };
//   }});
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tolvek/core/column.h"
#include "tolvek/core/ops_table.h"
#include "tolvek/core/sentinels.h"
#include "tolvek/core/types.h"
#include "tolvek/core/vec_result.h"
#include "tolvek/kernels/kernel_results.h"

namespace bench_kernels {

// Streaming kernels (aggregates, element-wise arithmetic, comparisons and
// ranges) read their input once in order: out of cache they are held to twice
// a memcpy of their input bytes. The others (take, slice, materialisation,
// dictionary encoding, list membership) are held only to their peers.
inline constexpr bool kStreaming = true;
inline constexpr bool kReshaping = false;

struct Case {
  std::string name;      // the key the peers use too
  std::string family;    // for filtering
  double bytes_per_row;  // input bytes the kernel reads per row: the memcpy ceiling copies as many
  bool streaming;        // kStreaming or kReshaping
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

inline const OpsRow& ops(uint32_t type) { return *g_ops_table().row(type); }

// ---------------------------------------------------------------- data
// The generator the Python peers repeat (bench/kernel_peers/peer_data.py):
// splitmix64 of (seed << 32) + i.
inline uint64_t splitmix64(uint64_t x) {
  uint64_t z = x + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}
inline uint64_t word(uint64_t seed, uint64_t i) { return splitmix64((seed << 32) + i); }
// Values in [-2^19, 2^19): sums, products and differences stay exact.
inline int64_t bench_i64(uint64_t seed, uint64_t i) {
  return static_cast<int64_t>(word(seed, i) >> 44) - (int64_t{1} << 19);
}

// The 16-byte element of the DECIMAL128, UUID and INTERVAL rows as two
// little-endian words (for an interval: months, then microseconds).
struct Pair16 {
  int64_t lo, hi;
};

// A column of T over buffers of its own. Its values come from the kernels'
// allocator, so large inputs sit on huge pages where the system gives them, as
// numpy's large arrays do: the peers then read through the same kind of memory.
template <class T>
struct Column {
  tolvek::ops::KernelBuf<T> values;
  std::vector<uint32_t> codes;     // dictionary-shaped columns only
  std::vector<uint8_t> validity;   // columns with null rows only
  TolvekVector view{};

  // Dense, without nulls: value i = make(i).
  template <class Make>
  Column(uint32_t rows, uint32_t type, Make make) : values(tolvek::ops::kernel_buf<T>(rows == 0 ? 1 : rows)) {
    for (uint32_t i = 0; i < rows; ++i) values[i] = make(i);
    view.data = values.get();
    view.selection = tolvek_identity_sel(rows);
    view.data_length = rows;
    view.length = rows;
    view.type = type;
    view.flags = SEL_IDENTITY | SEL_PERMUTATION;
  }

  // Dictionary-shaped: `distinct` values make(k), row i reading value code(i).
  template <class Make, class Code>
  Column(uint32_t rows, uint32_t type, uint32_t distinct, Make make, Code code)
      : values(tolvek::ops::kernel_buf<T>(distinct == 0 ? 1 : distinct)), codes(rows) {
    for (uint32_t k = 0; k < distinct; ++k) values[k] = make(k);
    for (uint32_t i = 0; i < rows; ++i) codes[i] = code(i);
    view.data = values.get();
    view.selection = codes.data();
    view.data_length = distinct;
    view.length = rows;
    view.type = type;
  }

  // Marks row i null where null(i) holds.
  template <class Null>
  void set_nulls(Null null) {
    validity.assign((static_cast<uint64_t>(view.length) + 7) / 8, 0);
    for (uint32_t i = 0; i < view.length; ++i) {
      if (!null(i)) validity[i >> 3] = static_cast<uint8_t>(validity[i >> 3] | (1u << (i & 7)));
    }
    view.validity = validity.data();
  }
};

// `count` take indices word(seed, i) % rows, sorted when asked.
inline std::shared_ptr<std::vector<int32_t>> take_indices(uint64_t seed, uint32_t count, uint32_t rows, bool sorted) {
  auto idx = std::make_shared<std::vector<int32_t>>(count);
  const uint64_t n = rows == 0 ? 1 : rows;
  for (uint32_t i = 0; i < count; ++i) (*idx)[i] = static_cast<int32_t>(word(seed, i) % n);
  if (sorted) std::sort(idx->begin(), idx->end());
  return idx;
}

}  // namespace bench_kernels
