// The interval row's arithmetic: lane-wise addition and subtraction of two
// columns and negation, over the interval columns of fixed_width_data.h
// (seed 1 left, seed 2 right).
#include <memory>

#include "bench/kernels/bench_kernels.h"
#include "bench/kernels/fixed_width_data.h"

namespace {
using bench_fixed::Pair16;
using bench_kernels::kStreaming;
using bench_kernels::Register;

const OpsRow& interval() { return bench_kernels::ops(INTERVAL); }

Register binary(const char* name, tolvek::ops::BinaryFn OpsRow::*slot) {
  return Register({name, "interval", 32.0, kStreaming, [slot](uint32_t rows) {
                     auto a = bench_fixed::column<Pair16>(rows, 1, INTERVAL);
                     auto b = bench_fixed::column<Pair16>(rows, 2, INTERVAL);
                     return std::function<void()>(
                         [a, b, slot] { bench_kernels::drop((interval().*slot)(a->view, b->view)); });
                   }});
}

Register r_add = binary("interval_add", &OpsRow::add);
Register r_sub = binary("interval_sub", &OpsRow::sub);
Register r_neg({"interval_neg", "interval", 16.0, kStreaming, [](uint32_t rows) {
                  auto a = bench_fixed::column<Pair16>(rows, 1, INTERVAL);
                  return std::function<void()>([a] { bench_kernels::drop(interval().neg(a->view)); });
                }});
}  // namespace
