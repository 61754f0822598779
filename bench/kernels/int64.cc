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

namespace {
// Two columns (seeds 1 and 2) through a two-column slot; the result is freed
// inside the timed body, as a caller would.
template <class Fn>
Register two_columns(const char* name, Fn pick) {
  return Register({name, "int64", 16.0, [pick](uint32_t rows) {
                     auto a = std::make_shared<Int64Column>(rows, 1);
                     auto b = std::make_shared<Int64Column>(rows, 2);
                     return std::function<void()>(
                         [a, b, pick] { bench_kernels::drop(pick(row4())(a->view, b->view)); });
                   }});
}
template <class Fn>
Register column_scalar(const char* name, int64_t s, Fn pick) {
  return Register({name, "int64", 8.0, [pick, s](uint32_t rows) {
                     auto a = std::make_shared<Int64Column>(rows, 1);
                     return std::function<void()>([a, pick, s] { bench_kernels::drop(pick(row4())(a->view, s)); });
                   }});
}

Register r_add = two_columns("i64_add", [](const OpsRow& r) { return r.add; });
Register r_sub = two_columns("i64_sub", [](const OpsRow& r) { return r.sub; });
Register r_mul = two_columns("i64_mul", [](const OpsRow& r) { return r.mul; });
Register r_add_s = column_scalar("i64_add_scalar", 12345, [](const OpsRow& r) { return r.add_scalar_i64; });
Register r_mul_s = column_scalar("i64_mul_scalar", 3, [](const OpsRow& r) { return r.mul_scalar_i64; });
Register r_div_s = column_scalar("i64_div_scalar", 7, [](const OpsRow& r) { return r.div_scalar_i64; });
}  // namespace
