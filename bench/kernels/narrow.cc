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
using bench_kernels::kStreaming;
using bench_kernels::Register;

// int8: v >> 12, int16: v >> 4, int32: v << 12 (the full range of each),
// int64: v; floats: v / 1024; shift counts: v & (width - 1).
template <class T>
T narrow_value(uint64_t seed, uint64_t i) {
  const int64_t v = bench_i64(seed, i);
  // Only sizeof picks the branch, and static_cast keeps the low bits; for v = 0x12345, int8 gets
  // 0x12 (18) and int16 gets 0x1234.
  if constexpr (sizeof(T) == 1) return static_cast<T>(v >> 12);
  else if constexpr (sizeof(T) == 2) return static_cast<T>(v >> 4);
  else if constexpr (sizeof(T) == 4) return static_cast<T>(v * 4096);
  else return static_cast<T>(v);
}
template <class T>
T count_value(uint64_t seed, uint64_t i) {
  // The mask is width minus one and is never negative, so every count lands in 0..width-1 even
  // when v is negative; for int32 and v = -1 the count is 31.
  return static_cast<T>(bench_i64(seed, i) & static_cast<int64_t>(sizeof(T) * 8 - 1));
}

template <class T>
constexpr uint32_t type_of() {
  // float and double are tested before the size checks, because otherwise float would be typed
  // INT32 and double INT64.
  if constexpr (std::is_same_v<T, float>) return FLOAT32;
  else if constexpr (std::is_same_v<T, double>) return FLOAT64;
  else if constexpr (sizeof(T) == 1) return INT8;
  else if constexpr (sizeof(T) == 2) return INT16;
  else if constexpr (sizeof(T) == 4) return INT32;
  else return INT64;
}

// Column `seed` of T; `counts` makes shift counts, `divisors` sets the low bit
// of every integer so that no row divides by zero.
enum class Values { plain, counts, divisors };
template <class T>
std::shared_ptr<bench_kernels::Column<T>> column(uint32_t rows, uint64_t seed, Values kind = Values::plain) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::make_shared<bench_kernels::Column<T>>(rows, type_of<T>(), [seed](uint32_t i) {
      // Both float widths come from the same int64 value through double, so f32 and f64 columns
      // hold the same numbers rounded to their width; v = 2048 gives 2.0. `kind` is not read on
      // this branch.
      return static_cast<T>(static_cast<double>(bench_i64(seed, i)) / 1024.0);
    });
  } else {
    return std::make_shared<bench_kernels::Column<T>>(rows, type_of<T>(), [seed, kind](uint32_t i) {
      // Shift counts bypass narrow_value and the odd-divisor step.
      if (kind == Values::counts) return count_value<T>(seed, i);
      const T x = narrow_value<T>(seed, i);
      // OR with 1 makes every divisor odd and so nonzero; 0 becomes 1 and -4 becomes -3.
      return kind == Values::divisors ? static_cast<T>(x | 1) : x;
    });
  }
}

template <class T>
const OpsRow& row() {
  // The row is looked up inside each timed closure, so every run includes the lookup.
  return *g_ops_table().row(type_of<T>());
}

template <class T, class Out>
void aggregate(const std::string& name, uint32_t (*OpsRow::*slot)(const TolvekVector&, Out*)) {
  // Bytes per row count the one input column, while binary counts two. The outer lambda builds the
  // column once for the given row count, and the closure it returns reruns only the kernel.
  Register({name, "narrow", sizeof(T) * 1.0, kStreaming, [slot](uint32_t rows) {
              auto col = column<T>(rows, 1);
              return std::function<void()>([col, slot] {
                // `out` is reset on every run, and both the status and `out` go through keep so
                // neither result is discarded.
                Out out = 0;
                bench_kernels::keep((row<T>().*slot)(col->view, &out));
                bench_kernels::keep(out);
              });
            }});
}

template <class T>
void binary(const std::string& name, tolvek::ops::BinaryFn OpsRow::*slot, Values right = Values::plain) {
  Register({name, "narrow", sizeof(T) * 2.0, kStreaming, [slot, right](uint32_t rows) {
              auto a = column<T>(rows, 1);
              // Seed 2 makes the right column differ from the left, and only the right side takes
              // the counts or divisors kind.
              auto b = column<T>(rows, 2, right);
              return std::function<void()>(
                  [a, b, slot] { bench_kernels::drop((row<T>().*slot)(a->view, b->view)); });
            }});
}

