// Comparisons of the narrow integer and float rows to a bitmap: a column
// against a scalar (LT 0, about half the rows) and against a second column.
#include <memory>

#include "bench/kernels/bench_kernels.h"
#include "bench/kernels/fixed_width_data.h"
#include "tolvek/core/ops_table.h"

namespace {

template <class T>
void add(const char* type_name, uint32_t type) {
  const std::string base = std::string("cmp_") + type_name;
  bench_kernels::Register scalar({base + "_scalar", "fixed_compare", static_cast<double>(sizeof(T)),
                                  [type](uint32_t rows) -> std::function<void()> {
    auto col = std::make_shared<bench_fixed::Column<T>>(rows, 1, type);
    const OpsRow* row = g_ops_table().row(type);
    if constexpr (std::is_floating_point_v<T>) {
      return [col, row] { bench_kernels::drop(row->compare_scalar_f64(col->view, 0.0, 4)); };
    } else {
      return [col, row] { bench_kernels::drop(row->compare_scalar_i64(col->view, 0, 4)); };
    }
  }});
  bench_kernels::Register vector({base + "_vector", "fixed_compare", 2.0 * sizeof(T),
                                  [type](uint32_t rows) -> std::function<void()> {
    auto a = std::make_shared<bench_fixed::Column<T>>(rows, 1, type);
    auto b = std::make_shared<bench_fixed::Column<T>>(rows, 2, type);
    const OpsRow* row = g_ops_table().row(type);
    return [a, b, row] { bench_kernels::drop(row->compare_vector(a->view, b->view, 4)); };
  }});
}

const bool registered = [] {
  add<int8_t>("i8", INT8);
  add<int16_t>("i16", INT16);
  add<int32_t>("i32", INT32);
  add<uint32_t>("u32", UINT32);
  add<float>("f32", FLOAT32);
  add<double>("f64", FLOAT64);
  return true;
}();

}  // namespace
