// The fixed-width layout family's kernel cases: take by random and by sorted
// indices, slice, materialisation of a dictionary-shaped input, and dictionary
// encoding of low- and high-cardinality columns, for every fixed-width row
// (the int64 row's random take and low-cardinality encoding are the int64
// family's i64_take and i64_dictionary_encode; the UUID row shares the
// DECIMAL128 kernels). Data as in bench/kernel_peers/fixed_take.py.
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "bench/kernels/bench_kernels.h"

namespace {
using bench_kernels::bench_i64;
using bench_kernels::kReshaping;
using bench_kernels::Pair16;
using bench_kernels::Register;
using bench_kernels::word;

// Element k of a column: the integers from bench_i64 (cut to their width),
// the floats a quarter of it, 16 bytes two of them. `shift` > 0 divides the
// value down to 2^(20 - shift) distinct values (low cardinality).
template <class T>
T element(uint64_t seed, uint64_t k, int shift) {
  const int64_t x = bench_i64(seed, k) >> shift;
  if constexpr (std::is_same_v<T, Pair16>) return Pair16{x, x * 3 + 1};
  else if constexpr (std::is_floating_point_v<T>) return static_cast<T>(static_cast<double>(x) * 0.25);
  else return static_cast<T>(x);
}

template <class T>
std::shared_ptr<bench_kernels::Column<T>> dense(uint32_t rows, uint32_t type, int shift) {
  return std::make_shared<bench_kernels::Column<T>>(rows, type,
                                                    [shift](uint32_t k) { return element<T>(1, k, shift); });
}

template <class T>
void take_case(const std::string& name, uint32_t type, bool sorted) {
  Register({name, "fixed_take", sizeof(T) + 4.0, kReshaping, [type, sorted](uint32_t rows) {
              auto col = dense<T>(rows, type, 0);
              auto idx = bench_kernels::take_indices(3, rows, rows, sorted);
              const OpsRow* ops = &bench_kernels::ops(type);
              return std::function<void()>(
                  [col, idx, ops, rows] { bench_kernels::drop(ops->take(col->view, idx->data(), rows)); });
            }});
}

// The middle half of a dense column.
template <class T>
void slice_case(const std::string& name, uint32_t type) {
  Register({name, "fixed_take", sizeof(T) / 2.0, kReshaping, [type](uint32_t rows) {
              auto col = dense<T>(rows, type, 0);
              const OpsRow* ops = &bench_kernels::ops(type);
              return std::function<void()>(
                  [col, ops, rows] { bench_kernels::drop(ops->slice(col->view, rows / 4, rows / 2)); });
            }});
}

// 1024 values read through random codes word(4, i) % 1024.
template <class T>
void materialize_case(const std::string& name, uint32_t type) {
  Register({name, "fixed_take", 4.0 + sizeof(T), kReshaping, [type](uint32_t rows) {
              auto col = std::make_shared<bench_kernels::Column<T>>(
                  rows, type, 1024, [](uint32_t k) { return element<T>(1, k, 0); },
                  [](uint32_t i) { return static_cast<uint32_t>(word(4, i) % 1024); });
              const OpsRow* ops = &bench_kernels::ops(type);
              return std::function<void()>([col, ops] { bench_kernels::drop(ops->materialize(col->view)); });
            }});
}

// Low cardinality: 1024 distinct values (256 for the 1-byte rows); high: up to 2^20.
template <class T>
void encode_case(const std::string& name, uint32_t type, bool low) {
  Register({name, "fixed_take", static_cast<double>(sizeof(T)), kReshaping, [type, low](uint32_t rows) {
              auto col = dense<T>(rows, type, low ? 10 : 0);
              const OpsRow* ops = &bench_kernels::ops(type);
              return std::function<void()>([col, ops] { bench_kernels::drop(ops->dictionary_encode(col->view)); });
            }});
}

template <class T>
void cases(const std::string& p, uint32_t type) {
  if (type != INT64) take_case<T>(p + "_take_random", type, false);
  take_case<T>(p + "_take_sorted", type, true);
  slice_case<T>(p + "_slice", type);
  materialize_case<T>(p + "_materialize_dict", type);
  if (type != INT64) encode_case<T>(p + "_dict_encode_low", type, true);
  if (sizeof(T) > 1) encode_case<T>(p + "_dict_encode_high", type, false);
}

const bool registered = [] {
  cases<int8_t>("i8", INT8);
  cases<int16_t>("i16", INT16);
  cases<int32_t>("i32", INT32);
  cases<int64_t>("i64", INT64);
  cases<uint8_t>("u8", UINT8);
  cases<uint16_t>("u16", UINT16);
  cases<uint32_t>("u32", UINT32);
  cases<uint64_t>("u64", UINT64);
  cases<float>("f32", FLOAT32);
  cases<double>("f64", FLOAT64);
  cases<Pair16>("i128", DECIMAL128);
  take_case<Pair16>("interval_take_random", INTERVAL, false);
  take_case<Pair16>("interval_take_sorted", INTERVAL, true);
  slice_case<Pair16>("interval_slice", INTERVAL);
  materialize_case<Pair16>("interval_materialize_dict", INTERVAL);
  // The interval row's encoding keeps the valid rows in row order: an input
  // with about one row in eight null (those with word(6, i) % 8 == 0).
  Register({"interval_dict_encode", "fixed_take", 16.0, kReshaping, [](uint32_t rows) {
              auto col = dense<Pair16>(rows, INTERVAL, 0);
              col->set_nulls([](uint32_t i) { return word(6, i) % 8 == 0; });
              const OpsRow* ops = &bench_kernels::ops(INTERVAL);
              return std::function<void()>([col, ops] { bench_kernels::drop(ops->dictionary_encode(col->view)); });
            }});
  return true;
}();
}  // namespace
