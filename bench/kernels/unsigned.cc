// The unsigned family's kernel cases: dense columns without nulls. Narrow
// columns span their whole range (their arithmetic widens, so nothing fails);
// uint64 columns stay below 2^31 so sums and products are exact and the
// checked kernels run their common path.
#include <memory>

#include "bench/kernels/bench_kernels.h"
#include "tolvek/core/ops_table.h"

namespace {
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

template <class T>
struct UColumn {
  tolvek::ops::KernelBuf<T> buf;
  TolvekVector view;
  UColumn(uint32_t rows, uint64_t seed) : buf(tolvek::ops::kernel_buf<T>(rows == 0 ? 1 : rows)) {
    for (uint32_t i = 0; i < rows; ++i) buf[i] = bench_unsigned<T>(seed, i);
    view.data = buf.get();
    view.selection = tolvek_identity_sel(rows);
    view.data_length = rows;
    view.length = rows;
    view.type = type_of<T>();
    view.flags = SEL_IDENTITY | SEL_PERMUTATION;
  }
};

const OpsRow& row(uint32_t type) { return *g_ops_table().row(type); }

template <class T, class Fn>
Register aggregate(const char* name, Fn pick) {
  return Register({name, "unsigned", double(sizeof(T)), [pick](uint32_t rows) {
                     auto col = std::make_shared<UColumn<T>>(rows, 1);
                     return std::function<void()>([col, pick] {
                       int64_t out = 0;
                       bench_kernels::keep(pick(row(type_of<T>()))(col->view, &out));
                       bench_kernels::keep(out);
                     });
                   }});
}

template <class T, class Fn>
Register two_columns(const char* name, Fn pick) {
  return Register({name, "unsigned", 2.0 * sizeof(T), [pick](uint32_t rows) {
                     auto a = std::make_shared<UColumn<T>>(rows, 1);
                     auto b = std::make_shared<UColumn<T>>(rows, 2);
                     return std::function<void()>(
                         [a, b, pick] { bench_kernels::drop(pick(row(type_of<T>()))(a->view, b->view)); });
                   }});
}

template <class T, class Fn>
Register column_scalar(const char* name, int64_t s, Fn pick) {
  return Register({name, "unsigned", double(sizeof(T)), [pick, s](uint32_t rows) {
                     auto a = std::make_shared<UColumn<T>>(rows, 1);
                     return std::function<void()>(
                         [a, pick, s] { bench_kernels::drop(pick(row(type_of<T>()))(a->view, s)); });
                   }});
}

const auto kSum = [](const OpsRow& r) { return r.sum_i64; };
const auto kMin = [](const OpsRow& r) { return r.min_i64; };
const auto kMax = [](const OpsRow& r) { return r.max_i64; };
const auto kAdd = [](const OpsRow& r) { return r.add; };
const auto kMul = [](const OpsRow& r) { return r.mul; };

Register r_u8_sum = aggregate<uint8_t>("u8_sum", kSum);
Register r_u16_sum = aggregate<uint16_t>("u16_sum", kSum);
Register r_u32_sum = aggregate<uint32_t>("u32_sum", kSum);
Register r_u64_sum = aggregate<uint64_t>("u64_sum", kSum);
Register r_u8_min = aggregate<uint8_t>("u8_min", kMin);
Register r_u16_min = aggregate<uint16_t>("u16_min", kMin);
Register r_u32_min = aggregate<uint32_t>("u32_min", kMin);
Register r_u64_min = aggregate<uint64_t>("u64_min", kMin);
Register r_u8_max = aggregate<uint8_t>("u8_max", kMax);
Register r_u16_max = aggregate<uint16_t>("u16_max", kMax);
Register r_u32_max = aggregate<uint32_t>("u32_max", kMax);
Register r_u64_max = aggregate<uint64_t>("u64_max", kMax);

Register r_u8_add = two_columns<uint8_t>("u8_add", kAdd);
Register r_u16_add = two_columns<uint16_t>("u16_add", kAdd);
Register r_u32_add = two_columns<uint32_t>("u32_add", kAdd);
Register r_u64_add = two_columns<uint64_t>("u64_add", kAdd);
Register r_u8_mul = two_columns<uint8_t>("u8_mul", kMul);
Register r_u16_mul = two_columns<uint16_t>("u16_mul", kMul);
Register r_u32_mul = two_columns<uint32_t>("u32_mul", kMul);
Register r_u64_mul = two_columns<uint64_t>("u64_mul", kMul);
Register r_u64_add_s = column_scalar<uint64_t>("u64_add_scalar", 12345, [](const OpsRow& r) { return r.add_scalar_i64; });
Register r_u64_mul_s = column_scalar<uint64_t>("u64_mul_scalar", 3, [](const OpsRow& r) { return r.mul_scalar_i64; });

Register r_u64_cmp = column_scalar<uint64_t>("u64_compare_scalar_gt", int64_t{1} << 30, [](const OpsRow&) {
  return +[](const TolvekVector& v, int64_t s) { return row(UINT64).compare_scalar_i64(v, s, tolvek::ops::GT); };
});
Register r_u64_cmp_vec = two_columns<uint64_t>("u64_compare_vector_lt", [](const OpsRow&) {
  return +[](const TolvekVector& a, const TolvekVector& b) {
    return row(UINT64).compare_vector(a, b, tolvek::ops::LT);
  };
});
}  // namespace
