// Columns of the fixed-width rows for the comparison, range and list cases;
// bench/kernel_peers/fixed_width_data.py makes the same values.
#pragma once
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "bench/kernels/bench_kernels.h"
#include "tolvek/core/column.h"
#include "tolvek/core/kestrum_set.h"
#include "tolvek/core/row_hash.h"
#include "tolvek/core/sentinels.h"
#include "tolvek/kernels/kernel_results.h"

namespace bench_fixed {

// Value i of a column: the splitmix64 word of (seed << 32) + i, cut to T's
// width for the integers, and for the floats spread over [-100, 100) in
// double (then narrowed for float32).
template <class T>
T value(uint64_t seed, uint64_t i) {
  const uint64_t z = bench_kernels::splitmix64((seed << 32) + i);
  if constexpr (std::is_floating_point_v<T>) {
    const double unit = static_cast<double>(z >> 11) * (1.0 / 9007199254740992.0);
    return static_cast<T>(unit * 200.0 - 100.0);
  } else {
    return static_cast<T>(z);
  }
}

// A dense column without nulls. Its buffer comes from the kernels' allocator,
// so large inputs sit on huge pages where the system gives them, as numpy's
// large arrays do.
template <class T>
struct Column {
  tolvek::ops::KernelBuf<T> values;
  TolvekVector view;
  Column(uint32_t rows, uint64_t seed, uint32_t type) : values(tolvek::ops::kernel_buf<T>(rows == 0 ? 1 : rows)) {
    for (uint32_t i = 0; i < rows; ++i) values[i] = value<T>(seed, i);
    view.data = values.get();
    view.selection = tolvek_identity_sel(rows);
    view.data_length = rows;
    view.length = rows;
    view.type = type;
    view.flags = SEL_IDENTITY | SEL_PERMUTATION;
  }
};

// The list of `count` values (seed 3) as the engine hands it over: a set of
// their row hashes, built once outside the timed body.
template <class T>
KestrumSet list_set(uint32_t count) {
  KestrumSet set(count);
  for (uint32_t i = 0; i < count; ++i) {
    const T x = value<T>(3, i);
    uint64_t key;
    if constexpr (std::is_same_v<T, double>) {
      std::memcpy(&key, &x, 8);
    } else if constexpr (std::is_signed_v<T>) {
      key = static_cast<uint64_t>(static_cast<int64_t>(x));
    } else {
      key = static_cast<uint64_t>(x);
    }
    set.insert(tolvek::ops::mix_hash(key));
  }
  return set;
}

}  // namespace bench_fixed
