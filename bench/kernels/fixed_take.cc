// The fixed-width layout family's kernel cases: take by random and by sorted
// indices, slice, materialisation of a dictionary-shaped input, and dictionary
// encoding of low- and high-cardinality columns, for int32, float64 and the
// 16-byte rows (and int64 encoding at high cardinality, next to the int64
// family's low-cardinality case). Data as in bench/kernel_peers/fixed_take.py.
#include <algorithm>
#include <memory>
#include <type_traits>
#include <vector>

#include "bench/kernels/bench_kernels.h"
#include "tolvek/core/ops_table.h"

namespace {
using bench_kernels::bench_i64;
using bench_kernels::Register;
using bench_kernels::splitmix64;

struct Pair16 {
  int64_t lo, hi;
};

// Element k of a column: int32 and int64 from bench_i64, float64 a quarter of
// it, 16 bytes two of them. `shift` > 0 divides the value down to 2^(20 - shift)
// distinct values (low cardinality).
template <class T>
T element(uint64_t seed, uint64_t k, int shift) {
  const int64_t x = bench_i64(seed, k) >> shift;
  if constexpr (std::is_same_v<T, Pair16>) return Pair16{x, x * 3 + 1};
  else if constexpr (std::is_same_v<T, double>) return static_cast<double>(x) * 0.25;
  else return static_cast<T>(x);
}

// A column over its own buffers: dense, or `dict` values read through random codes.
template <class T>
struct Column {
  std::vector<T> values;
  std::vector<uint32_t> codes;
  TolvekVector view{};
  Column(uint32_t rows, uint32_t type, int shift, uint32_t dict = 0) {
    const uint32_t d = dict ? dict : rows;
    values.resize(d);
    for (uint32_t k = 0; k < d; ++k) values[k] = element<T>(1, k, shift);
    view.data = values.data();
    view.data_length = d;
    view.length = rows;
    view.type = type;
    if (dict) {
      codes.resize(rows);
      for (uint32_t i = 0; i < rows; ++i) codes[i] = static_cast<uint32_t>(splitmix64((uint64_t{4} << 32) + i) % d);
      view.selection = codes.data();
    } else {
      view.selection = tolvek_identity_sel(rows);
      view.flags = SEL_IDENTITY | SEL_PERMUTATION;
    }
  }
};

// `rows` indices splitmix64((3 << 32) + i) % rows, sorted when asked.
std::shared_ptr<std::vector<int32_t>> indices(uint32_t rows, bool sorted) {
  auto idx = std::make_shared<std::vector<int32_t>>(rows);
  for (uint32_t i = 0; i < rows; ++i) (*idx)[i] = static_cast<int32_t>(splitmix64((uint64_t{3} << 32) + i) % rows);
  if (sorted) std::sort(idx->begin(), idx->end());
  return idx;
}

template <class T>
Register take_case(const char* name, uint32_t type, bool sorted) {
  return Register({name, "fixed_take", sizeof(T) + 4.0, [type, sorted](uint32_t rows) {
                     auto col = std::make_shared<Column<T>>(rows, type, 0);
                     auto idx = indices(rows, sorted);
                     const OpsRow* ops = g_ops_table().row(type);
                     return std::function<void()>([col, idx, ops, rows] {
                       bench_kernels::drop(ops->take(col->view, idx->data(), rows));
                     });
                   }});
}

// The middle half of a dense column.
template <class T>
Register slice_case(const char* name, uint32_t type) {
  return Register({name, "fixed_take", sizeof(T) / 2.0, [type](uint32_t rows) {
                     auto col = std::make_shared<Column<T>>(rows, type, 0);
                     const OpsRow* ops = g_ops_table().row(type);
                     return std::function<void()>(
                         [col, ops, rows] { bench_kernels::drop(ops->slice(col->view, rows / 4, rows / 2)); });
                   }});
}

// 1024 values read through random codes.
template <class T>
Register materialize_case(const char* name, uint32_t type) {
  return Register({name, "fixed_take", 4.0 + sizeof(T), [type](uint32_t rows) {
                     auto col = std::make_shared<Column<T>>(rows, type, 0, 1024);
                     const OpsRow* ops = g_ops_table().row(type);
                     return std::function<void()>([col, ops] { bench_kernels::drop(ops->materialize(col->view)); });
                   }});
}

// Low cardinality: 1024 distinct values; high: up to 2^20.
template <class T>
Register encode_case(const char* name, uint32_t type, bool low) {
  return Register({name, "fixed_take", static_cast<double>(sizeof(T)), [type, low](uint32_t rows) {
                     auto col = std::make_shared<Column<T>>(rows, type, low ? 10 : 0);
                     const OpsRow* ops = g_ops_table().row(type);
                     return std::function<void()>(
                         [col, ops] { bench_kernels::drop(ops->dictionary_encode(col->view)); });
                   }});
}

Register r1 = take_case<int32_t>("i32_take_random", INT32, false);
Register r2 = take_case<int32_t>("i32_take_sorted", INT32, true);
Register r3 = take_case<double>("f64_take_random", FLOAT64, false);
Register r4 = take_case<double>("f64_take_sorted", FLOAT64, true);
Register r5 = take_case<Pair16>("i128_take_random", DECIMAL128, false);
Register r6 = take_case<Pair16>("i128_take_sorted", DECIMAL128, true);
Register r7 = slice_case<int32_t>("i32_slice", INT32);
Register r8 = slice_case<double>("f64_slice", FLOAT64);
Register r9 = slice_case<Pair16>("i128_slice", DECIMAL128);
Register r10 = materialize_case<int32_t>("i32_materialize_dict", INT32);
Register r11 = materialize_case<double>("f64_materialize_dict", FLOAT64);
Register r12 = materialize_case<Pair16>("i128_materialize_dict", DECIMAL128);
Register r13 = encode_case<int32_t>("i32_dict_encode_low", INT32, true);
Register r14 = encode_case<int32_t>("i32_dict_encode_high", INT32, false);
Register r15 = encode_case<int64_t>("i64_dict_encode_high", INT64, false);
Register r16 = encode_case<double>("f64_dict_encode_low", FLOAT64, true);
Register r17 = encode_case<double>("f64_dict_encode_high", FLOAT64, false);
Register r18 = encode_case<Pair16>("i128_dict_encode_low", DECIMAL128, true);
Register r19 = encode_case<Pair16>("i128_dict_encode_high", DECIMAL128, false);
}  // namespace
