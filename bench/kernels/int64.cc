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

// ---------------------------------------------------------------- predicates and reshaping
#include "tolvek/core/row_hash.h"

namespace {
using bench_kernels::bench_i64;
using bench_kernels::splitmix64;

Register r_cmp = column_scalar("i64_compare_scalar_gt", 0, [](const OpsRow&) {
  return +[](const TolvekVector& v, int64_t s) { return row4().compare_scalar_i64(v, s, tolvek::ops::GT); };
});
Register r_cmp_eq = column_scalar("i64_compare_scalar_eq", 12345, [](const OpsRow&) {
  return +[](const TolvekVector& v, int64_t s) { return row4().compare_scalar_i64(v, s, tolvek::ops::EQ); };
});
Register r_between = column_scalar("i64_between", 0, [](const OpsRow&) {
  return +[](const TolvekVector& v, int64_t) { return row4().between_i64(v, -100000, 100000, true, true); };
});
Register r_cmp_vec = two_columns("i64_compare_vector_lt", [](const OpsRow&) {
  return +[](const TolvekVector& a, const TolvekVector& b) { return row4().compare_vector(a, b, tolvek::ops::LT); };
});

// Membership in a list of `count` values (seed 5), as row hashes in the set.
Register in_list(const char* name, uint32_t count) {
  return Register({name, "int64", 8.0, [count](uint32_t rows) {
                     auto col = std::make_shared<Int64Column>(rows, 1);
                     auto set = std::make_shared<KestrumSet>(count);
                     for (uint32_t k = 0; k < count; ++k) {
                       set->insert(tolvek::ops::mix_hash(static_cast<uint64_t>(bench_i64(5, k))));
                     }
                     return std::function<void()>(
                         [col, set] { bench_kernels::drop(row4().in_list(col->view, *set)); });
                   }});
}
Register r_in16 = in_list("i64_in_list_16", 16);
Register r_in1000 = in_list("i64_in_list_1000", 1000);

// Take of `rows` indices splitmix64((3 << 32) + i) % rows.
Register r_take({"i64_take", "int64", 12.0, [](uint32_t rows) {
                   auto col = std::make_shared<Int64Column>(rows, 1);
                   auto idx = std::make_shared<std::vector<int32_t>>(rows);
                   for (uint32_t i = 0; i < rows; ++i) {
                     (*idx)[i] = static_cast<int32_t>(splitmix64((uint64_t{3} << 32) + i) % rows);
                   }
                   return std::function<void()>(
                       [col, idx, rows] { bench_kernels::drop(row4().take(col->view, idx->data(), rows)); });
                 }});

// Dictionary encoding of low-cardinality values: bench_i64 >> 10, 1024 distinct.
Register r_dict({"i64_dictionary_encode", "int64", 8.0, [](uint32_t rows) {
                   auto col = std::make_shared<Int64Column>(rows, 1);
                   for (auto& x : col->values) x >>= 10;
                   return std::function<void()>([col] { bench_kernels::drop(row4().dictionary_encode(col->view)); });
                 }});
}  // namespace
