// The unsigned family's kernel cases: dense columns without nulls. Narrow
// columns span their whole range (their arithmetic widens, so nothing fails);
// uint64 columns stay below 2^31 so sums and products are exact and the
// checked kernels run their common path. Seed 1 is the left column, seed 2
// the right.
#include <memory>
#include <string>

#include "bench/kernels/bench_kernels.h"
#include "tolvek/core/ops_table.h"

namespace {
using bench_kernels::kStreaming;
using bench_kernels::Register;
using bench_kernels::splitmix64;

// bench/kernel_peers/unsigned.py makes the same values.
template <class T>
T bench_unsigned(uint64_t seed, uint64_t i) {
  const uint64_t x = splitmix64((seed << 32) + i);
  if constexpr (sizeof(T) == 8) return x >> 33;
  else return static_cast<T>(x >> (64 - 8 * sizeof(T)));
}

template <class T>
constexpr uint32_t type_of() {
  return sizeof(T) == 1 ? UINT8 : sizeof(T) == 2 ? UINT16 : sizeof(T) == 4 ? UINT32 : UINT64;
}

// The right operand of each case: the plain column, the divisor column (low
// bit set: no row divides by zero), and the ordered pair of a subtraction
// (the larger of the two words on the left: no row goes below zero).
enum class Side { left, right, divisor, minuend, subtrahend };
template <class T>
T value(Side side, uint64_t i) {
  const T x = bench_unsigned<T>(1, i), y = bench_unsigned<T>(2, i);
  switch (side) {
    case Side::left: return x;
    case Side::right: return y;
    case Side::divisor: return static_cast<T>(y | 1);
    case Side::minuend: return x > y ? x : y;
    case Side::subtrahend: return x > y ? y : x;
  }
  return x;
}
template <class T>
std::shared_ptr<bench_kernels::Column<T>> column(uint32_t rows, Side side) {
  return std::make_shared<bench_kernels::Column<T>>(rows, type_of<T>(), [side](uint32_t i) { return value<T>(side, i); });
}

const OpsRow& row(uint32_t type) { return bench_kernels::ops(type); }

template <class T>
void aggregate(const std::string& name, tolvek::ops::AggI64Fn OpsRow::*slot) {
  Register({name, "unsigned", double(sizeof(T)), kStreaming, [slot](uint32_t rows) {
              auto col = column<T>(rows, Side::left);
              return std::function<void()>([col, slot] {
                int64_t out = 0;
                bench_kernels::keep((row(type_of<T>()).*slot)(col->view, &out));
                bench_kernels::keep(out);
              });
            }});
}

template <class T, class Body>
void two_columns(const std::string& name, Side left, Side right, Body body) {
  Register({name, "unsigned", 2.0 * sizeof(T), kStreaming, [left, right, body](uint32_t rows) {
              auto a = column<T>(rows, left);
              auto b = column<T>(rows, right);
              return std::function<void()>([a, b, body] { bench_kernels::drop(body(a->view, b->view)); });
            }});
}
template <class T>
void binary(const std::string& name, tolvek::ops::BinaryFn OpsRow::*slot, Side left = Side::left,
            Side right = Side::right) {
  two_columns<T>(name, left, right, [slot](const TolvekVector& a, const TolvekVector& b) {
    return (row(type_of<T>()).*slot)(a, b);
  });
}

template <class T, class Body>
void one_column(const std::string& name, Body body) {
  Register({name, "unsigned", double(sizeof(T)), kStreaming, [body](uint32_t rows) {
              auto a = column<T>(rows, Side::left);
              return std::function<void()>([a, body] { bench_kernels::drop(body(a->view)); });
            }});
}
template <class T>
void scalar(const std::string& name, tolvek::ops::ScalarI64Fn OpsRow::*slot, int64_t s) {
  one_column<T>(name, [slot, s](const TolvekVector& v) { return (row(type_of<T>()).*slot)(v, s); });
}

template <class T>
void cases(const std::string& p) {
  aggregate<T>(p + "_sum", &OpsRow::sum_i64);
  aggregate<T>(p + "_min", &OpsRow::min_i64);
  aggregate<T>(p + "_max", &OpsRow::max_i64);
  binary<T>(p + "_add", &OpsRow::add);
  binary<T>(p + "_sub", &OpsRow::sub, Side::minuend, Side::subtrahend);
  binary<T>(p + "_mul", &OpsRow::mul);
  binary<T>(p + "_div", &OpsRow::div, Side::left, Side::divisor);
  binary<T>(p + "_mod", &OpsRow::mod, Side::left, Side::divisor);
  scalar<T>(p + "_add_scalar", &OpsRow::add_scalar_i64, 12345);
  scalar<T>(p + "_mul_scalar", &OpsRow::mul_scalar_i64, 3);
  scalar<T>(p + "_div_scalar", &OpsRow::div_scalar_i64, 7);
  scalar<T>(p + "_mod_scalar", &OpsRow::mod_scalar_i64, 7);
}

const bool registered = [] {
  cases<uint8_t>("u8");
  cases<uint16_t>("u16");
  cases<uint32_t>("u32");
  cases<uint64_t>("u64");
  // The narrow rows' comparisons are in fixed_compare.cc; uint64 has kernels of its own.
  one_column<uint64_t>("u64_compare_scalar_gt", [](const TolvekVector& v) {
    return row(UINT64).compare_scalar_i64(v, int64_t{1} << 30, tolvek::ops::GT);
  });
  two_columns<uint64_t>("u64_compare_vector_lt", Side::left, Side::right,
                        [](const TolvekVector& a, const TolvekVector& b) {
                          return row(UINT64).compare_vector(a, b, tolvek::ops::LT);
                        });
  return true;
}();
}  // namespace
