// Columns of the fixed-width rows for the comparison, range and list cases;
// bench/kernel_peers/fixed_width_data.py makes the same values.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "bench/kernels/bench_kernels.h"
#include "tolvek/core/column.h"
#include "tolvek/core/kestrum_set.h"
#include "tolvek/core/row_hash.h"
#include "tolvek/core/sentinels.h"

namespace bench_fixed {
using bench_kernels::Pair16;
using bench_kernels::word;

// The microseconds of a month of 30 days: an interval's normalised value is
// months * kMonthMicros + micros.
inline constexpr int64_t kMonthMicros = 2592000000000;

// Value i of a column: the word of (seed, i) cut to T's width for the
// integers; for the floats spread over [-100, 100) in double (then narrowed
// for float32); for a UUID the words of (seed, i) and (seed + 100, i) as its
// 16 bytes; for an interval the top 10 bits of the first as months (-512 to
// 511) and the top 44 bits of the second as microseconds.
template <class T>
T value(uint64_t seed, uint64_t i) {
  const uint64_t z = word(seed, i);
  if constexpr (std::is_floating_point_v<T>) {
    const double unit = static_cast<double>(z >> 11) * (1.0 / 9007199254740992.0);
    return static_cast<T>(unit * 200.0 - 100.0);
  } else if constexpr (std::is_same_v<T, Pair16>) {
    return Pair16{static_cast<int64_t>(z), static_cast<int64_t>(word(seed + 100, i))};
  } else {
    return static_cast<T>(z);
  }
}
inline Pair16 interval_value(uint64_t seed, uint64_t i) {
  const Pair16 w = value<Pair16>(seed, i);
  return Pair16{w.lo >> 54, w.hi >> 20};
}

// A dense column of value<T> (or of interval_value for an INTERVAL column).
template <class T>
std::shared_ptr<bench_kernels::Column<T>> column(uint32_t rows, uint64_t seed, uint32_t type) {
  if constexpr (std::is_same_v<T, Pair16>) {
    if (type == INTERVAL) {
      return std::make_shared<bench_kernels::Column<T>>(rows, type,
                                                        [seed](uint32_t i) { return interval_value(seed, i); });
    }
  }
  return std::make_shared<bench_kernels::Column<T>>(rows, type, [seed](uint32_t i) { return value<T>(seed, i); });
}

// A BOOL column: bit i of the bitmap whose 64-bit words are word(seed, k).
struct BoolColumn {
  std::vector<uint64_t> bits;
  TolvekVector view{};
  BoolColumn(uint32_t rows, uint64_t seed) : bits((static_cast<uint64_t>(rows) + 63) / 64 + 1) {
    for (uint64_t k = 0; k < bits.size(); ++k) bits[k] = word(seed, k);
    view.data = bits.data();
    view.selection = tolvek_identity_sel(rows);
    view.data_length = rows;
    view.length = rows;
    view.type = BOOL;
    view.flags = SEL_IDENTITY | SEL_PERMUTATION;
  }
};

// The row-hash key of a value of T, as the list kernels form it.
template <class T>
uint64_t list_key(const T& x, uint32_t type) {
  if constexpr (std::is_same_v<T, Pair16>) {
    (void)type;  // only intervals take part in lists
    return static_cast<uint64_t>(x.lo) * static_cast<uint64_t>(kMonthMicros) + static_cast<uint64_t>(x.hi);
  } else if constexpr (std::is_floating_point_v<T>) {
    std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t> bits;
    std::memcpy(&bits, &x, sizeof(T));
    return bits;
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<uint64_t>(static_cast<int64_t>(x));
  } else {
    return static_cast<uint64_t>(x);
  }
}

// The list of `count` values (seed 3) as the engine hands it over: a set of
// their row hashes, built once outside the timed body.
template <class T>
KestrumSet list_set(uint32_t count, uint32_t type) {
  KestrumSet set(count);
  const auto list = column<T>(count, 3, type);
  for (uint32_t i = 0; i < count; ++i) set.insert(tolvek::ops::mix_hash(list_key(list->values[i], type)));
  return set;
}

}  // namespace bench_fixed