template <class T, class S>
void scalar(const std::string& name, VecResult (*OpsRow::*slot)(const TolvekVector&, S), S s) {
  Register({name, "narrow", sizeof(T) * 1.0, kStreaming, [slot, s](uint32_t rows) {
              auto a = column<T>(rows, 1);
              return std::function<void()>([a, slot, s] { bench_kernels::drop((row<T>().*slot)(a->view, s)); });
            }});
}

template <class T>
void negation(const std::string& name) {
  Register({name, "narrow", sizeof(T) * 1.0, kStreaming, [](uint32_t rows) {
              auto a = column<T>(rows, 1);
              return std::function<void()>([a] { bench_kernels::drop(row<T>().neg(a->view)); });
            }});
}

// The integer rows widen every result, so no scalar below fails.
template <class T>
void integer_cases(const std::string& p) {
  // Every integer width reports its aggregates through the _i64 slots, and the float cases use the
  // _f64 slots.
  aggregate<T>(p + "_sum", &OpsRow::sum_i64);
  aggregate<T>(p + "_min", &OpsRow::min_i64);
  aggregate<T>(p + "_max", &OpsRow::max_i64);
  binary<T>(p + "_add", &OpsRow::add);
  binary<T>(p + "_sub", &OpsRow::sub);
  binary<T>(p + "_mul", &OpsRow::mul);
  // Only div and mod ask for odd divisors on the right.
  binary<T>(p + "_div", &OpsRow::div, Values::divisors);
  binary<T>(p + "_mod", &OpsRow::mod, Values::divisors);
  // The scalar operand is an int64 at every integer width.
  scalar<T>(p + "_add_scalar", &OpsRow::add_scalar_i64, int64_t{100});
  scalar<T>(p + "_mul_scalar", &OpsRow::mul_scalar_i64, int64_t{3});
  scalar<T>(p + "_div_scalar", &OpsRow::div_scalar_i64, int64_t{7});
  scalar<T>(p + "_mod_scalar", &OpsRow::mod_scalar_i64, int64_t{7});
  negation<T>(p + "_neg");
}

template <class T>
void float_cases(const std::string& p) {
  aggregate<T>(p + "_sum", &OpsRow::sum_f64);
  aggregate<T>(p + "_min", &OpsRow::min_f64);
  aggregate<T>(p + "_max", &OpsRow::max_f64);
  binary<T>(p + "_add", &OpsRow::add);
  binary<T>(p + "_sub", &OpsRow::sub);
  binary<T>(p + "_mul", &OpsRow::mul);
  binary<T>(p + "_div", &OpsRow::div);
  binary<T>(p + "_mod", &OpsRow::mod);
  // The float scalars are doubles at both widths.
  scalar<T>(p + "_add_scalar", &OpsRow::add_scalar_f64, 0.5);
  scalar<T>(p + "_mul_scalar", &OpsRow::mul_scalar_f64, 3.0);
  scalar<T>(p + "_div_scalar", &OpsRow::div_scalar_f64, 7.0);
  negation<T>(p + "_neg");
}

template <class T>
void bitwise_cases(const std::string& p) {
  binary<T>(p + "_bitwise_and", &OpsRow::bitwise_and);
  binary<T>(p + "_bitwise_or", &OpsRow::bitwise_or);
  binary<T>(p + "_bitwise_xor", &OpsRow::bitwise_xor);
  // Shift cases draw their right column as counts within the type's width.
  binary<T>(p + "_bitwise_shl", &OpsRow::bitwise_shl, Values::counts);
  binary<T>(p + "_bitwise_shr", &OpsRow::bitwise_shr, Values::counts);
}

// Calling this lambda during static initialisation registers every case, in the order of the calls
// below.
const bool registered = [] {
  integer_cases<int8_t>("i8");
  integer_cases<int16_t>("i16");
  integer_cases<int32_t>("i32");
  float_cases<float>("f32");
  float_cases<double>("f64");
  // The i32 prefix recurs here, but the bitwise suffixes keep these names apart from the integer
  // cases.
  bitwise_cases<int32_t>("i32");
  bitwise_cases<int64_t>("i64");
  return true;
}();

}  // namespace
