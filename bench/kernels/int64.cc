// The int64 family's kernel cases: dense columns without nulls, the shape
// every peer handles the same way.
#include <memory>

#include "bench/kernels/bench_kernels.h"
#include "tolvek/core/ops_table.h"

namespace {
using bench_kernels::Int64Column;
using bench_kernels::Register;

const OpsRow& row4() { return *g_ops_table().row(INT64); }

template <class Fn>
Register aggregate(const char* name, Fn pick) {
  return Register({name, "int64", 8.0, [pick](uint32_t rows) {
                     auto col = std::make_shared<Int64Column>(rows, 1);
                     return std::function<void()>([col, pick] {
                       int64_t out = 0;
                       bench_kernels::keep(pick(row4())(col->view, &out));
                       bench_kernels::keep(out);
                     });
                   }});
}

Register r_sum = aggregate("i64_sum", [](const OpsRow& r) { return r.sum_i64; });
Register r_min = aggregate("i64_min", [](const OpsRow& r) { return r.min_i64; });
Register r_max = aggregate("i64_max", [](const OpsRow& r) { return r.max_i64; });
}  // namespace
