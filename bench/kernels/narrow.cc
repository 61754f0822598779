// The narrow integer, float and bitwise kernel cases: dense columns without
// nulls, derived from the shared int64 generator exactly as
// bench/kernel_peers/narrow.py derives them.
#include <memory>
#include <type_traits>
#include <vector>

#include "bench/kernels/bench_kernels.h"
#include "tolvek/core/ops_table.h"

namespace {
using bench_kernels::bench_i64;
using bench_kernels::Register;

// int8: v >> 12, int16: v >> 4, int32: v << 12 (the full range of each),
// int64: v; floats: v / 1024; shift counts: v & (width - 1).
template <class T>
T narrow_value(uint64_t seed, uint64_t i) {
  const int64_t v = bench_i64(seed, i);
  if constexpr (sizeof(T) == 1) return static_cast<T>(v >> 12);
  else if constexpr (sizeof(T) == 2) return static_cast<T>(v >> 4);
  else if constexpr (sizeof(T) == 4) return static_cast<T>(v * 4096);
  else return static_cast<T>(v);
}
template <class T>
T count_value(uint64_t seed, uint64_t i) {
  return static_cast<T>(bench_i64(seed, i) & static_cast<int64_t>(sizeof(T) * 8 - 1));
}

template <class T>
constexpr uint32_t type_of() {
  if constexpr (std::is_same_v<T, float>) return FLOAT32;
  else if constexpr (std::is_same_v<T, double>) return FLOAT64;
  else if constexpr (sizeof(T) == 1) return INT8;
  else if constexpr (sizeof(T) == 2) return INT16;
  else if constexpr (sizeof(T) == 4) return INT32;
  else return INT64;
}

template <class T>
struct Column {
  std::vector<T> values;
  TolvekVector view;
  Column(uint32_t rows, uint64_t seed, bool counts = false) : values(rows) {
    for (uint32_t i = 0; i < rows; ++i) {
      if constexpr (std::is_floating_point_v<T>) values[i] = static_cast<T>(static_cast<double>(bench_i64(seed, i)) / 1024.0);
      else values[i] = counts ? count_value<T>(seed, i) : narrow_value<T>(seed, i);
    }
    view.data = values.data();
    view.selection = tolvek_identity_sel(rows);
    view.data_length = rows;
    view.length = rows;
    view.type = type_of<T>();
    view.flags = SEL_IDENTITY | SEL_PERMUTATION;
  }
};

template <class T>
const OpsRow& row() {
  return *g_ops_table().row(type_of<T>());
}

template <class T, class Fn>
Register aggregate(const char* name, Fn pick) {
  return Register({name, "narrow", sizeof(T) * 1.0, [pick](uint32_t rows) {
                     auto col = std::make_shared<Column<T>>(rows, 1);
                     return std::function<void()>([col, pick] {
                       if constexpr (std::is_floating_point_v<T>) {
                         double s = 0;
                         bench_kernels::keep(pick(row<T>())(col->view, &s));
                         bench_kernels::keep(s);
                       } else {
                         int64_t s = 0;
                         bench_kernels::keep(pick(row<T>())(col->view, &s));
                         bench_kernels::keep(s);
                       }
                     });
                   }});
}

template <class T, class Fn>
Register two_columns(const char* name, Fn pick, bool counts = false) {
  return Register({name, "narrow", sizeof(T) * 2.0, [pick, counts](uint32_t rows) {
                     auto a = std::make_shared<Column<T>>(rows, 1);
                     auto b = std::make_shared<Column<T>>(rows, 2, counts);
                     return std::function<void()>(
                         [a, b, pick] { bench_kernels::drop(pick(row<T>())(a->view, b->view)); });
                   }});
}

template <class T, class S, class Fn>
Register column_scalar(const char* name, S s, Fn pick) {
  return Register({name, "narrow", sizeof(T) * 1.0, [pick, s](uint32_t rows) {
                     auto a = std::make_shared<Column<T>>(rows, 1);
                     return std::function<void()>([a, pick, s] { bench_kernels::drop(pick(row<T>())(a->view, s)); });
                   }});
}

#define NARROW_INT_CASES(T, p)                                                                            \
  Register r_##p##_sum = aggregate<T>(#p "_sum", [](const OpsRow& r) { return r.sum_i64; });              \
  Register r_##p##_min = aggregate<T>(#p "_min", [](const OpsRow& r) { return r.min_i64; });              \
  Register r_##p##_max = aggregate<T>(#p "_max", [](const OpsRow& r) { return r.max_i64; });              \
  Register r_##p##_add = two_columns<T>(#p "_add", [](const OpsRow& r) { return r.add; });                \
  Register r_##p##_mul = two_columns<T>(#p "_mul", [](const OpsRow& r) { return r.mul; });                \
  Register r_##p##_add_s =                                                                                \
      column_scalar<T>(#p "_add_scalar", int64_t{100}, [](const OpsRow& r) { return r.add_scalar_i64; }); \
  Register r_##p##_mul_s =                                                                                \
      column_scalar<T>(#p "_mul_scalar", int64_t{3}, [](const OpsRow& r) { return r.mul_scalar_i64; });

NARROW_INT_CASES(int8_t, i8)
NARROW_INT_CASES(int16_t, i16)
NARROW_INT_CASES(int32_t, i32)

#define FLOAT_CASES(T, p)                                                                  \
  Register r_##p##_sum = aggregate<T>(#p "_sum", [](const OpsRow& r) { return r.sum_f64; }); \
  Register r_##p##_add = two_columns<T>(#p "_add", [](const OpsRow& r) { return r.add; });   \
  Register r_##p##_mul = two_columns<T>(#p "_mul", [](const OpsRow& r) { return r.mul; });   \
  Register r_##p##_div = two_columns<T>(#p "_div", [](const OpsRow& r) { return r.div; });   \
  Register r_##p##_add_s =                                                                   \
      column_scalar<T>(#p "_add_scalar", 0.5, [](const OpsRow& r) { return r.add_scalar_f64; });

FLOAT_CASES(float, f32)
FLOAT_CASES(double, f64)

#define BITWISE_CASES(T, p)                                                                                   \
  Register r_##p##_and = two_columns<T>(#p "_bitwise_and", [](const OpsRow& r) { return r.bitwise_and; });    \
  Register r_##p##_or = two_columns<T>(#p "_bitwise_or", [](const OpsRow& r) { return r.bitwise_or; });       \
  Register r_##p##_xor = two_columns<T>(#p "_bitwise_xor", [](const OpsRow& r) { return r.bitwise_xor; });    \
  Register r_##p##_shl = two_columns<T>(#p "_bitwise_shl", [](const OpsRow& r) { return r.bitwise_shl; }, true); \
  Register r_##p##_shr = two_columns<T>(#p "_bitwise_shr", [](const OpsRow& r) { return r.bitwise_shr; }, true);

BITWISE_CASES(int32_t, i32)
BITWISE_CASES(int64_t, i64)

}  // namespace
