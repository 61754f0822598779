// Range predicates and list membership of the fixed-width rows: a range that
// admits about half the rows, and lists of 16 and 1,000 values.
#include <memory>

#include "bench/kernels/bench_kernels.h"
#include "bench/kernels/fixed_width_data.h"
#include "tolvek/core/ops_table.h"

namespace {

// The range bounds per type (the peers use the same): about half the rows.
template <class T>
void bounds(int64_t* lo, int64_t* hi) {
  if constexpr (std::is_same_v<T, int8_t>) { *lo = -64; *hi = 63; }
  else if constexpr (std::is_same_v<T, int32_t>) { *lo = -(int64_t{1} << 30); *hi = (int64_t{1} << 30) - 1; }
  else { *lo = int64_t{1} << 62; *hi = static_cast<int64_t>((uint64_t{3} << 62) - 1); }  // uint64, read unsigned
}

template <class T>
void add(const char* type_name, uint32_t type) {
  const std::string base = type_name;
  bench_kernels::Register range({"between_" + base, "fixed_predicates", static_cast<double>(sizeof(T)),
                                 [type](uint32_t rows) -> std::function<void()> {
    auto col = std::make_shared<bench_fixed::Column<T>>(rows, 1, type);
    const OpsRow* row = g_ops_table().row(type);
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
                                  static_cast<double>(sizeof(T)), [type, count](uint32_t rows) -> std::function<void()> {
      auto col = std::make_shared<bench_fixed::Column<T>>(rows, 1, type);
      auto set = std::make_shared<KestrumSet>(bench_fixed::list_set<T>(count));
      const OpsRow* row = g_ops_table().row(type);
      return [col, set, row] { bench_kernels::drop(row->in_list(col->view, *set)); };
    }});
  }
}

const bool registered = [] {
  add<int8_t>("i8", INT8);
  add<int32_t>("i32", INT32);
  add<uint64_t>("u64", UINT64);
  add<double>("f64", FLOAT64);
  return true;
}();

}  // namespace
