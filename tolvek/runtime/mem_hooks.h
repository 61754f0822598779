// Host-side memory accounting. The vector allocator never defines these hooks;
// it looks them up by name in the running process, so whatever image loads first
// and exports them receives the charges. This runtime is ours: tests and
// examples link it and read its counters.
#pragma once
#include <cstdint>

extern "C" {
void tolvek_mem_charge(uint64_t bytes);
void tolvek_mem_uncharge(uint64_t bytes);

// Counters since process start or the last reset.
uint64_t tolvek_runtime_charged_bytes();
uint64_t tolvek_runtime_uncharged_bytes();
uint64_t tolvek_runtime_charge_calls();
uint64_t tolvek_runtime_uncharge_calls();
void tolvek_runtime_reset_counters();
// The most bytes charged and not yet uncharged at once since process start
// or the last reset_peak, which starts again from those held now.
uint64_t tolvek_runtime_peak_bytes();
void tolvek_runtime_reset_peak();
}
