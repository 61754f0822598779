// Comparisons of the narrow integer, float, UUID, interval and boolean rows to
// a bitmap: a column against a scalar (LT 0, about half the rows; a boolean
// column EQ true) and against a second column (LT). The int64 and uint64 rows
// have their cases in their own families.
#include <memory>
#include <string>

#include "bench/kernels/bench_kernels.h"
#include "bench/kernels/fixed_width_data.h"

namespace {
using bench_fixed::Pair16;
using bench_kernels::kStreaming;

template <class T>
void scalar(const std::string& base, uint32_t type) {
  bench_kernels::Register({base + "_scalar", "fixed_compare", static_cast<double>(sizeof(T)), kStreaming,
                           [type](uint32_t rows) -> std::function<void()> {
                             auto col = bench_fixed::column<T>(rows, 1, type);
                             const OpsRow* row = &bench_kernels::ops(type);
                             if constexpr (std::is_floating_point_v<T>) {
                               return [col, row] {
                                 bench_kernels::drop(row->compare_scalar_f64(col->view, 0.0, tolvek::ops::LT));
                               };
                             } else {
                               return [col, row] {
                                 bench_kernels::drop(row->compare_scalar_i64(col->view, 0, tolvek::ops::LT));
                               };
                             }
                           }});
}

template <class T>
void vector(const std::string& base, uint32_t type) {
  bench_kernels::Register({base + "_vector", "fixed_compare", 2.0 * sizeof(T), kStreaming,
                           [type](uint32_t rows) -> std::function<void()> {
                             auto a = bench_fixed::column<T>(rows, 1, type);
                             auto b = bench_fixed::column<T>(rows, 2, type);
                             const OpsRow* row = &bench_kernels::ops(type);
                             return [a, b, row] {
                               bench_kernels::drop(row->compare_vector(a->view, b->view, tolvek::ops::LT));
                             };
                           }});
}

template <class T>
void add(const char* type_name, uint32_t type) {
  const std::string base = std::string("cmp_") + type_name;
  scalar<T>(base, type);
  vector<T>(base, type);
}

const bool registered = [] {
  add<int8_t>("i8", INT8);
  add<int16_t>("i16", INT16);
  add<int32_t>("i32", INT32);
  add<uint8_t>("u8", UINT8);
  add<uint16_t>("u16", UINT16);
  add<uint32_t>("u32", UINT32);
  add<float>("f32", FLOAT32);
  add<double>("f64", FLOAT64);
  add<Pair16>("interval", INTERVAL);
  vector<Pair16>("cmp_uuid", UUID);  // the UUID row compares only vectors
  // The boolean row compares only with a scalar: EQ true, one bit per row read.
  bench_kernels::Register({"cmp_bool_scalar", "fixed_compare", 1.0 / 8, kStreaming, [](uint32_t rows) {
                             auto col = std::make_shared<bench_fixed::BoolColumn>(rows, 1);
                             return std::function<void()>([col] {
                               bench_kernels::drop(
                                   bench_kernels::ops(BOOL).compare_scalar_i64(col->view, 1, tolvek::ops::EQ));
                             });
                           }});
  return true;
}();

}  // namespace
