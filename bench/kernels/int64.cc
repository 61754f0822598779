// The int64 family's kernel cases: dense columns without nulls of
// bench_i64 (seed 1 left, seed 2 right), the shape every peer handles the
// same way. A divisor column is the right column with its low bit set, so no
// row divides by zero.
#include <memory>

#include "bench/kernels/bench_kernels.h"
#include "tolvek/core/kestrum_set.h"
#include "tolvek/core/row_hash.h"

namespace {
using bench_kernels::bench_i64;
using bench_kernels::kReshaping;
using bench_kernels::kStreaming;
using bench_kernels::Register;
using I64Column = bench_kernels::Column<int64_t>;

// Called inside each timed body rather than captured, so every run repeats the lookup
// g_ops_table().row(INT64).
const OpsRow& row4() { return bench_kernels::ops(INT64); }

// Value i is bench_i64(seed, i); the cases use seed 1 for the left column and seed 2 for the
// right, as the peers do.
std::shared_ptr<I64Column> column(uint32_t rows, uint64_t seed) {
  return std::make_shared<I64Column>(rows, INT64, [seed](uint32_t i) { return bench_i64(seed, i); });
}
// OR with 1 makes every value odd, hence nonzero: 0 becomes 1 and -4 becomes -3, while the range
// stays [-2^19 + 1, 2^19).
std::shared_ptr<I64Column> divisors(uint32_t rows) {
  return std::make_shared<I64Column>(rows, INT64, [](uint32_t i) { return bench_i64(2, i) | 1; });
}

// slot is a pointer to an OpsRow member, so sum, min and max share one builder; the returned
// Register is held by a namespace-scope variable, which registers the case during static
// initialisation.
Register aggregate(const char* name, tolvek::ops::AggI64Fn OpsRow::*slot) {
  return Register({name, "int64", 8.0, kStreaming, [slot](uint32_t rows) {
                     auto col = column(rows, 1);
                     return std::function<void()>([col, slot] {
                       int64_t out = 0;
                       // Both the kernel's return and out go through keep, so the optimiser can
                       // drop neither the call nor its output.
                       bench_kernels::keep((row4().*slot)(col->view, &out));
                       bench_kernels::keep(out);
                     });
                   }});
}

// These variables register in declaration order, and main's stable sort keeps that order within
// the int64 family.
Register r_sum = aggregate("i64_sum", &OpsRow::sum_i64);
Register r_min = aggregate("i64_min", &OpsRow::min_i64);
Register r_max = aggregate("i64_max", &OpsRow::max_i64);

// Two columns through a two-column body; the result is freed inside the timed
// body, as a caller would.
template <class Body>
Register two_columns(const char* name, bool divide, Body body) {
  // 16 bytes per row because two int64 columns are read; divide swaps the seed-2 column for the
  // odd divisor column.
  return Register({name, "int64", 16.0, kStreaming, [divide, body](uint32_t rows) {
                     auto a = column(rows, 1);
                     auto b = divide ? divisors(rows) : column(rows, 2);
                     return std::function<void()>([a, b, body] { bench_kernels::drop(body(a->view, b->view)); });
                   }});
}
// Adapts an OpsRow slot to the two-column body, so arithmetic and the vector comparison share
// two_columns.
Register binary(const char* name, tolvek::ops::BinaryFn OpsRow::*slot, bool divide = false) {
  return two_columns(name, divide,
                     [slot](const TolvekVector& a, const TolvekVector& b) { return (row4().*slot)(a, b); });
}
template <class Body>
Register one_column(const char* name, bool streaming, Body body) {
  // streaming is passed through, so one builder serves both kStreaming and kReshaping
  // single-column cases.
  return Register({name, "int64", 8.0, streaming, [body](uint32_t rows) {
                     auto a = column(rows, 1);
                     return std::function<void()>([a, body] { bench_kernels::drop(body(a->view)); });
                   }});
}
// The scalar s is fixed per case and captured by value in the timed body.
Register scalar(const char* name, tolvek::ops::ScalarI64Fn OpsRow::*slot, int64_t s) {
  return one_column(name, kStreaming, [slot, s](const TolvekVector& v) { return (row4().*slot)(v, s); });
}

Register r_add = binary("i64_add", &OpsRow::add);
Register r_sub = binary("i64_sub", &OpsRow::sub);
Register r_mul = binary("i64_mul", &OpsRow::mul);
// Only div and mod take the divisors column; add, sub and mul read the seed-2 column.
Register r_div = binary("i64_div", &OpsRow::div, true);
Register r_mod = binary("i64_mod", &OpsRow::mod, true);
Register r_add_s = scalar("i64_add_scalar", &OpsRow::add_scalar_i64, 12345);
// Multiplying by 3 keeps results inside [-3 * 2^19, 3 * 2^19), far from int64 overflow.
Register r_mul_s = scalar("i64_mul_scalar", &OpsRow::mul_scalar_i64, 3);
Register r_div_s = scalar("i64_div_scalar", &OpsRow::div_scalar_i64, 7);
Register r_mod_s = scalar("i64_mod_scalar", &OpsRow::mod_scalar_i64, 7);
Register r_neg = one_column("i64_neg", kStreaming, [](const TolvekVector& v) { return row4().neg(v); });

// ---------------------------------------------------------------- predicates and reshaping
Register r_cmp = one_column("i64_compare_scalar_gt", kStreaming,
                            [](const TolvekVector& v) { return row4().compare_scalar_i64(v, 0, tolvek::ops::GT); });
// 12345 lies inside [-2^19, 2^19), so equality can match, though on few rows.
Register r_cmp_eq = one_column("i64_compare_scalar_eq", kStreaming, [](const TolvekVector& v) {
  return row4().compare_scalar_i64(v, 12345, tolvek::ops::EQ);
});
// The bounds span 200001 of the 2^20 possible values, so about a fifth of the rows pass.
Register r_between = one_column("i64_between", kStreaming, [](const TolvekVector& v) {
  return row4().between_i64(v, -100000, 100000, true, true);
});
Register r_cmp_vec = two_columns("i64_compare_vector_lt", false, [](const TolvekVector& a, const TolvekVector& b) {
  return row4().compare_vector(a, b, tolvek::ops::LT);
});

// Membership in a list of `count` values (seed 5), as row hashes in the set.
Register in_list(const char* name, uint32_t count) {
  // The set is filled in prepare, outside the timed body; each key is mix_hash of the value cast
  // to uint64.
  return Register({name, "int64", 8.0, kReshaping, [count](uint32_t rows) {
                     auto col = column(rows, 1);
                     auto set = std::make_shared<KestrumSet>(count);
                     // Seed 5 differs from the column's seed 1, so a row matches only where its
                     // value happens to equal a list value.
                     for (uint32_t k = 0; k < count; ++k) {
                       set->insert(tolvek::ops::mix_hash(static_cast<uint64_t>(bench_i64(5, k))));
                     }
                     return std::function<void()>(
                         [col, set] { bench_kernels::drop(row4().in_list(col->view, *set)); });
                   }});
}
Register r_in16 = in_list("i64_in_list_16", 16);
Register r_in1000 = in_list("i64_in_list_1000", 1000);

// Take of `rows` indices word(3, i) % rows.
Register r_take({"i64_take", "int64", 12.0, kReshaping, [](uint32_t rows) {
                   auto col = column(rows, 1);
                   // 12 bytes per row: an 8-byte value and a 4-byte index for each of the rows
                   // indices.
                   auto idx = bench_kernels::take_indices(3, rows, rows, false);
                   return std::function<void()>(
                       [col, idx, rows] { bench_kernels::drop(row4().take(col->view, idx->data(), rows)); });
                 }});

// Dictionary encoding of low-cardinality values: bench_i64 >> 10, 1024 distinct.
Register r_dict({"i64_dictionary_encode", "int64", 8.0, kReshaping, [](uint32_t rows) {
                   // An arithmetic shift by 10 maps [-2^19, 2^19) to [-512, 512): -524288 becomes
                   // -512 and 524287 becomes 511.
                   auto col = std::make_shared<I64Column>(rows, INT64, [](uint32_t i) { return bench_i64(1, i) >> 10; });
                   return std::function<void()>([col] { bench_kernels::drop(row4().dictionary_encode(col->view)); });
                 }});
}  // namespace
