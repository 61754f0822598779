// Range predicates and list membership of the fixed-width rows: a range that
// admits about half the rows, and lists of 16 and 1,000 values. The int64 row
// has its cases in its own family.
#include <memory>
#include <string>

#include "bench/kernels/bench_kernels.h"
#include "bench/kernels/fixed_width_data.h"

namespace {
using bench_fixed::Pair16;
using bench_kernels::kReshaping;
using bench_kernels::kStreaming;

// The range bounds per type (the peers use the same): the middle half of a
// w-bit type, [-2^(w-2), 2^(w-2)) signed and [2^(w-2), 3 * 2^(w-2)) unsigned
// (the uint64 kernel reads the bounds unsigned); months -256 to 255 of an
// interval.
template <class T>
void bounds(int64_t* lo, int64_t* hi) {
  constexpr int quarter = static_cast<int>(sizeof(T) * 8 - 2);
  if constexpr (std::is_same_v<T, Pair16>) {
    *lo = -256 * bench_fixed::kMonthMicros;
    *hi = 256 * bench_fixed::kMonthMicros - 1;
  } else if constexpr (std::is_signed_v<T>) {
    *lo = -(int64_t{1} << quarter);
    *hi = (int64_t{1} << quarter) - 1;
  } else {
    *lo = static_cast<int64_t>(uint64_t{1} << quarter);
    *hi = static_cast<int64_t>((uint64_t{3} << quarter) - 1);
  }
}

template <class T>
void add(const char* type_name, uint32_t type) {
  const std::string base = type_name;
  bench_kernels::Register range({"between_" + base, "fixed_predicates", static_cast<double>(sizeof(T)), kStreaming,
                                 [type](uint32_t rows) -> std::function<void()> {
    auto col = bench_fixed::column<T>(rows, 1, type);
    const OpsRow* row = &bench_kernels::ops(type);
    if constexpr (std::is_floating_point_v<T>) {
      return [col, row] { bench_kernels::drop(row->between_f64(col->view, -50.0, 50.0, true, true)); };
    } else {
      int64_t lo, hi;
      bounds<T>(&lo, &hi);
      return [col, row, lo, hi] { bench_kernels::drop(row->between_i64(col->view, lo, hi, true, true)); };
    }
  }});
  for (uint32_t count : {16u, 1000u}) {
    bench_kernels::Register list({"in_list" + std::to_string(count) + "_" + base, "fixed_predicates",
                                  static_cast<double>(sizeof(T)), kReshaping,
                                  [type, count](uint32_t rows) -> std::function<void()> {
      auto col = bench_fixed::column<T>(rows, 1, type);
      auto set = std::make_shared<KestrumSet>(bench_fixed::list_set<T>(count, type));
      const OpsRow* row = &bench_kernels::ops(type);
      return [col, set, row] { bench_kernels::drop(row->in_list(col->view, *set)); };
    }});
  }
}

const bool registered = [] {
  add<int8_t>("i8", INT8);
  add<int16_t>("i16", INT16);
  add<int32_t>("i32", INT32);
  add<uint8_t>("u8", UINT8);
  add<uint16_t>("u16", UINT16);
  add<uint32_t>("u32", UINT32);
  add<uint64_t>("u64", UINT64);
  add<float>("f32", FLOAT32);
  add<double>("f64", FLOAT64);
  add<Pair16>("interval", INTERVAL);
  return true;
}();

}  // namespace
